#!/usr/bin/env bash
# The anti-spam sink on the SMTP transport: with MailHost and the engine running, the
# transport host loads GatewaySink by its class (the bindings of the installation) and
# hands it a GTUBE message and a clean one. The sink asks the engine proxy, registers
# the verdict with the main service and writes the scan headers; the final messages'
# headers and the host's record show what happened, and the registration an incident.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: no spam check"
    exit 1
fi
profile='HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Profiles\Default'
reg add "$profile\Spam" /v Enabled /t REG_DWORD /d 1 /f >/dev/null
reg add "$profile\Spam" /v WriteHeader /t REG_DWORD /d 1 /f >/dev/null
# The main service's settings follow the registry within moments.
sleep 1
work="$STRATA_MACHINE/smtptransport"
mkdir -p "$work"
printf 'sender s@spam.test\nrecipient user@demo.test\n' > "$work/envelope"
printf 'Message-ID: <offer@spam.test>\r\nFrom: Offers <s@spam.test>\r\nTo: user@demo.test\r\nSubject: An offer\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n' > "$work/gtube.eml"
printf 'Message-ID: <lunch@demo.test>\r\nFrom: Friend <f@demo.test>\r\nTo: user@demo.test\r\nSubject: Lunch\r\n\r\nSee you at noon.\r\n' > "$work/lunch.eml"
for message in gtube lunch; do
    echo "--- smtptransport --eml $message.eml"
    smtptransport --bindings "$top/install/smtptransport.bindings" --eml "$work/$message.eml" \
        --envelope "$work/envelope" --out "$work/$message" | grep -E '^(event|delivery|status|recipients):'
    echo "headers of the final message:"
    sed -n '/^\r\{0,1\}$/q;p' "$work/$message/final.eml" | tr -d '\r'
done
db="$STRATA_MACHINE/drive_c/Kyrix/Database/KyrixStats.db"
echo "the spam registration in the statistics database (incidents):"
for _ in $(seq 1 50); do
    rows=$(sqlite3 "$db" "SELECT Sender || ' | ' || Subject || ' | ' || VirusName FROM Incidents WHERE Subject = 'An offer'" 2>/dev/null || true)
    [ -n "$rows" ] && break
    sleep 0.1
done
echo "${rows:-(none yet)}"
