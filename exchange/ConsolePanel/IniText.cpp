/*
 * UI texts are read one at a time from a file located through the module's path. InitInstance has
 * to run before CIniText::GetText, which otherwise has no file or default text set, and after a
 * SetModuleFile call, because it copies the path. ReadIniText works the path out anew at each call
 * and needs no such start-up.
 */
#include "exchange/ConsolePanel/IniText.h"

#include "platform/base/Text.h"
#include "platform/profile/Profile.h"

#include <dlfcn.h>
#include <vector>

namespace {

std::wstring g_moduleFile;

std::wstring ReadProfile(const std::wstring& section, const std::wstring& key, const std::wstring& fallback,
                         size_t bufferSize, const std::wstring& file) {
    std::vector<wchar_t> buffer(bufferSize, L'\0');
    // n leaves out the terminator, so a longer text comes back cut to bufferSize - 1 characters.
    DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), fallback.c_str(), buffer.data(),
                                       static_cast<DWORD>(buffer.size()), file.c_str());
    return std::wstring(buffer.data(), n);
}

// The folder part of a module path, with its separator; empty without one.
std::wstring ModuleFolder(const std::wstring& module) {
    size_t cut = module.find_last_of(L"/\\");
    return cut == std::wstring::npos ? std::wstring() : module.substr(0, cut + 1);
}

} // namespace

CIniText& CIniText::Instance() {
    static CIniText instance;
    return instance;
}

void CIniText::SetProfileFile(const std::wstring& path) {
    m_profileFile = path;
}

std::wstring CIniText::GetText(const std::wstring& key) const {
    return ReadProfile(m_section, key, m_defaultText, 4096, m_profileFile);
}

std::wstring ReadIniText(const std::wstring& section, const std::wstring& key) {
    std::wstring module = GetModuleFile();
    // The module path lives in a buffer of 999 characters, as the text does.
    if (module.size() > 998)
        module.resize(998);
    return ReadProfile(section, key, kIniErrorText, 999, ModuleFolder(module) + L"ConsolePanel.ini");
}

std::wstring GetModuleFile() {
    if (!g_moduleFile.empty())
        return g_moduleFile;
    Dl_info info{};
    // The function's own address leads dladdr to the binary that holds this code.
    if (dladdr(reinterpret_cast<void*>(&GetModuleFile), &info) && info.dli_fname)
        return platform::FromUtf8(info.dli_fname);
    return std::wstring();
}

void SetModuleFile(const std::wstring& path) {
    // An empty path brings back the dladdr lookup.
    g_moduleFile = path;
}

void CConsolePanelApp::InitInstance() {
    std::wstring module = GetModuleFile();
    std::wstring folder = ModuleFolder(module);
    std::wstring name = module.substr(folder.size());
    // The application name is the file name without its extension.
    size_t dot = name.rfind(L'.');
    // Only the last dot counts: "a.b.so" gives "a.b". The folder is already cut off, so a dot in
    // it does no harm.
    if (dot != std::wstring::npos)
        name.resize(dot);
    CIniText::Instance().SetProfileFile(folder + name + L".ini");
    CIniText::Instance().SetDefaultText(kIniErrorText);
}
