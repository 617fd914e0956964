#!/usr/bin/env bash
# Alerts in the event log: with event-log notifications switched on for infected and
# cured messages of the default profile, the infected message of the scan step goes
# through the running MailHost once more, and the Application log shows what the
# event-log alerter reported under the system's event source (beside the service's
# own start event), with the texts of the source's message table; then the source's
# registry values, which the alerter wrote when the service first created it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source="Kyrix Strata Suite"
profile='HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Profiles\Default\EventLog'
for kind in Infected Cured; do
    reg add "$profile\\$kind" /v Enabled /t REG_DWORD /d 1 /f >/dev/null
    reg add "$profile\\$kind" /v EventID /t REG_DWORD /d 2001 /f >/dev/null
    reg add "$profile\\$kind" /v Category /t REG_DWORD /d 1 /f >/dev/null
    reg add "$profile\\$kind" /v EventTemplate /t REG_SZ \
        /d "$kind: a message from %MessageSender% with the subject \"%MessageSubject%\"" /f >/dev/null
done
if sc query "$source" 2>/dev/null | grep -q RUNNING; then
    scanagent virus "$top/standins/scanagent/tests/data/eicar.eml" --wait 60 | grep verdict || true
fi
for _ in $(seq 1 50); do
    eventlog show --source "$source" | grep -q "id=2001" && break
    sleep 0.1
done
echo "--- Application log, source \"$source\""
eventlog show --source "$source" --last 10
echo "--- the event source"
reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$source" 2>&1 || true
