#!/usr/bin/env bash
# The main service: MailHost installs itself as a service, starts through sc, runs
# its start-up list (here one component of the doubles module) and its own parts,
# and answers a component lookup from another process, and the product information
# through its component id. Its log shows the start. The engine runs, so the update
# watcher's first check at start gets its versions at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
name="Kyrix Strata Suite"
"$top/scripts/install-machine" >/dev/null
regsvr "$STRATA_BIN_DIR/MailHostDoubles.so" >/dev/null
logs="$STRATA_MACHINE/mailhost-logs"
mkdir -p "$logs"
reg add 'HKLM\Software\Norvane\Strata Suite\Logging' /v DumpToLog /t REG_DWORD /d 3 /f >/dev/null
reg add 'HKLM\Software\Norvane\Strata Suite\Logging' /v DebugLogsPath /t REG_SZ /d "$logs" /f >/dev/null
# One start-up component: a shared component of the doubles module.
cid='{AD7EF198-52B6-41bc-A727-693675F36168}'
reg add "HKLM\\Software\\Norvane\\Strata Suite\\Components\\$cid" /v IID /t REG_SZ /d '{AA9687E9-D76A-4E23-ADA4-203AB59D63F6}' /f >/dev/null
reg add "HKLM\\Software\\Norvane\\Strata Suite\\Components\\$cid" /v Singleton /t REG_DWORD /d 1 /f >/dev/null
reg add "HKLM\\Software\\Norvane\\Strata Suite\\Components\\$cid" /v CLSID /t REG_SZ /d '{3A1F5B62-7C4D-4E8A-9B1F-2D6E8A4C7B01}' /f >/dev/null
reg add 'HKLM\Software\Norvane\Strata Suite\Startup\Components\Demo' /v CID /t REG_SZ /d "$cid" /f >/dev/null
reg add 'HKLM\Software\Norvane\Strata Suite\Startup\Components\Demo' /v AppName /t REG_SZ /d 'Demo Application' /f >/dev/null
strata-scm start
if ! sc query kvengine 2>/dev/null | grep -q RUNNING; then
    kvengine -install >/dev/null 2>&1 || true
    sc start kvengine >/dev/null
    sc wait kvengine RUNNING 30000 >/dev/null
fi
echo "installing: MailHost -Service"
MailHost -Service
sc qc "$name"
echo "start-up list:"
reg query 'HKLM\Software\Norvane\Strata Suite\Startup\Components' /s
echo "sc start, then wait for MailHostStartEvent:"
mailhost_testpeer start-and-wait
sc query "$name"
echo "a lookup of the settings component from another process:"
mailhost_testpeer lookup '{7E6B2FF8-E0E5-497c-88B2-85EABE54DC91}' 1
echo "the product information through CID_PRODUCT_INFO from another process:"
mailhost_testpeer productinfo
echo
echo "--- $logs/MailHost.log (the start)"
tr -d '\000' < "$logs/MailHost.log" | sed 's/  */ /g'
