// DigestTool <report definition file>: runs one report and mails it. Everything it
// has to say after start-up goes to its log; the exit code is always 0.
#include "tools/DigestTool/ParsReportsImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// The umask comes first because it applies only to files created after it, the log included.
int main(int argc, char** argv) {
    // Pages and MHTML files carry mail data.
    ::umask(077);
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    // A log that cannot be set up with an HRXEx is no reason to stop; the report still runs.
    try {
        logger.Init(GetDefaultLogFileName());
    } catch (const HRXEx&) {
    }
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage() << "*************************** Log started ***************************",
                     nullptr);
    {
        // The inner block ends the tracer's life before main returns, after COM has been shut
        // down.
        CFunctionTracer tracer("wmain", __FILE__, __LINE__);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        try {
            // A missing argument or "?" prints the usage to standard output and starts no report.
            if (argc < 2 || std::strcmp(argv[1], "?") == 0) {
                std::fputs("PARAM: all path to config file .xml\n", stdout);
                std::fputs("? - help\n", stdout);
            } else {
                // Declared inside the try block, so it is destroyed, even after an exception,
                // before CoUninitialize runs.
                ParsReportsImpl reports;
                reports.GenerateReports(platform::FromUtf8(argv[1]));
            }
        } catch (const HRXEx& e) {
            // Both handlers swallow the error after logging it at level 3, so control reaches
            // CoUninitialize whether the report succeeded or not.
            if (logger.IsEnabled(3))
                logger.Write(__FILE__, __LINE__,
                             MakeLogMessage() << "Error in "
                                              << "wmain"
                                              << ": " << static_cast<int>(e.GetHr()),
                             nullptr);
        } catch (...) {
            if (logger.IsEnabled(3))
                logger.Write(__FILE__, __LINE__,
                             MakeLogMessage() << "Error in "
                                              << "wmain"
                                              << ": "
                                              << "Unknown fatal error.",
                             nullptr);
        }
        CoUninitialize();
    }
    return 0;
}
