#!/usr/bin/env bash
# Infection registration on the engine's results: the message with the EICAR
# attachment is scanned through the real engine proxy against the running stand-in
# engine (step 80) and a GTUBE message is checked for spam; what the engine found is
# registered, the infected attachment under each action (0 quarantines it on disk: the
# data file and its UTF-16LE description), then a filtered attachment and a mass
# mailing. Each shows the properties it hands back, the counters written, the
# incidents, the mails and the quarantine files, against recording stand-ins of the
# neighbouring components.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
message="$top/standins/scanagent/tests/data/eicar.eml"
spam="$top/mailhost/registration/tests/data/gtube.eml"
if ! sc query kvengine 2>/dev/null | grep -q RUNNING; then
    "$top/scripts/install-machine" >/dev/null
    strata-scm start >/dev/null
    kvengine -install >/dev/null 2>&1 || true
    sc start kvengine >/dev/null
    sc wait kvengine RUNNING 30000 >/dev/null
fi
echo "Registrations of what the engine proxy finds in $(basename "$message") and $(basename "$spam"):"
registration-harness --scan "$message" --spam "$spam"
