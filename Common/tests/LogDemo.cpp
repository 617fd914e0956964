// strata-logdemo: a small module that logs, for the demo and the multi-process tests.
//
//   strata-logdemo lines <count> <tag>        the banner, then <count> level-1 lines "<tag> <n>"
//   strata-logdemo levels <rounds> <pause-ms>  each round one line at each of the levels 1 to 3
//
// The log is strata-logdemo.log in DebugLogsPath; DumpToLog sets what is written.
#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"

#include "platform/base/Time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Log(int level, const std::string& text, int line) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(__FILE__, line, MakeLogMessage() << text.c_str(), nullptr);
}

int Usage() {
    std::fprintf(stderr, "usage: strata-logdemo lines <count> <tag> | levels <rounds> <pause-ms>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return Usage();
    try {
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (const HRXEx& error) {
        std::fprintf(stderr, "logging not started: %d\n", static_cast<int>(error.GetHr()));
    }
    Log(1, "*************************** Log started ***************************", __LINE__);
    if (std::strcmp(argv[1], "lines") == 0) {
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i)
            Log(1, std::string(argv[3]) + " " + std::to_string(i), __LINE__);
    } else if (std::strcmp(argv[1], "levels") == 0) {
        int rounds = std::atoi(argv[2]);
        DWORD pause = static_cast<DWORD>(std::atoi(argv[3]));
        for (int round = 1; round <= rounds; ++round) {
            CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
            int level = 0;
            while (level < 3 && logger.IsEnabled(level + 1))
                ++level;
            std::printf("round %d: levels up to %d are on\n", round, level);
            std::fflush(stdout);
            for (int l = 1; l <= 3; ++l)
                Log(l, "round " + std::to_string(round) + " at level " + std::to_string(l), __LINE__);
            Sleep(pause);
        }
    } else {
        return Usage();
    }
    // The logger's queue writes what is still queued when the program ends.
    return 0;
}
