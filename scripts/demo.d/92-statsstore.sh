#!/usr/bin/env bash
# The statistics database: the installation laid it out at Settings\UIDB (the C:
# drive of the machine) and the running service's statistics store writes it. Shows
# its tables, the stored counters, the latest incidents and the quarantined objects
# (counters reach the table every 1001 increments and when the service stops).
set -euo pipefail
path=$(reg query 'HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Settings' /v UIDB | sed -n 's/^ *UIDB *REG_[A-Z_]* *//p')
file="$STRATA_MACHINE/drive_c$(printf '%s' "${path:2}" | tr '\\' '/')"
echo "Settings\\UIDB = $path"
echo "database file  = $file"
if [ ! -f "$file" ]; then
  echo "(not installed)"
  exit 0
fi
# The service may be writing: wait for its lock rather than fail.
q() { sqlite3 -cmd '.timeout 10000' "$file" "$@"; }
echo "tables: $(q "SELECT group_concat(name, ', ') FROM sqlite_master WHERE type = 'table';")"
echo "counters (name|value):"
q "SELECT ParamName, ParamValue FROM Statistics ORDER BY ParamName;" | sed 's/^/  /'
echo "incidents (sender|state|date|object|virus), latest 5 of $(q 'SELECT COUNT(*) FROM Incidents;'):"
q "SELECT Sender, State, DateTime, FileName, VirusName FROM Incidents ORDER BY rowid DESC LIMIT 5;" |
  sed 's/^/  /'
echo "quarantine (id|object|date|body file):"
q "SELECT ID, FileName, Date, FileBody FROM Quarantine ORDER BY ID;" | sed 's/^/  /'
