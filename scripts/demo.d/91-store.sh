#!/usr/bin/env bash
# The store module: the information store's stand-in infostore loads StoreScan.so (the
# module its virus-scanning key names) and hands it every item of a demo Maildir, the
# body and each attachment of four messages, through the running main service and the
# engine. The default profile quarantines infected objects in the database and mails
# the administrator (step 90); here it also filters programs by an attachment rule.
# Each item's record: its verdict, the virus text, the new attachment name, the MD5 of
# what the item holds afterwards and how many tries it took. The rewritten messages
# then show their attachments.
set -euo pipefail
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: nothing to scan with"
    exit 1
fi
profile='HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Profiles\Default'
reg add "$profile\Filtering" /v Enabled /t REG_DWORD /d 1 /f >/dev/null
reg add "$profile\Filtering\Rules\1" /v Type /t REG_DWORD /d 1 /f >/dev/null
reg add "$profile\Filtering\Rules\1" /v FileNamePattern /t REG_SZ /d '*.exe' /f >/dev/null
reg add "$profile\Filtering\Rules\1" /v Description /t REG_SZ /d 'Programs are not accepted' /f >/dev/null
box="$STRATA_MACHINE/store-demo/Maildir"
rm -rf "$box"
mkdir -p "$box/cur" "$box/new" "$box/tmp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/eicar.com"
(cd "$work" && zip -q eicar.zip eicar.com)
printf 'MZ demo program' > "$work/setup.exe"
printf 'Minutes of the meeting.\r\n' > "$work/minutes.txt"
message() { # file subject attachment...
    local file=$1 subject=$2
    shift 2
    {
        printf 'From: Bob <bob@demo.test>\r\nTo: Alice <alice@demo.test>\r\nSubject: %s\r\n' "$subject"
        printf 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n'
        printf -- '--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlease see the attachment.\r\n'
        for a in "$@"; do
            printf -- '--b1\r\nContent-Type: application/octet-stream\r\n'
            printf 'Content-Disposition: attachment; filename="%s"\r\nContent-Transfer-Encoding: base64\r\n\r\n' \
                "$(basename "$a")"
            base64 -w 76 "$a" | sed 's/$/\r/'
        done
        printf -- '--b1--\r\n'
    } > "$box/cur/$file"
}
message '1.minutes:2,S' 'Minutes' "$work/minutes.txt"
message '2.invoice:2,S' 'Invoice' "$work/eicar.com"
message '3.archive:2,S' 'Archive' "$work/eicar.zip"
message '4.setup:2,S' 'Setup' "$work/setup.exe"
echo "--- infostore --maildir $box --threads 4"
infostore --maildir "$box" --threads 4
echo
echo "--- the messages afterwards (their attachments)"
for f in "$box"/cur/*; do
    echo "$(basename "$f"): $(grep -o 'filename=[^;]*' "$f" | tr -d '"\r' | tr '\n' ' ')"
done
