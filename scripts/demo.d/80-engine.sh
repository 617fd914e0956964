#!/usr/bin/env bash
# Scanning engine: the stand-in engine kvengine installs and starts as a service; the
# engine client's tools read its information, reload its bases, scan the EICAR test
# file (alone and in a zip in a zip), a clean file and a curable test pattern, and ask
# its anti-spam part about a GTUBE message and a clean one.
set -euo pipefail
strata-scm start >/dev/null
kvengine -install
sc start kvengine >/dev/null
sc wait kvengine RUNNING 30000 >/dev/null
echo "engine information:"
krx-engine
krx-engine -reload
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/eicar.com"
echo "nothing to see here" > "$work/clean.txt"
printf 'before KYRIX-CURABLE-TEST-SIGNATURE-0001 after' > "$work/curable.txt"
(cd "$work" && zip -q inner.zip eicar.com && zip -q outer.zip inner.zip)
for f in eicar.com outer.zip clean.txt; do
    echo "--- krx-scan --file $f"
    krx-scan --file "$work/$f" || true
done
echo "--- krx-scan --buffer curable.txt"
krx-scan --buffer "$work/curable.txt" --cured "$work/cured.txt" || true
echo "cured copy: $(cat "$work/cured.txt")"
printf 'From: s@spam.test\r\nSubject: hi\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n' > "$work/gtube.eml"
printf 'From: f@x.test\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n' > "$work/lunch.eml"
for f in gtube.eml lunch.eml; do
    echo "--- krx-spamcheck $f"
    krx-spamcheck "$work/$f" || true
done
sc stop kvengine >/dev/null
sc wait kvengine STOPPED 30000 >/dev/null
echo "engine stopped; a call now retries until its time limit:"
krx-engine -ready -timeout 300 || echo "(exit status $?)"
kvengine -uninstall
