// confport: moves the configuration between this machine and a file the way the
// console does, through the ConfPorter component.
//
//   confport export FILE [APPPATH]   SaveToFile, AppendGroupsList (the List files of
//                                    the configured groups), then the text to FILE
//   confport import FILE [APPPATH]   FILE to text, EraseGroupsList, LoadFromFile
//
// APPPATH defaults to the application root. Exit status 0, or the low byte of the
// failing HRESULT (1 when that byte is 0).
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "settings/ConfPorter/ConfPorter.h"
#include "settings/ConfPorter/ConfigTree.h"

#include <cstdio>
#include <string>
#include <vector>

// Turns a command line into a chain of ConfPorter calls, with one BSTR carrying the configuration
// text from step to step. A local CConfigTree converts between that text and the file, while the
// component does the registry import and export. Each step runs only while status is still 0, so
// the first failure decides the exit code and skips the rest. On import the list files must be
// taken out of the text before LoadFromFile, which would otherwise receive their keys as
// configuration.
STRATA_EXE_MODULE(_AtlModule)

namespace {

const wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

// Reports a failed step and maps its HRESULT to an exit status. E_INVALIDARG, 0x80070057, gives
// 0x57, which is 87; a low byte of 0 becomes 1 so that a failure cannot look like success.
int Exit(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr))
        return 0;
    std::fprintf(stderr, "confport: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    IErrorInfo* info = nullptr;
    // GetErrorInfo takes the error object off the thread and passes its reference on, hence the
    // Release below. S_FALSE means there is none, and then just the code is printed.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        info->GetDescription(&description);
        if (description)
            std::fprintf(stderr, "confport: %s\n", platform::ToUtf8(description).c_str());
        SysFreeString(description);
        info->Release();
    }
    int code = static_cast<int>(static_cast<unsigned>(hr) & 0xFF);
    return code ? code : 1;
}

// The List values of the groups below the application path, in enumeration order.
std::vector<std::wstring> GroupLists(const std::wstring& appPath) {
    std::vector<std::wstring> lists;
    std::wstring groupsPath = appPath + L"\\Groups";
    HKEY groups = nullptr;
    // A machine without a Groups key gives an empty list, and the export goes on without list
    // files.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, groupsPath.c_str(), 0, KEY_READ, &groups) != ERROR_SUCCESS)
        return lists;
    for (DWORD index = 0;; ++index) {
        wchar_t name[1024];
        // RegEnumKeyExW overwrites the length with that of the name it found, so it has to be set
        // again each round.
        DWORD length = 1024;
        if (RegEnumKeyExW(groups, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        wchar_t value[4096] = {};
        DWORD size = sizeof value - sizeof(wchar_t), type = 0;
        std::wstring group = groupsPath + L"\\" + std::wstring(name, length);
        // A group whose List is absent, is not a REG_SZ or does not fit the buffer is left out
        // without an error.
        if (RegGetValueW(HKEY_LOCAL_MACHINE, group.c_str(), L"List", RRF_RT_REG_SZ, &type, value, &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ)
            lists.push_back(value);
    }
    RegCloseKey(groups);
    return lists;
}

// The caller destroys the array. If it cannot be created the result is null, which
// AppendGroupsList takes as no files.
SAFEARRAY* Strings(const std::vector<std::wstring>& items) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; array && i < static_cast<LONG>(items.size()); ++i) {
        BSTR s = SysAllocString(items[i].c_str());
        // SafeArrayPutElement stores its own copy of the string, so the local one is freed each
        // round.
        SafeArrayPutElement(array, &i, s);
        SysFreeString(s);
    }
    return array;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) != "export" && std::string(argv[1]) != "import")) {
        std::fprintf(stderr, "Usage: confport export|import FILE [APPPATH]\n");
        return 2;
    }
    const bool exporting = std::string(argv[1]) == "export";
    const std::wstring file = platform::FromUtf8(argv[2]);
    const std::wstring appPath = argc > 3 ? platform::FromUtf8(argv[3]) : std::wstring(kAppRoot);

    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return Exit(hr, "CoInitializeEx");
    int status = 0;
    {
        // The inner block makes the smart pointer release the component before CoUninitialize runs
        // below.
        CComPtr<IConfPorterImpl> porter;
        hr = porter.CoCreateInstance(CLSID_ConfPorterImpl, nullptr, CLSCTX_INPROC_SERVER);
        if (FAILED(hr)) {
            CoUninitialize();
            return Exit(hr, "creating ConfPorter.ConfPorterImpl");
        }
        BSTR app = SysAllocString(appPath.c_str());
        BSTR text = nullptr;
        CConfigTree tree(appPath);
        if (exporting) {
            hr = porter->SaveToFile(&text, app);
            status = Exit(hr, "SaveToFile");
            if (!status) {
                SAFEARRAY* lists = Strings(GroupLists(appPath));
                // The call replaces the text in place: the old BSTR is freed and the variable
                // points to the new one.
                hr = porter->AppendGroupsList(lists, &text);
                SafeArrayDestroy(lists);
                status = Exit(hr, "AppendGroupsList");
            }
            if (!status)
                status = Exit(tree.LoadFromXmlString(text), "reading the exported text");
            if (!status)
                status = Exit(tree.SaveToXmlFile(file), "writing the file");
        } else {
            status = Exit(tree.LoadFromXmlFile(file), "reading the file");
            if (!status)
                status = Exit(tree.SaveToXmlString(&text), "making the text");
            // Besides removing the list file keys, this writes the files and points groups at
            // their new paths, so the import below stores paths of this machine.
            if (!status)
                status = Exit(porter->EraseGroupsList(&text), "EraseGroupsList");
            if (!status)
                status = Exit(porter->LoadFromFile(text, app), "LoadFromFile");
        }
        if (!status)
            std::printf("%s %s\n", exporting ? "exported to" : "imported from", argv[2]);
        // Whichever step failed, text is either null or the latest BSTR, and SysFreeString accepts
        // both.
        SysFreeString(text);
        SysFreeString(app);
    }
    CoUninitialize();
    return status;
}
