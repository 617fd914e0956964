#!/usr/bin/env bash
# The log server: Keeper installs itself as the service "Kyrix Strata Suite
# Attendant"; a log client in another process asks COM for the log manager, which
# starts the service, and writes its lines through it into the log's file.
set -euo pipefail
name="Kyrix Strata Suite Attendant"
top=$(cd "$(dirname "$0")/../.." && pwd)
strata-scm start >/dev/null
reg import "$top/install/85-keeper.reg" >/dev/null
logs=$(reg query 'HKLM\SOFTWARE\Norvane\Strata Suite\Logging' /v DebugLogsPath | awk -F'REG_SZ' '/DebugLogsPath/ {gsub(/^ +/, "", $2); print $2}')
logs=${logs:-$STRATA_MACHINE/logs}
mkdir -p "$logs"
echo "installing Keeper as a service:"
Keeper -Service
sc query "$name" | sed -n '/STATE/p'
echo "a log client in another process writes three lines through the log server:"
keeper-client write demo-client.log 3 "line through the log server"
sc query "$name" | sed -n '/STATE/p'
echo "the log file the server wrote ($logs/demo-client.log, UTF-16LE):"
iconv -f UTF-16LE -t UTF-8 "$logs/demo-client.log" | tr -d '\000' | sed 's/\r$//; s/^/  | /'
sc stop "$name" >/dev/null
sc wait "$name" STOPPED 60000
