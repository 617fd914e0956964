#!/usr/bin/env bash
# Settings: the machine's installation data, reads through the settings component,
# a change by another process, and an address resolved to a profile through groups.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
app='SOFTWARE\Norvane\Kyrix for Exchange'

echo "-- installing the machine's data (install/*.reg, regsvr of the COM modules)"
"$top/scripts/install-machine"

echo "-- reads through ConfStore"
for name in 'Scanner\Flags' 'Spam\SubjectSuffix' 'Quarantine\Disk\Path'; do
  printf '%-24s = %s\n' "$name" "$(confstore-get "$app\$Default" "$name")"
done
printf '%-24s = %s\n' 'Settings\UIDB' "$(confstore-get "$app" 'Settings\UIDB')"
printf '%-24s = %s\n' 'localized "Cured"' "$(confstore-get -string "$app" Cured)"
echo "-- the named profile Sales has no values of its own: no fall-back to Default"
confstore-get "$app\$Sales" 'Scanner\Flags' 2>&1 || true

echo "-- reg add by another process, then the same read"
reg add "HKLM\\$app\\Profiles\\Default\\Scanner" /v Flags /t REG_DWORD /d 4242 /f >/dev/null
printf '%-24s = %s\n' 'Scanner\Flags' "$(confstore-get "$app\$Default" 'Scanner\Flags')"

echo "-- a group of sales addresses with the profile Sales (priority 5)"
reg add "HKLM\\$app\\Groups\\Sales team" /v Type /t REG_DWORD /d 1 /f >/dev/null
reg add "HKLM\\$app\\Groups\\Sales team" /v Filter /t REG_SZ /d '*@SALES.EXAMPLE.COM' /f >/dev/null
reg add "HKLM\\$app\\Groups\\Sales team" /v Profile /t REG_SZ /d Sales /f >/dev/null
reg add "HKLM\\$app\\Profiles\\Sales" /v Priority /t REG_DWORD /d 5 /f >/dev/null
for email in joe@sales.example.com ann@other.example.com; do
  printf '%-24s -> %s\n' "$email" "$(confstore-get -resolve "$app" "$email")"
done
