// Where a benchmark finds the programs it starts.
#pragma once

#include "platform/base/Machine.h"

#include <cstdlib>
#include <string>

namespace bench {

// A benchmark runs from <build>/bin/bench; the programs it starts are in <build>/bin.
inline void UseBuiltPrograms() {
    std::string binDir = platform::InstallFolder();
    if (!std::getenv("STRATA_BIN_DIR") && binDir.size() > 6 &&
        binDir.compare(binDir.size() - 6, 6, "/bench") == 0)
        setenv("STRATA_BIN_DIR", binDir.substr(0, binDir.size() - 6).c_str(), 1);
}

} // namespace bench
