// strata-event: named events of the machine from the command line.
//
//   strata-event wait NAME [MS]   create (or open) the manual-reset event NAME and wait
//                                 for it, at most MS milliseconds (default: no limit);
//                                 exit 0 when it was set, 1 when the time ran out
//   strata-event set NAME         set the existing event NAME; exit 2 when none exists
//   strata-event reset NAME       reset the existing event NAME
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
int Usage() {
    std::fprintf(stderr, "usage: strata-event wait NAME [MS] | set NAME | reset NAME\n");
    return 64;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Usage();
    std::string command = argv[1];
    std::wstring name = platform::FromUtf8(argv[2]);
    if (command == "wait" && argc <= 4) {
        DWORD limit = argc == 4 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : INFINITE;
        HANDLE e = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (!e) {
            std::fprintf(stderr, "strata-event: cannot create %s (error %u)\n", argv[2], GetLastError());
            return 2;
        }
        std::printf("[pid %u] waiting for event \"%s\"\n", GetCurrentProcessId(), argv[2]);
        std::fflush(stdout);
        DWORD r = WaitForSingleObject(e, limit);
        CloseHandle(e);
        if (r == WAIT_OBJECT_0) {
            std::printf("[pid %u] event \"%s\" is set\n", GetCurrentProcessId(), argv[2]);
            return 0;
        }
        std::printf("[pid %u] event \"%s\" was not set in time\n", GetCurrentProcessId(), argv[2]);
        return 1;
    }
    if ((command == "set" || command == "reset") && argc == 3) {
        HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
        if (!e) {
            std::fprintf(stderr, "strata-event: no event \"%s\" (error %u)\n", argv[2], GetLastError());
            return 2;
        }
        BOOL ok = command == "set" ? SetEvent(e) : ResetEvent(e);
        CloseHandle(e);
        if (ok)
            std::printf("[pid %u] %s event \"%s\"\n", GetCurrentProcessId(),
                        command == "set" ? "set" : "reset", argv[2]);
        return ok ? 0 : 1;
    }
    return Usage();
}
