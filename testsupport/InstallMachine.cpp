#include "testsupport/InstallMachine.h"

#include "testsupport/TestMachine.h"

#include <cstdlib>

namespace testsupport {

bool InstallMachine(std::string* output) {
    // The test environment does not always carry the source folder; the build knows it.
    std::string source =
        std::getenv("STRATA_SOURCE_DIR") ? SourceDir() : std::string(STRATA_INSTALL_SOURCE_DIR);
    std::string command = "STRATA_BIN_DIR='" + BinDir() + "' '" + source + "/scripts/install-machine'";
    return RunCommand(command, output) == 0;
}

} // namespace testsupport
