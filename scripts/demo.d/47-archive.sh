#!/usr/bin/env bash
# Log archives: the log compressor, hosted for a few seconds as the log server hosts
# it, rotates the demo's logs into a dated .kvla archive; JournalUnpack lists it and
# extracts it beside itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# The compressor's class comes with the installation (the later steps install again).
"$top/scripts/install-machine" >/dev/null
logs="$STRATA_MACHINE/demo-logs"
mkdir -p "$logs"
printf 'first line\r\nsecond line\r\n' >"$logs/demo-archive.log"
suite='HKLM\Software\Norvane\Strata Suite'
reg add "$suite\Logging" /v DebugLogsPath /t REG_SZ /d "$logs" /f >/dev/null
reg add "$suite\Logging\Compressor" /v CheckInterval /t REG_DWORD /d 1000 /f >/dev/null
echo "journalpress-run 3   (CheckInterval 1000 ms, MaxLogSize 0: every check with log text rotates)"
journalpress-run 3
archive=$(find "$logs/Compressed" -name '*.kvla' | sort | head -n 1)
if [ -z "$archive" ]; then
  echo "no archive was written" >&2
  exit 1
fi
echo "archive: ${archive#$STRATA_MACHINE/}"
echo "--- JournalUnpack -l"
JournalUnpack -l "$archive"
echo "--- JournalUnpack -x"
JournalUnpack -x "$archive" | tr '\b' ' ' | sed 's/  */ /g'
stem="${archive%.kvla}"
echo "--- extracted demo-archive.log"
cat -v "$stem/demo-archive.log"
reg add "$suite\Logging\Compressor" /v CheckInterval /t REG_DWORD /d 60000 /f >/dev/null
