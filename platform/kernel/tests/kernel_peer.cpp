// Helper process of the kernel tests: acts on named objects as another process of the
// machine would. Each command reports through named events or its exit status.
//
//   kernel_peer hold-semaphore NAME READY   create NAME, set event READY, sleep until killed
//   kernel_peer own-mutex NAME READY MODE   take mutex NAME, set READY, then MODE: "sleep" or "exit"
//   kernel_peer wait-event NAME MS          exit 0 when NAME is signalled within MS, 2 on time-out
//   kernel_peer set-event NAME              open NAME and set it
//   kernel_peer count-wakeups NAME          wait for NAME; exit with the times the wait woke (200: failed)
//   kernel_peer exit CODE                   exit with CODE
//   kernel_peer check-env-dir VAR VALUE DIR exit 0 when $VAR is VALUE and the folder is DIR
//   kernel_peer args                        print each argument on its own line
#include "platform/base/LastError.h"
#include "platform/kernel/ObjectTable.h"
#include "platform/kernel/Sync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
std::wstring Wide(const char* s) {
    return std::wstring(s, s + strlen(s));
}

void SetNamed(const char* name) {
    HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(name).c_str());
    if (!e) {
        std::fprintf(stderr, "no event %s (%u)\n", name, GetLastError());
        _exit(3);
    }
    SetEvent(e);
    CloseHandle(e);
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 64;
    std::string cmd = argv[1];
    if (cmd == "hold-semaphore" && argc == 4) {
        HANDLE s = CreateSemaphoreW(nullptr, 99999, 100000, Wide(argv[2]).c_str());
        if (!s)
            return 3;
        SetNamed(argv[3]);
        for (;;)
            pause();
    }
    if (cmd == "own-mutex" && argc == 5) {
        HANDLE m = CreateMutexW(nullptr, FALSE, Wide(argv[2]).c_str());
        if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0)
            return 3;
        SetNamed(argv[3]);
        if (std::string(argv[4]) == "exit")
            _exit(0); // dies holding it, without running any clean-up
        for (;;)
            pause();
    }
    if (cmd == "wait-event" && argc == 4) {
        HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(argv[2]).c_str());
        if (!e)
            return 3;
        DWORD r = WaitForSingleObject(e, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
        CloseHandle(e);
        return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 2 : 4;
    }
    if (cmd == "count-wakeups" && argc == 3) {
        HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, Wide(argv[2]).c_str());
        if (!e || WaitForSingleObject(e, 60000) != WAIT_OBJECT_0)
            return 200;
        uint64_t n = platform::kernel::WaitWakeupsOfThisThread();
        return n > 100 ? 100 : static_cast<int>(n);
    }
    if (cmd == "set-event" && argc == 3) {
        SetNamed(argv[2]);
        return 0;
    }
    if (cmd == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (cmd == "check-env-dir" && argc == 5) {
        const char* value = getenv(argv[2]);
        char cwd[4096];
        bool same =
            value && std::string(value) == argv[3] && getcwd(cwd, sizeof(cwd)) && std::string(cwd) == argv[4];
        return same ? 0 : 1;
    }
    if (cmd == "args") {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    return 64;
}
