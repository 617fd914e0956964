#!/usr/bin/env bash
# The store module over Dovecot: a private Dovecot of the demo (its own configuration,
# base, state and mail folders in the machine, IMAP on a free loopback port; the
# system's /etc/dovecot and its instance are not touched) holds Alice's mailbox with a
# clean and an infected message. infostore scans it through doveadm with StoreScan.so;
# the IMAP view before and after shows the infected message rebuilt with the notice,
# its flags and date kept, and the keyword that spares it the next pass.
set -euo pipefail
if ! sc query "Kyrix Strata Suite" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: nothing to scan with"
    exit 1
fi
if ! command -v dovecot >/dev/null 2>&1; then
    echo "Dovecot is not installed (scripts/setup installs it)"
    exit 1
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
dc="$STRATA_MACHINE/dovecot"
[ -f "$dc/dovecot.conf" ] && doveadm -c "$dc/dovecot.conf" stop >/dev/null 2>&1 || true
rm -rf "$dc"
mkdir -p "$dc/run" "$dc/state" "$dc/home/alice@demo.test"
owner="$(id -un):$(id -gn)"
[ "$(id -u)" = 0 ] && owner="nobody:nogroup"
chmod a+x "$STRATA_MACHINE" "$dc" "$dc/home"
chown "$owner" "$dc/home/alice@demo.test"
port=$(free_port)
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
echo "alice@demo.test:{PLAIN}$password::::$dc/home/alice@demo.test" >"$dc/users"
# Dovecot's authentication process reads it as its own account.
chgrp dovecot "$dc/users" 2>/dev/null || true
chmod 0640 "$dc/users"
cat >"$dc/dovecot.conf" <<CONF
base_dir = $dc/run
state_dir = $dc/state
instance_name = strata-demo
log_path = $dc/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
mail_uid = ${owner%%:*}
mail_gid = ${owner##*:}
first_valid_uid = $(id -u "${owner%%:*}")
first_valid_gid = $(getent group "${owner##*:}" | cut -d: -f3)
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dc/users
}
userdb {
  driver = passwd-file
  args = $dc/users
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}
CONF
dovecot -c "$dc/dovecot.conf"
doveadm="doveadm -c $dc/dovecot.conf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$work/eicar.com"
printf 'Minutes of the meeting.\r\n' >"$work/minutes.txt"
message() { # subject attachment date
    {
        printf 'From: Bob <bob@demo.test>\r\nTo: Alice <alice@demo.test>\r\nSubject: %s\r\n' "$1"
        printf 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n'
        printf -- '--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlease see the attachment.\r\n'
        printf -- '--b1\r\nContent-Type: application/octet-stream\r\n'
        printf 'Content-Disposition: attachment; filename="%s"\r\nContent-Transfer-Encoding: base64\r\n\r\n' \
            "$(basename "$2")"
        base64 -w 76 "$2" | sed 's/$/\r/'
        printf -- '--b1--\r\n'
    } >"$work/message.eml"
    python3 "$top/standins/infostore/tests/data/imap.py" "$port" alice@demo.test "$password" \
        append INBOX '\Seen' "$3" "$work/message.eml"
}
message 'Minutes' "$work/minutes.txt" '2026-03-01 09:00:00'
message 'Invoice' "$work/eicar.com" '2026-03-02 10:30:00'
view() {
    python3 "$top/standins/infostore/tests/data/imap.py" "$port" alice@demo.test "$password" show INBOX |
        grep -E '^(uid |Subject:|Content-Disposition:)' | tr -d '\r'
}
echo "--- IMAP view of alice@demo.test's INBOX before the pass"
view
echo "--- infostore --dovecot alice@demo.test --threads 2"
infostore --dovecot alice@demo.test --dovecot-config "$dc/dovecot.conf" --threads 2
echo "--- IMAP view after the pass"
view
echo "--- a second pass: nothing left to scan"
infostore --dovecot alice@demo.test --dovecot-config "$dc/dovecot.conf" --threads 2
