#!/usr/bin/env bash
# Lays out the statistics database at the path of Settings\UIDB from the schema
# beside this script, once: an existing file is left as it is.
set -euo pipefail
# The database holds senders, recipients and subjects: the owner's only.
umask 077
here=$(cd "$(dirname "$0")" && pwd)
bin=${STRATA_BIN_DIR:?}
machine=${STRATA_MACHINE:-/var/lib/strata}
path=$("$bin/reg" query 'HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Settings' /v UIDB 2>/dev/null |
  sed -n 's/^ *UIDB *REG_[A-Z_]* *//p')
if [ -z "$path" ]; then
  echo "70-statsstore: Settings\\UIDB is not set" >&2
  exit 1
fi
# A drive letter is a folder of the machine root (C: is drive_c), "\" separates.
case "$path" in
  [A-Za-z]:*)
    drive=$(printf '%s' "${path:0:1}" | tr 'A-Z' 'a-z')
    file="$machine/drive_$drive$(printf '%s' "${path:2}" | tr '\\' '/')"
    ;;
  *)
    file=$(printf '%s' "$path" | tr '\\' '/')
    ;;
esac
if [ -e "$file" ]; then
  exit 0
fi
mkdir -p "$(dirname "$file")"
sqlite3 "$file" < "$here/statsstore.sql" >/dev/null
