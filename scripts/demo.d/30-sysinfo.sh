#!/usr/bin/env bash
# The Windows version that system-information code sees comes from the machine's
# settings (system/windows.conf; by default a 64-bit 2008 R2 Standard server), and
# the mail server's generation and roles from the registry keys its setup writes
# (this step writes those of a 2010-generation server).
set -euo pipefail
conf="$STRATA_MACHINE/system/windows.conf"
reg add 'HKLM\Software\Microsoft\ExchangeServer\v14\MailboxRole' /f >/dev/null
reg add 'HKLM\Software\Microsoft\ExchangeServer\v14\HubTransportRole' /f >/dev/null
echo "with the keys a 2010-generation mail server with Mailbox and Hub Transport roles writes:"
strata-sysinfo | sed 's/^/  | /'
saved=$(mktemp)
trap 'if [ -s "$saved" ]; then cp "$saved" "$conf"; else rm -f "$conf"; fi; rm -f "$saved"' EXIT
[ -f "$conf" ] && cp "$conf" "$saved"
mkdir -p "$(dirname "$conf")"
printf 'MajorVersion=5\nMinorVersion=2\nBuildNumber=3790\nCSDVersion=Service Pack 2\nProductType=1\nSuiteMask=0\nProcessorArchitecture=9\n' >"$conf"
echo "the same machine set to report a 64-bit XP (code 19: settings read without the 64-bit view):"
strata-sysinfo | sed 's/^/  | /'
