#!/usr/bin/env bash
# The disclaimer sink: the default profile gets a plain-text and an HTML disclaimer,
# and the SMTP transport stand-in runs one message (Latin-1 text, UTF-8 HTML and a PDF
# attachment) through FooterSink on its inbound and outbound events. The message is
# shown before and after: the disclaimer is appended once to each body, the text
# stays in Latin-1, everything else keeps its bytes (the attachment's hash is the
# same), and the message carries the marker property.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if ! sc query "Kyrix Strata Suite" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: the sink has no settings to read"
    exit 1
fi
profile='HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Profiles\Default\Disclaimer'
reg add "$profile" /v Enabled /t REG_DWORD /d 1 /f >/dev/null
reg add "$profile" /v Text /t REG_SZ /d 'Vertraulich: nur für den Empfänger.' /f >/dev/null
reg add "$profile" /v HTML /t REG_SZ /d '<p><i>Vertraulich – nur für den Empfänger.</i></p>' /f >/dev/null
# The main service's settings cache follows the registry's change notifications.
sleep 1
work="$STRATA_MACHINE/footersink-demo"
mkdir -p "$work"
cp "$top/exchange/FooterSink/tests/data/report.eml" "$work/in.eml"
printf 'OnSmtpInCommand FooterSink.AddDisclaimer\nOnSmtpOutCommand FooterSink.AddDisclaimer\n' > "$work/bindings"
printf 'sender ann@demo.test\nrecipient bob@demo.test\n' > "$work/envelope"
echo "--- the message before"
tr -d '\r' < "$work/in.eml"
echo "--- smtptransport (FooterSink on both events)"
smtptransport --bindings "$work/bindings" --eml "$work/in.eml" --envelope "$work/envelope" --out "$work/out" |
    grep -E 'event:|delivery:|commits:|0x0000B7C7' || true
echo "--- the message after"
tr -d '\r' < "$work/out/final.eml"
echo "--- the attachment before and after (sha256 of the decoded bytes)"
for f in "$work/in.eml" "$work/out/final.eml"; do
    tr -d '\r' < "$f" | awk '/^Content-Disposition: attachment/{a=1} a&&/^$/{b=1;next} b&&/^--mix--/{exit} b{print}' |
        base64 -d | sha256sum | cut -d' ' -f1
done
