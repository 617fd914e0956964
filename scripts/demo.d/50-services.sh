#!/usr/bin/env bash
# Services: the machine's service manager starts on demand; a small program built on
# the service frame installs itself as a service (its password read from standard
# input), starts and stops through sc, and its events land in the event log.
set -euo pipefail
name="Strata Frame Test"
strata-scm start
echo "service manager: $(strata-scm status)"
# The service runs as nobody: an installation gives the account the settings' group.
chgrp "$(id -gn nobody)" "$STRATA_MACHINE"/registry.db*
echo "installing the demo service:"
echo "demo-password" | FrameTestService -Service nobody -
sc qc "$name"
sc start "$name" >/dev/null
sc wait "$name" RUNNING 30000 >/dev/null
sc query "$name"
sc stop "$name" >/dev/null
sc wait "$name" STOPPED 30000
# "Service stopped" is the service's last act before its process ends.
for _ in $(seq 1 50); do
    eventlog show --source "$name" | grep -q "Service stopped" && break
    sleep 0.1
done
echo "event log:"
eventlog show --source "$name"
echo "removing the demo service:"
FrameTestService -UnregServer >/dev/null
sc query "$name" || echo "(exit status $?: the service is gone)"
