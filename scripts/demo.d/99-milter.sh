#!/usr/bin/env bash
# Postfix in front of the system: strata-milter runs as a service of the machine, a
# private Postfix of the demo (its own configuration, queue and data folders in the
# machine, smtpd on a free loopback port; the system's Postfix is not touched) hands it
# every message and relays what it accepts to a second smtpsink. One clean and one
# infected message go in over SMTP; the infected one arrives with its attachment
# replaced, and is quarantined and registered like any other.
set -euo pipefail
name="Kyrix Strata Suite"
if ! sc query "$name" 2>/dev/null | grep -q RUNNING; then
    echo "MailHost is not running: nothing to filter with"
    exit 1
fi
if ! command -v postfix >/dev/null 2>&1; then
    echo "Postfix is not installed (scripts/setup installs it)"
    exit 1
fi
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

sink="$STRATA_MACHINE/postfix-sink"
mkdir -p "$sink/mail"
rm -f "$sink/port"
nohup smtpsink --dir "$sink/mail" --port-file "$sink/port" --journal "$sink/journal" \
    >"$sink/output" 2>&1 </dev/null &
echo $! >"$sink/pid"
for _ in $(seq 1 100); do [ -s "$sink/port" ] && break; sleep 0.1; done
sinkport=$(cat "$sink/port")

sc qc strata-milter >/dev/null 2>&1 || strata-milter -install
sc start strata-milter >/dev/null
sc wait strata-milter RUNNING 30000 | grep STATE
socket="$STRATA_MACHINE/run/milter/milter.sock"
echo "the filter's socket (root and Postfix's group only):"
ls -l "$socket"

pf="$STRATA_MACHINE/postfix"
rm -rf "$pf"
mkdir -p "$pf/etc" "$pf/queue" "$pf/data"
chmod 0755 "$pf" "$pf/etc" "$pf/queue"
chown postfix:postfix "$pf/data"
chmod 0700 "$pf/data"
port=$(free_port)
cat >"$pf/etc/main.cf" <<CF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
mail_owner = postfix
setgid_group = postdrop
myhostname = postfix.demo.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
relayhost = [127.0.0.1]:$sinkport
maillog_file = $pf/maillog
maillog_file_prefixes = $pf
alias_maps =
alias_database =
local_transport = error:local delivery is off
smtp_dns_support_level = disabled
smtpd_milters = unix:$socket
milter_default_action = tempfail
CF
cat >"$pf/etc/master.cf" <<CF
127.0.0.1:$port inet n - n - - smtpd
pickup unix n - n 60 1 pickup
cleanup unix n - n - 0 cleanup
qmgr unix n - n 300 1 qmgr
rewrite unix - - n - - trivial-rewrite
bounce unix - - n - 0 bounce
defer unix - - n - 0 bounce
trace unix - - n - 0 bounce
verify unix - - n - 1 verify
flush unix n - n 1000? 0 flush
proxymap unix - - n - - proxymap
smtp unix - - n - - smtp
relay unix - - n - - smtp
showq unix n - n - - showq
error unix - - n - - error
retry unix - - n - - error
discard unix - - n - - discard
anvil unix - - n - 1 anvil
scache unix - - n - 1 scache
postlog unix-dgram n - n - 1 postlogd
CF
postfix -c "$pf/etc" check
postfix -c "$pf/etc" start 2>&1 | tail -1
echo "private Postfix on 127.0.0.1:$port relays to smtpsink on 127.0.0.1:$sinkport"

python3 - "$port" <<'PY'
import smtplib, sys, base64
eicar = b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
def message(subject, text, attachment=None):
    m = ("From: Alice <alice@demo.test>\r\nTo: bob@demo.test\r\nSubject: %s\r\n"
         "Message-ID: <%s@demo.test>\r\nMIME-Version: 1.0\r\n" % (subject, subject.replace(' ', '-')))
    if attachment is None:
        return m + "Content-Type: text/plain\r\n\r\n" + text + "\r\n"
    name, data = attachment
    return (m + 'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n'
            + text + '\r\n--b1\r\nContent-Type: application/octet-stream; name="%s"\r\n'
            'Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename="%s"\r\n\r\n'
            % (name, name) + base64.b64encode(data).decode() + "\r\n--b1--\r\n")
for subject, text, attachment in [("Demo clean message", "Lunch at noon?", None),
                                  ("Demo infected message", "Please see the attached tool.", ("tool.com", eicar))]:
    with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=120) as s:
        try:
            s.sendmail("alice@demo.test", ["bob@demo.test"], message(subject, text, attachment))
            print("--- sent \"%s\": 250" % subject)
        except smtplib.SMTPException as e:
            print("--- sent \"%s\": refused, %s" % (subject, e))
PY
for _ in $(seq 1 100); do
    [ "$(ls "$sink/mail" | grep -c '\.eml$')" -ge 2 ] && break
    sleep 0.2
done
for f in "$sink"/mail/*.eml; do
    echo
    echo "--- delivered: $(basename "$f")"
    grep -E '^(Subject|From|To):' "$f"
    grep -iE 'filename=|^Content-Type: (text/plain|application)' "$f" | sed 's/^/    /'
    if grep -q 'EICAR-STANDARD' "$f"; then echo "    (still carries EICAR!)"; fi
done
echo
echo "--- the filter's log"
tr -d '\000' < "$STRATA_MACHINE/mailhost-logs/strata-milter.log" 2>/dev/null | grep -E 'Message |Virus scan' | cut -d'|' -f4- || true
