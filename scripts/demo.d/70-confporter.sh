#!/usr/bin/env bash
# Configuration transfer: the configuration of this machine (a registry subtree and
# the group list files it names) goes out as one XML file, the way the console saves
# it, and into a second machine, which keeps its own machine values.
set -euo pipefail
bin=$(dirname "$(command -v confport)")
app='HKLM\SOFTWARE\Norvane\Kyrix for Exchange'
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A small configuration with one group whose members come from a list file.
write_list() { # path (Linux) , lines...
    local path=$1; shift
    mkdir -p "$(dirname "$path")"
    { printf '\xff\xfe'; printf '%s\r\n' "$@" | iconv -f UTF-8 -t UTF-16LE; } >"$path"
}
regsvr "$bin/ConfPorter.so" >/dev/null
reg add "$app" /v InstallPath /d 'C:\Program Files\Kyrix' /f >/dev/null
reg add "$app" /v Version /d '5.5' /f >/dev/null
reg add "$app\\Settings" /v AdminMail /d 'postmaster@example.test' /f >/dev/null
reg add "$app\\Settings" /v UIDB /d 'C:\Program Files\Kyrix\ui.db' /f >/dev/null
reg add "$app\\Profiles\\Default\\Quarantine\\Disk" /v Path /d 'C:\Quarantine' /f >/dev/null
reg add "$app\\Profiles\\Sales\\Scan" /v Depth /t REG_DWORD /d 3 /f >/dev/null
reg add "$app\\Groups\\Sales" /v Type /t REG_DWORD /d 2 /f >/dev/null
reg add "$app\\Groups\\Sales" /v Profile /d 'Sales' /f >/dev/null
reg add "$app\\Groups\\Sales" /v List /d 'C:\Program Files\Kyrix\Groups\sales.lst' /f >/dev/null
write_list "$STRATA_MACHINE/drive_c/Program Files/Kyrix/Groups/sales.lst" '*@sales.example.test' 'boss@example.test'

confport export "$out/config.xml"
echo "head of the exported file:"
head -n 12 "$out/config.xml" | sed 's/^/  | /'

second="$out/second-machine"
mkdir -p "$second"
(
    export STRATA_MACHINE="$second"
    regsvr "$bin/ConfPorter.so" >/dev/null
    # The second machine's own values.
    reg add "$app" /v InstallPath /d 'C:\Program Files\Kyrix' /f >/dev/null
    reg add "$app" /v Version /d '6.0' /f >/dev/null
    reg add "$app\\Profiles\\Default\\Quarantine\\Disk" /v Path /d 'D:\Quarantine' /f >/dev/null
    confport import "$out/config.xml"
    echo "on the second machine:"
    reg query "$app\\Settings" /v AdminMail
    reg query "$app" /v Version
    reg query "$app\\Profiles\\Sales\\Quarantine\\Disk" /v Path
    echo "its recreated group list file:"
    iconv -f UTF-16LE -t UTF-8 "$second/drive_c/Program Files/Kyrix/Groups/sales.lst" |
        sed '1s/^\xEF\xBB\xBF//; s/\r$//; /^$/d; s/^/  | /'
)
