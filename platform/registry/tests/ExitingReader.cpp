// A process that reads the registry while it exits: from an exit handler, after this
// thread's own storage went, or from a thread that goes on reading meanwhile; or one
// that ends while a change notification on an event is armed (it prints the event's
// kernel object first).
//   registry_exiting_reader handler|thread|arm
// Exits 0 when every read found what it should; the sanitizers fail it otherwise.
#include "platform/kernel/KernelObject.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

HKEY g_key = nullptr;
std::atomic<bool> g_reading{false};

void ReadAtExit() {
    DWORD v = 0, cb = sizeof v;
    if (RegQueryValueExW(g_key, L"v", nullptr, nullptr, (LPBYTE)&v, &cb) != ERROR_SUCCESS || v != 5)
        _exit(3);
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Exiting", 0, KEY_READ, &k) != ERROR_SUCCESS)
        _exit(4);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Exiting", 0, KEY_READ, &g_key))
        return 2;
    if (std::strcmp(argv[1], "arm") == 0) {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!event || RegNotifyChangeKeyValue(g_key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE))
            return 5;
        std::printf("%d\n", platform::kernel::ReferenceKernelObject(event)->index());
        std::fflush(stdout);
        _exit(0);
    }
    if (std::strcmp(argv[1], "handler") == 0) {
        ReadAtExit(); // now from this thread's caches
        std::atexit(&ReadAtExit);
        return 0;
    }
    std::thread([] {
        for (;;) {
            HKEY k;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &k) == ERROR_SUCCESS)
                RegCloseKey(k);
            g_reading = true;
        }
    }).detach();
    while (!g_reading)
        std::this_thread::yield();
    return 0;
}
