#!/usr/bin/env bash
# The administration console: screenshots of the sheets built so far, rendered
# headless by panelshot against the console's fake server (which holds the
# installation data), written into the machine folder for a person to look at.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
shot="$STRATA_BIN_DIR/../tests/panelshot"
if [ ! -x "$shot" ]; then
  echo "(the console was not built: no Qt 6)"
  exit 0
fi
out="$STRATA_MACHINE/console"
mkdir -p "$out"
export DBUS_SESSION_BUS_ADDRESS=disabled:
fixture="$top/exchange/ConsolePanel/tests/data/disclaimer-night.reg"
"$shot" --kind 6 --profile Default --size 900x600 --out "$out/disclaimer-default.png"
"$shot" --kind 6 --profile Night --fixture "$fixture" --size 900x600 --out "$out/disclaimer-night.png"
"$shot" --kind 6 --profile Night --fixture "$fixture" --size 700x330 --out "$out/disclaimer-scrolled.png"
"$shot" --kind 5 --profile Night --fixture "$top/exchange/ConsolePanel/tests/data/filtering-rules.reg" --size 900x640 --out "$out/filtering.png"
"$shot" --kind 8 --size 900x640 --out "$out/scanning.png"
"$shot" --kind 11 --fixture "$top/exchange/ConsolePanel/tests/data/spam-categories.reg" --size 900x560 --out "$out/spam.png"
"$shot" --kind 12 --tab 1 --size 900x300 --out "$out/settings-tabs.png"
"$shot" --kind 12 --tab 2 --size 900x500 --out "$out/white-black-list.png"
"$shot" --kind 21 --size 900x300 --out "$out/mail-notification-tabs.png"
# The statistics pages show the demo's own incidents and counters, read from the
# statistics database the run wrote.
data=()
quarantined=()
uidb=$(reg query 'HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Settings' /v UIDB 2>/dev/null |
  sed -n 's/^ *UIDB *REG_[A-Z_]* *//p' || true)
db="$STRATA_MACHINE/drive_c$(printf '%s' "${uidb:2}" | tr '\\' '/')"
if [ -n "$uidb" ] && [ -f "$db" ] && command -v sqlite3 >/dev/null; then
  while IFS= read -r row; do data+=(--incident "$row"); done < <(sqlite3 -cmd '.timeout 10000' -separator $'\t' "$db" \
    "SELECT Sender, Recipients, Subject, State, DateTime, FileName, VirusName FROM Incidents ORDER BY rowid DESC LIMIT 200;")
  while IFS= read -r row; do quarantined+=(--quarantined "$row"); done < <(sqlite3 -cmd '.timeout 10000' -separator $'\t' "$db" \
    "SELECT q.Date, coalesce(i.VirusName, ''), coalesce(i.Sender, ''), coalesce(i.Subject, ''), coalesce(i.Recipients, ''), q.FileName
     FROM Quarantine q LEFT JOIN Incidents i ON i.rowid = (SELECT max(rowid) FROM Incidents WHERE FileName = q.FileName)
     ORDER BY q.ID;")
  while IFS= read -r row; do data+=(--counter "$row"); done < <(sqlite3 -cmd '.timeout 10000' -separator '=' "$db" \
    "SELECT ParamName, ParamValue FROM Statistics;")
fi
"$shot" --kind 10 --tab 0 --size 900x420 "${data[@]}" --out "$out/statistics.png"
"$shot" --kind 10 --tab 1 --size 1000x640 "${data[@]}" --out "$out/incidents.png"
"$shot" --kind 13 --size 900x640 --info "OS=$(uname -sr)" --info "Build=$(git -C "$top" describe --always 2>/dev/null || echo local)" \
  --info "ConsolePanel=ConsolePanel.so" --info "MailHost=MailHost" --out "$out/version.png"
# The reports page with the demo's own report (its values in the registry of the run)
# and its schedule editor.
report=()
value() { reg query "$1" /v "$2" 2>/dev/null | sed -n "s/^ *$2 *REG_[A-Z_]* *//p" || true; }
key='HKLM\SOFTWARE\Norvane\Strata Suite\Reports\Incidents'
if reg query "$key" >/dev/null 2>&1; then
  report=(--report "Incidents"$'\t'"$(value "$key" Header)"$'\t'"$(value "$key" Body)"$'\t'"$(value "$key" Recipients)"$'\t'"$(value "$key" LastDays)")
fi
"$shot" --kind 20 --size 900x600 "${report[@]}" --editor-out "$out/report-schedule.png" --out "$out/reports.png"
"$shot" --kind 1 --size 900x600 --out "$out/server-overview.png"
"$shot" --kind 3 --size 900x600 --out "$out/profile-overview.png"
"$shot" --kind 2 --fixture "$top/exchange/ConsolePanel/tests/data/profiles.reg" --size 900x500 --out "$out/profiles.png"
groups="$top/exchange/ConsolePanel/tests/data/groups.reg"
"$shot" --kind 0 --server mail1.example --server mail2.example --size 900x400 --out "$out/servers.png"
"$shot" --kind 4 --fixture "$groups" --size 900x400 --out "$out/groups.png"
"$shot" --kind 23 --fixture "$groups" --group Sales \
  --listfile 'C:\Kyrix\Files\{6D1C2F0A-3B7E-4A51-9C2D-1E8F7A6B5C40}=*@sales.example|*.sales@partner.example' \
  --size 900x500 --out "$out/group.png"
"$shot" --kind 12 --tab 0 --size 900x640 --out "$out/notification-sender.png"
"$shot" --kind 12 --tab 1 --size 900x400 --out "$out/service-account.png"
"$shot" --kind 15 --size 900x640 --out "$out/eventlog.png"
"$shot" --kind 16 --tab 1 --size 900x450 --out "$out/spam-mail-sender.png"
"$shot" --kind 9 --size 1000x640 "${quarantined[@]}" --out "$out/quarantine.png"
echo "-- console sheets written to $out:"
ls -1 "$out"
