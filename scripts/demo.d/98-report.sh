#!/usr/bin/env bash
# A report: the incidents report of the installation runs as its report task would,
# started through the administration interface; DigestTool queries the statistics
# database, PageBundler turns the page into one MHTML file, and the main service mails
# it to the report's recipients through the notifier (smtpsink receives it).
set -euo pipefail
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING || [ ! -f "$STRATA_MACHINE/admin-demo.credentials" ]; then
  echo "(the main service or the administration account is not there)"
  exit 0
fi
# The report task runs without a console: it logs on with the machine's service
# credentials, readable by root only.
install -m 600 "$STRATA_MACHINE/admin-demo.credentials" "$STRATA_MACHINE/admin-credentials"
export STRATA_ADMIN_CREDENTIALS="$STRATA_MACHINE/admin-demo.credentials"
reports='HKLM\SOFTWARE\Norvane\Strata Suite\Reports'
reg add "$reports\\Incidents" /v Recipients /t REG_SZ /d 'admin@demo.test' /f >/dev/null
mail="$STRATA_MACHINE/smtpsink/mail"
before=$(find "$mail" -maxdepth 1 -name '*.eml' 2>/dev/null | wc -l)
echo "-- the report's settings:"
reg query "$reports\\Incidents"
echo "-- run the report task now"
admin-cli run-report Incidents
for _ in $(seq 1 150); do
  now=$(find "$mail" -maxdepth 1 -name '*.eml' 2>/dev/null | wc -l)
  [ "$now" -gt "$before" ] && break
  sleep 0.2
done
newest=$(ls -t "$mail"/*.eml 2>/dev/null | head -1 || true)
if [ -z "$newest" ] || [ "$now" -le "$before" ]; then
  echo "no report mail arrived; the report program's log:"
  tail -20 "$(find "$STRATA_MACHINE" -name 'DigestTool.log' | head -1)" 2>/dev/null || true
  exit 0
fi
echo "-- the report mail ($(basename "$newest")):"
tr -d '\r' <"$newest" | sed -n '1,/^$/p' | grep -E '^(From|To|Subject):' || true
tr -d '\r' <"$newest" | grep -E '^Content-(Type|Disposition):|filename=' | sed 's/^/  /' | head -8
echo "-- what is left in the output folder (the MHTML file is deleted once mailed):"
ls -la "$STRATA_BIN_DIR/Reports"
