#!/usr/bin/env bash
# Alerts from a mailbox of the message store: the machine's store gets a server
# (127.0.0.1, relaying to a second smtpsink that stands for the mail server behind
# the store) and a mailbox "alerts" owned by the account running the demo. The
# mailbox notifier's account names it (no "@": the notifier opens the session as
# itself, without a logon), and one administrator alert goes through StoreAlert:
# a temporary profile, the logon, the Outbox, the submit into the store's spool and
# the relay. The store's log shows each of these.
set -euo pipefail
. "$(dirname "$0")/smtpsink.inc"
sink="$STRATA_MACHINE/storesink"
start_smtpsink "$sink"
echo "the store's mail server: smtpsink on 127.0.0.1:$port (pid $(cat "$sink/pid")), mails into $sink/mail"
mapistore add-server 127.0.0.1 --relay "127.0.0.1:$port"
mapistore add-mailbox 127.0.0.1 alerts --owner "$(id -un)" --address alerts@demo.test
echo "" | timeout 30 storealert-tool account --server localhost --mailbox alerts
reg query 'HKLM\SOFTWARE\Norvane\Strata Suite\NotificationProtocol\MAPI' | grep -v -i password
echo "an administrator alert through StoreAlert:"
timeout 60 storealert-tool send --to 'admin@demo.test' --subject 'Infected object found – ✓' \
    --body 'eicar.com from sender@demo.test (Invoice): deleted, EICAR-Test-File' || true
echo "--- the store's log ($STRATA_MACHINE/mapi/store.log)"
mapistore log
echo "--- the mailbox's Outbox and spool (the relayed alert left no copy behind)"
mapistore list 127.0.0.1 alerts
echo "--- what the store's mail server received"
cat "$sink/journal"
first=$(find "$sink/mail" -maxdepth 1 -name '*.eml' | sort | head -1)
if [ -n "$first" ]; then
    tr -d '\r' <"$first" | sed -n '1,/^$/p' | grep -E '^(From|To|Subject):' || true
fi
