#!/usr/bin/env bash
# Named kernel objects are machine-wide: one process waits on a named event, another
# process sets it, and the first one sees it. The event exists only while a process
# holds a handle on it, so setting it afterwards finds nothing.
set -euo pipefail
name=DemoReadyEvent
strata-event wait "$name" 30000 &
waiter=$!
# The waiter creates the event; set it from a second process as soon as it exists.
for _ in $(seq 1 100); do
    if strata-event set "$name" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
wait "$waiter"
echo "after the waiter ended, the event is gone:"
strata-event set "$name" 2>&1 || echo "(exit status $?, as expected)"
