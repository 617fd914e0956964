/*
 * Derives a log name from the file that contains this code, whether that is the program or a
 * shared module. GetDefaultLogFileName finds the module and its path, and LogFileNameForModulePath
 * applies the naming rule to the text alone.
 */
#include "Common/GetDefaultLogFileName.h"

#include "Common/HRX.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/resources/Module.h"

#include <vector>

namespace {
// Only its address matters: being local to this source, it lies in the module this code was linked
// into.
void OwnModuleAnchor() {}
} // namespace

std::wstring LogFileNameForModulePath(const std::wstring& path, bool isExecutable) {
    size_t slash = path.find_last_of(L"\\/");
    std::wstring fileName = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = fileName.rfind(L'.');
    // An executable's dots belong to its name: "Mail.Host" gives "Mail.Host.log", while a module
    // "libx.so.1" gives "libx.so.log".
    if (isExecutable || dot == std::wstring::npos)
        return fileName + L".log";
    return fileName.substr(0, dot + 1) + L"log";
}

std::wstring GetDefaultLogFileName() {
    HMODULE own = platform::ModuleOfAddress(reinterpret_cast<const void*>(&OwnModuleAnchor));
    std::vector<wchar_t> buffer(10000, L'\0');
    DWORD length = GetModuleFileNameW(own, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
        DWORD error = GetLastError();
        // E_FAIL covers a last error of 0, which would otherwise turn into a success code.
        throw HRXEx(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
    }
    bool isExecutable = own == GetModuleHandleW(nullptr);
    return LogFileNameForModulePath(std::wstring(buffer.data(), length), isExecutable);
}
