// keeper-client: writes lines through the log server as a module's log client does.
//
//   keeper-client write <log name> <count> <tag> [pause-ms]
//       lines "<tag> <n>\r\n", n from 0, with the pause between two lines
//
// Exit status 0 when every line was accepted by the server.
#include "Common/COMLog.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[1], "write") != 0) {
        std::fprintf(stderr, "usage: keeper-client write <log name> <count> <tag>\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 3;
    int failures = 0;
    {
        COMLog log(platform::FromUtf8(argv[2]));
        int count = std::atoi(argv[3]);
        std::wstring tag = platform::FromUtf8(argv[4]);
        DWORD pause = argc > 5 ? static_cast<DWORD>(std::atoi(argv[5])) : 0;
        for (int i = 0; i < count; ++i) {
            if (i > 0 && pause)
                Sleep(pause);
            log.Write(tag + L" " + std::to_wstring(i) + L"\r\n");
            if (FAILED(log.State()))
                ++failures;
        }
        if (failures)
            std::fprintf(stderr, "keeper-client: %d lines failed, last state 0x%08X\n", failures,
                         static_cast<unsigned>(log.State()));
    }
    CoUninitialize();
    return failures ? 1 : 0;
}
