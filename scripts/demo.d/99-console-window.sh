#!/usr/bin/env bash
# The console program against the running main service: the window with the local
# server's tree and the Default profile selected, written as a PNG into the machine
# folder. It logs on with the demo console account of the administration step (its
# credentials file stands in for the logon dialog) and keeps its per-user values in
# the machine folder.
set -euo pipefail
console="$STRATA_BIN_DIR/kyrix-console"
if [ ! -x "$console" ]; then
  echo "(the console program was not built: no Qt 6)"
  exit 0
fi
if ! sc query "Kyrix Strata Suite" 2>/dev/null | grep -q RUNNING || [ ! -f "$STRATA_MACHINE/admin-demo.credentials" ]; then
  echo "(the main service or the demo console account is missing)"
  exit 0
fi
app='SOFTWARE\Norvane\Kyrix for Exchange'
# The name under which the console reaches this computer's administration server.
reg add "HKLM\\$app\\Settings" /v UIHost /t REG_SZ /d localhost /f >/dev/null
out="$STRATA_MACHINE/console"
mkdir -p "$out"
export STRATA_ADMIN_CREDENTIALS="$STRATA_MACHINE/admin-demo.credentials"
export XDG_CONFIG_HOME="$STRATA_MACHINE/console-user"
export QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=disabled:
for view in "console-window localhost/Profiles/Default" "console-quarantine localhost/Quarantine" \
  "console-version localhost/Version"; do
  set -- $view
  if "$console" --screenshot "$out/$1.png" --select "$2" --size 1100x700; then
    echo "-- console window with $2 selected: $out/$1.png"
  else
    echo "(the console could not write $1.png)"
  fi
done
echo "-- the console's remembered servers for this user ($XDG_CONFIG_HOME/kyrix-console/user-values):"
grep -i servername "$XDG_CONFIG_HOME/kyrix-console/user-values" || true
