#!/usr/bin/env bash
# Infection registration: a clean result, an infected attachment under each action
# (0 quarantines it on disk: the data file and its UTF-16LE description), a spam
# message, a filtered attachment and a mass mailing, each with the properties it
# hands back, the counters written, the incidents, the mails and the quarantine files.
set -euo pipefail
echo "Registrations of every kind, against recording stand-ins of the neighbouring components:"
registration-harness
