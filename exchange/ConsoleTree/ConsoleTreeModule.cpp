/*
 * Holds the state that the tree's nodes share: one folder, the text file path built from it, and
 * one user-interface pointer with the thread that set it. The folder and the path are worked out
 * at first use, and SetModuleFolder can replace both later. Box texts are read from the file at
 * each call, so a new path counts from the next read.
 */
#include "exchange/ConsoleTree/ConsoleTreeModule.h"

#include "Common/Helpers/AlertUtils.h"
#include "platform/automation/OleAuto.h"
#include "platform/profile/Profile.h"

#include <dlfcn.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

std::wstring& Folder() {
    // Runs once, at the first call. A module at /opt/app/libtree.so gives /opt/app; a path without
    // a slash gives ".".
    static std::wstring folder = [] {
        // The folder of the file this code is linked into, as the module's own path.
        Dl_info info{};
        std::string path;
        if (dladdr(reinterpret_cast<void*>(&ConsoleTree::ReadIniText), &info) && info.dli_fname)
            path = info.dli_fname;
        size_t cut = path.find_last_of('/');
        path = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
        return std::wstring(path.begin(), path.end());
    }();
    return folder;
}

std::wstring& IniPath() {
    static std::wstring path = Folder() + L"/ConsolePanel.ini";
    return path;
}

IConsoleUi* g_ui = nullptr;
std::thread::id g_uiThread;

} // namespace

namespace ConsoleTree {

void SetModuleFolder(const std::wstring& folder) {
    // Both are set here because IniPath takes the folder just once, at its own first use, and
    // would not follow a later change.
    Folder() = folder;
    IniPath() = folder + L"/ConsolePanel.ini";
}

const std::wstring& ModuleFolder() {
    return Folder();
}

const std::wstring& UiTextFilePath() {
    return IniPath();
}

void SetConsoleUi(IConsoleUi* ui) {
    g_ui = ui;
    g_uiThread = std::this_thread::get_id();
}

bool OnUiThread() {
    return g_ui && std::this_thread::get_id() == g_uiThread;
}

IConsoleUi& Ui() {
    return *g_ui;
}

HRESULT ServerCall(const std::function<HRESULT()>& call) {
    HRESULT hr = E_FAIL;
    g_ui->RunBlocking([&] {
        // Exceptions become result codes here, so none passes through RunBlocking. E_FAIL remains
        // if the call was never run.
        try {
            hr = call();
        } catch (const HRXEx& e) {
            hr = e.GetHr();
        } catch (...) {
            hr = E_UNEXPECTED;
        }
    });
    return hr;
}

std::wstring ReadIniText(const wchar_t* section, const wchar_t* key, DWORD size) {
    std::vector<wchar_t> buffer(size, L'\0');
    GetPrivateProfileStringW(section, key, kIniError, buffer.data(), size, IniPath().c_str());
    return buffer.data();
}

void ShowErrorMsg(const std::wstring& message, const HRXEx& error) {
    BSTR description = AlertUtils::GetErrorText(error, true);
    std::wstring text = message;
    wchar_t code[32];
    std::swprintf(code, 32, L"\r\n0x%X: ", unsigned(error.GetHr()));
    text += code;
    // The description may be null; the box then ends after the code and its colon.
    if (description)
        text += description;
    SysFreeString(description);
    ConsoleTree::Ui().WindowBox(text, ReadIniText(L"ShowErrorMsg", L"Title"), MB_ICONERROR);
}

void ShowError(const wchar_t* section, const HRXEx& error) {
    ShowErrorMsg(ReadIniText(section, L"Text"), error);
}

} // namespace ConsoleTree
