// journalpress-run: hosts the log compressor in this process the way the log server
// does (created by its class id, kept, then released) for a given number of seconds,
// so that its checks can be run and watched by hand without the log server.
//   journalpress-run <seconds>
#include "logs/compressor/JournalPress.h"

#include "platform/base/Time.h"
#include "platform/com/Com.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IUnknown* press = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_JournalPress, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void**>(&press));
    if (FAILED(hr)) {
        std::printf("JournalPress could not be created: 0x%X\n", static_cast<unsigned>(hr));
        CoUninitialize();
        return 1;
    }
    Sleep(static_cast<DWORD>(seconds > 0 ? seconds : 0) * 1000);
    press->Release();
    CoUninitialize();
    return 0;
}
