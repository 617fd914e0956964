// Profile files are text that people edit: any bytes must parse without a crash, and
// every answer fits its buffer.
#include "platform/base/Text.h"
#include "platform/profile/Profile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/strata-profile-fuzz-" + std::to_string(getpid()) + ".ini";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    std::wstring file = platform::FromUtf8(path);
    wchar_t buffer[64];
    for (DWORD size : {DWORD(1), DWORD(2), DWORD(64)}) {
        GetPrivateProfileStringW(L"English", L"Cured", L"d", buffer, size, file.c_str());
        GetPrivateProfileStringW(nullptr, nullptr, L"", buffer, size, file.c_str());
        GetPrivateProfileStringW(L"English", nullptr, L"", buffer, size, file.c_str());
    }
    GetPrivateProfileIntW(L"English", L"Cured", 0, file.c_str());
    return 0;
}
