#!/usr/bin/env bash
# Alerts in the event log: what the running MailHost reported through the event-log
# alerter under the system's event source (the scan step's failures among them), with
# the texts of the source's message table, and the source's registry values.
set -euo pipefail
source="Kyrix Strata Suite"
echo "--- Application log, source \"$source\""
eventlog show --source "$source" --last 10
echo "--- the event source"
reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\$source" 2>&1 || true
