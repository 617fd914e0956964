#!/usr/bin/env bash
# The reports of the installation: where the report program finds the statistics
# database and writes its pages (the Reports folder of the installation, the only
# folder whose files the administration server mails), and the incidents report with
# its definition file and style sheet. Values an administrator changed stay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${STRATA_BIN_DIR:?}
reg="$bin/reg"
reports='HKLM\SOFTWARE\Norvane\Strata Suite\Reports'
has() { "$reg" query "$1" /v "$2" >/dev/null 2>&1; }
set_sz() { has "$1" "$2" || "$reg" add "$1" /v "$2" /t REG_SZ /d "$3" /f >/dev/null; }
uidb=$("$reg" query 'HKLM\SOFTWARE\Norvane\Kyrix for Exchange\Settings' /v UIDB 2>/dev/null |
  sed -n 's/^ *UIDB *REG_[A-Z_]* *//p')
set_sz "$reports" DBPath "$uidb"
set_sz "$reports" Output "$bin/Reports"
# The folder the value names, which an administrator (or the package) may have moved.
output=$("$reg" query "$reports" /v Output | sed -n 's/^ *Output *REG_[A-Z_]* *//p')
mkdir -p "$output"
chmod 0700 "$output"
set_sz "$reports\\Incidents" XMLPath "$here/reports/Incidents.xml"
set_sz "$reports\\Incidents" XSLPath "$here/reports/Incidents.xsl"
set_sz "$reports\\Incidents" LastDays "7"
set_sz "$reports\\Incidents" Header "Kyrix Strata Suite: incidents of the last 7 days"
set_sz "$reports\\Incidents" Body "The incidents report is attached."
set_sz "$reports\\Incidents" Recipients ""
