#!/usr/bin/env bash
# The scan pipeline: with MailHost and the engine running (step 80), a scan agent in
# another process submits a message with an EICAR attachment and a clean one to
# MailHost's StreamScanner and prints the callbacks it gets and the verdict. The
# scan log shows what the engine found for each entry and how each scan ended.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
data="$top/standins/scanagent/tests/data"
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: nothing to scan with"
    exit 1
fi
for message in eicar.eml clean.eml; do
    echo "--- scanagent virus $message"
    scanagent virus "$data/$message" --wait 60
    echo
done
log="$STRATA_MACHINE/mailhost-logs/MailHostWrapper.log"
echo "--- $log (findings and outcomes)"
tr -d '\000' < "$log" | grep -E 'Check file:|Check result:|scan failed|scanning is complete' | cut -d'|' -f2,4- || true
