#!/usr/bin/env bash
# The registry is one database shared by every process of the machine: one process
# waits for a change of the Logging key, another writes a value with reg add, the
# waiter wakes and reads it back; then the key goes out as a .reg script and in again.
set -euo pipefail
key='HKLM\SOFTWARE\Norvane\Strata Suite\Logging'
reg add "$key" /v DumpToLog /t REG_DWORD /d 0 /f
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The watcher prints "Watching ..." once its notification is armed.
reg watch "$key" /v DumpToLog >"$out/watch.txt" &
watcher=$!
for _ in $(seq 1 100); do
    grep -q '^Watching' "$out/watch.txt" 2>/dev/null && break
    sleep 0.1
done
echo "another process sets DumpToLog to 3:"
reg add "$key" /v DumpToLog /t REG_DWORD /d 3 /f
wait "$watcher"
echo "the watching process woke and read:"
sed 's/^/  | /' "$out/watch.txt"
reg add "$key" /v DebugLogsPath /d "$STRATA_MACHINE/logs" /f >/dev/null
echo "reg query of the suite key:"
reg query 'HKLM\SOFTWARE\Norvane\Strata Suite' /s
reg export 'HKLM\SOFTWARE\Norvane\Strata Suite' "$out/suite.reg" /y >/dev/null
echo "exported as a script:"
sed 's/^/  | /' "$out/suite.reg"
reg delete 'HKLM\SOFTWARE\Norvane\Strata Suite' /f >/dev/null
reg import "$out/suite.reg"
echo "imported back; DumpToLog is:"
reg query "$key" /v DumpToLog
