#!/usr/bin/env bash
# The scan pipeline: with MailHost and the engine running (step 80), a scan agent in
# another process submits a message with an EICAR attachment and a clean one to
# MailHost's StreamScanner and prints the callbacks it gets and the verdict. The
# default profile quarantines infected objects in the statistics database and mails
# the administrator (through the SMTP notifier of step 87). The scan log shows what
# the engine found for each entry and how each scan ended.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data="$top/standins/scanagent/tests/data"
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: nothing to scan with"
    exit 1
fi
profile='HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Profiles\Default'
reg add "$profile\Quarantine" /v Type /t REG_DWORD /d 2 /f >/dev/null
admin="$profile\Notifications\Infected\Admin"
reg add "$admin" /v Enabled /t REG_DWORD /d 1 /f >/dev/null
reg add "$admin" /v Recipients /t REG_SZ /d 'admin@demo.test' /f >/dev/null
reg add "$admin" /v Subject /t REG_SZ /d 'Infected object found' /f >/dev/null
reg add "$admin" /v Body /t REG_SZ /d '%FileName% from %MessageSender% (%MessageSubject%): %State%, %Viruses%' /f >/dev/null
for message in eicar.eml clean.eml; do
    echo "--- scanagent virus $message"
    scanagent virus "$data/$message" --wait 60
    echo
done
log="$STRATA_MACHINE/mailhost-logs/MailHostWrapper.log"
echo "--- $log (findings and outcomes)"
tr -d '\000' < "$log" | grep -E 'Check file:|Check result:|scan failed|scanning is complete' | cut -d'|' -f2,4- || true
