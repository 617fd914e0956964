// Installs the machine's data into the current test machine: runs
// scripts/install-machine (install/*.reg through the reg tool, then regsvr of the
// COM modules that are built), without starting the administration interface with
// the main service (a test that needs it lists it again). The test's programs must be
// built first.
#pragma once

#include <string>

namespace testsupport {

// True when the script succeeded; its output goes to *output when given.
bool InstallMachine(std::string* output = nullptr);

} // namespace testsupport
