#!/usr/bin/env python3
"""What an IMAP client sees of a private Dovecot, for the store host's tests.

  imap.py PORT USER PASSWORD append MAILBOX FLAGS DATE FILE
  imap.py PORT USER PASSWORD show MAILBOX
  imap.py PORT USER PASSWORD list MAILBOX

show prints one block per message: "uid U flags (F) date D size N", then the message;
list one line per message: "uid U flags (F) subject S".
"""
import imaplib
import sys
import time


def main():
    port, user, password, command = sys.argv[1:5]
    imap = imaplib.IMAP4("127.0.0.1", int(port))
    imap.login(user, password)
    if command == "append":
        mailbox, flags, date, path = sys.argv[5:9]
        with open(path, "rb") as f:
            message = f.read()
        when = time.strptime(date, "%Y-%m-%d %H:%M:%S")
        status, data = imap.append(mailbox, flags, imaplib.Time2Internaldate(time.mktime(when)), message)
        if status != "OK":
            print(data)
            return 1
    elif command == "list":
        status, data = imap.select(sys.argv[5], readonly=True)
        if status != "OK":
            print(data)
            return 1
        status, data = imap.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        for entry in data:
            if isinstance(entry, tuple):
                head = entry[0].decode()
                uid = head.split("UID ")[1].split()[0].rstrip(")")
                flags = head.split("FLAGS (")[1].split(")")[0]
                subject = entry[1].decode("utf-8", "replace").strip()
                subject = subject[len("Subject:"):].strip() if subject.lower().startswith("subject:") else ""
                print("uid %s flags (%s) subject %s" % (uid, flags, subject))
    elif command == "show":
        status, data = imap.select(sys.argv[5], readonly=True)
        if status != "OK":
            print(data)
            return 1
        status, data = imap.uid("FETCH", "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")
        for entry in data:
            if isinstance(entry, tuple):
                head = entry[0].decode()
                uid = head.split("UID ")[1].split()[0]
                flags = head.split("FLAGS (")[1].split(")")[0]
                date = head.split('INTERNALDATE "')[1].split('"')[0]
                size = head.split("RFC822.SIZE ")[1].split()[0]
                print("uid %s flags (%s) date %s size %s" % (uid, flags, date, size))
                print(entry[1].decode("utf-8", "replace"))
    imap.logout()
    return 0


if __name__ == "__main__":
    sys.exit(main())
