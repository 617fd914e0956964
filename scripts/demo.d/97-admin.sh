#!/usr/bin/env bash
# The administration interface: the running main service serves it on TCP port 8765
# (AdminGate). A console account (a local user whose own group is made the
# administrators group) reads a setting through the client object, writes it, and
# reads it back; a path outside the product roots is refused.
set -euo pipefail
app='SOFTWARE\Norvane\Kyrix for Exchange'
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING; then
  echo "(the main service does not run)"
  exit 0
fi
user="admdemo$$"
password="Demo-$RANDOM-$RANDOM"
useradd -M -U -s /usr/sbin/nologin "$user"
echo "$user:$password" | chpasswd
echo "$user" > "$STRATA_MACHINE/admin-demo.user"
printf '%s\n%s\n' "$user" "$password" > "$STRATA_MACHINE/admin-demo.credentials"
chmod 600 "$STRATA_MACHINE/admin-demo.credentials"
export STRATA_ADMIN_CREDENTIALS="$STRATA_MACHINE/admin-demo.credentials"
reg add "HKLM\\$app\\AdminGate\\RPC" /v AdministratorsGroup /t REG_SZ /d "$user" /f >/dev/null
echo "-- read through the administration interface (user $user)"
admin-cli get "$app" 'Settings\UseMultiplyProfiles' 'Settings\UIDB'
echo "-- write Settings\\AdminDemo, then read it back"
stamp="written at $(date +%H:%M:%S)"
admin-cli set "$app" 'Settings\AdminDemo' "$stamp"
# The settings component refreshes its cache in the background after a write.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  seen=$(admin-cli get "$app" 'Settings\AdminDemo' 2>&1 || true)
  case "$seen" in *"$stamp"*) break ;; esac
  sleep 0.3
done
echo "$seen"
echo "-- in the registry:"
reg query "HKLM\\$app\\Settings" /v AdminDemo
echo "-- an installation-owned value is refused (0x80070005 = access denied):"
admin-cli set "$app" 'AdminGate\RPC\DisableSecurity' 1 || true
