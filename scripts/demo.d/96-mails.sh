#!/usr/bin/env bash
# The mails that smtpsink received during the demo: sender, recipients, subject and
# the parts of each, with the first lines of its text.
set -euo pipefail
mail="$STRATA_MACHINE/smtpsink/mail"
if [ ! -d "$mail" ]; then
    echo "no smtpsink ran in this demo"
    exit 0
fi
count=$(find "$mail" -maxdepth 1 -name '*.eml' | wc -l)
echo "$count mail(s) in $mail"
for file in $(find "$mail" -maxdepth 1 -name '*.eml' | sort); do
    echo "--- $(basename "$file")"
    tr -d '\r' <"$file" | sed -n '1,/^$/p' | grep -E '^(From|To|Subject|Content-Type):' || true
    tr -d '\r' <"$file" | grep -E '^Content-(Type|Disposition):' | sed -n '2,$p' | sed 's/^/  part: /' || true
    # The first lines of the text part (the whole body when the mail has one part).
    tr -d '\r' <"$file" | awk '
        BEGIN { inhead = 1; multi = 0; want = 0; n = 0 }
        inhead && /^Content-Type: multipart/ { multi = 1 }
        inhead && /^$/ { inhead = 0; want = !multi; next }
        inhead { next }
        /^Content-Type: text\/plain/ { wait = 1; next }
        wait && /^$/ { wait = 0; want = 1; next }
        want && /^--/ { exit }
        want && n < 3 { print "  | " $0; n++ }' || true
done
