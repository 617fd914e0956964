#include "testsupport/InstallMachine.h"

#include "testsupport/TestMachine.h"

#include <cstdlib>

namespace testsupport {

bool InstallMachine(std::string* output) {
    // The test environment does not always carry the source folder; the build knows it.
    std::string source =
        std::getenv("STRATA_SOURCE_DIR") ? SourceDir() : std::string(STRATA_INSTALL_SOURCE_DIR);
    std::string command = "STRATA_BIN_DIR='" + BinDir() + "' '" + source + "/scripts/install-machine'";
    if (RunCommand(command, output) != 0)
        return false;
    // Test machines run side by side, and most tests need no administration interface:
    // it listens on a network port, so only the tests that use it start it.
    std::string ignored;
    RunCommand("'" + BinDir() +
                   "/reg' delete 'HKLM\\SOFTWARE\\Norvane\\Strata Suite\\Startup\\Components\\AdminGate' /f",
               &ignored);
    return true;
}

} // namespace testsupport
