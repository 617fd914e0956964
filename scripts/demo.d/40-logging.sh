#!/usr/bin/env bash
# Module logging: a program logs at levels 1 to 3 while DumpToLog is raised from 2 to
# 3 with reg add, without a restart; then its log file is shown (cat -v shows the
# NUL filler bytes of the columns as ^@, and CR as ^M).
set -euo pipefail
logs="$STRATA_MACHINE/demo-logs"
mkdir -p "$logs"
key='HKLM\Software\Norvane\Strata Suite\Logging'
reg add "$key" /v DumpToLog /t REG_DWORD /d 2 /f >/dev/null
reg add "$key" /v DebugLogsPath /t REG_SZ /d "$logs" /f >/dev/null
echo "DumpToLog is 2: strata-logdemo writes one line per level each round"
strata-logdemo levels 8 250 &
pid=$!
sleep 1
echo "reg add \"$key\" /v DumpToLog /t REG_DWORD /d 3 /f   (while it runs)"
reg add "$key" /v DumpToLog /t REG_DWORD /d 3 /f >/dev/null
wait "$pid"
echo
echo "--- $logs/strata-logdemo.log"
cat -v "$logs/strata-logdemo.log"
