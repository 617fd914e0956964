#!/usr/bin/env bash
# Alerts by SMTP: smtpsink listens on a free loopback port and asks for a logon
# (it offers NTLM, which it refuses, and checks LOGIN/PLAIN against its account);
# the notifier's SMTP account points at it and the notifier is listed under
# Notificators, so the main service's notifications of the scan step go there. A
# test mail with an attachment shows the three logon attempts: anonymous and NTLM
# refused, basic accepted. (This step comes after the last re-run of the
# installation data, which would reset the account to its defaults.)
set -euo pipefail
. "$(dirname "$0")/smtpsink.inc"
sink="$STRATA_MACHINE/smtpsink"
mailbox='alerts@demo.test'
password='Demo-Relay-1'
start_smtpsink "$sink" --require-auth --user "$mailbox" --password "$password" --mechanisms 'PLAIN LOGIN NTLM'
echo "smtpsink listens on 127.0.0.1:$port (pid $(cat "$sink/pid")), mails into $sink/mail"
echo "$password" | timeout 30 relayalert-tool account --server 127.0.0.1 --port "$port" --mailbox "$mailbox"
reg add 'HKLM\SOFTWARE\Norvane\Strata Suite\Notificators\SMTP' /v RelayAlert /t REG_SZ \
    /d '{BD43C14F-BB17-4ACE-8DD7-86E180E3BD41}' /f >/dev/null
echo "the notifier list and the SMTP account (the password is stored protected, not shown):"
reg query 'HKLM\SOFTWARE\Norvane\Strata Suite\Notificators' /s
reg query 'HKLM\SOFTWARE\Norvane\Strata Suite\NotificationProtocol\SMTP' | grep -v -i password
report="$sink/report.mht"
printf 'MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<p>Demo report</p>\r\n' >"$report"
echo "a test mail through the notifier, with $report attached:"
timeout 60 relayalert-tool send --to 'admin@demo.test' --subject 'Kyrix Strata Suite test message – ✓' \
    --body 'This is a test message of the notification settings.' --attach "$report" || true
echo "what smtpsink saw:"
cat "$sink/journal"
