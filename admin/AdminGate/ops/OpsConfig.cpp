// Configuration transfer, product information and the mail notifiers.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/CFunctionTracer.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Guid.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "settings/ConfPorter/ConfPorter.h"
#include "sharedtypes/SharedTypes.h"

#include <fstream>
#include <map>
#include <stdlib.h>

namespace AdminOps {
namespace {

const std::wstring kSuiteRoot = SettingNames::SuiteRoot;
// Shared by GetSelectedNotificator and SetSelectedNotificator, so that one reads back what the
// other stores.
const std::wstring kNotifierSetting = std::wstring(L"Components\\") + CID_MAIL_NOTIFIER + L"\\CLSID";

// The two notifier classes this server hands mail to.
const GUID kStoreAlertClass = {0xBC2115FB, 0xC424, 0x465F, {0xB0, 0xB1, 0x9C, 0x8A, 0x55, 0x6D, 0xA4, 0xA2}};
// Accepting a further notifier takes a constant here and a comparison in AcceptedNotifier.
const GUID kRelayAlertClass = {0xBD43C14F, 0xBB17, 0x4ACE, {0x8D, 0xD7, 0x86, 0xE1, 0x80, 0xE3, 0xBD, 0x41}};

// A null BSTR counts as empty. The length comes from the BSTR rather than from a terminator, so
// text with an embedded null character is kept whole.
std::wstring Text(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// The returned smart pointer is a temporary in calls such as Porter()->SaveToFile(...). It holds
// its reference until the end of that statement, which covers the call.
CComPtr<IConfPorterImpl> Porter() {
    CComPtr<IConfPorterImpl> porter;
    ServiceUtils::GetInterface(CID_CONF_PORTER, porter);
    return porter;
}

CComPtr<IConfStore> Settings() {
    CComPtr<IConfStore> store;
    ServiceUtils::GetInterface(CID_SETTINGS, store);
    return store;
}

// Configuration is exported from and imported into the product roots only.
void CheckAppPath(BSTR appPath) {
    // SaveConfig and LoadConfig call this before they fetch the porter, so a refused path never
    // gets to it.
    if (!IsInsideProductRoots(Text(appPath)))
        throw HRXEx(E_ACCESSDENIED);
}

// The class id of an accepted notifier, else E_INVALIDARG.
CLSID AcceptedNotifier(BSTR text) {
    CLSID clsid{};
    if (!text || FAILED(CLSIDFromString(text, &clsid)))
        throw HRXEx(E_INVALIDARG);
    // Being a well-formed id is not enough. SendTestMessage loads the class into this process, so
    // the id of any other registered class is refused too.
    if (!IsEqualGUID(clsid, kStoreAlertClass) && !IsEqualGUID(clsid, kRelayAlertClass))
        throw HRXEx(E_INVALIDARG);
    return clsid;
}

// A missing entry, a value that can't become text and a null string all give an empty result, so
// callers can't tell them apart. The conversion goes into a local, which leaves the map's value as
// it was.
std::wstring MapText(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end())
        return std::wstring();
    CComVariant text;
    if (FAILED(text.ChangeType(VT_BSTR, &it->second)) || !text.bstrVal)
        return std::wstring();
    return Text(text.bstrVal);
}

// A private folder for one test mail's attachments, removed with everything in it.
class AttachmentFolder {
public:
    AttachmentFolder() {
        // TMP is tried first, then TMPDIR, then /tmp. A variable counts only if it names an
        // existing directory.
        const char* tmp = getenv("TMP");
        if (!tmp || !*tmp || !std::filesystem::is_directory(tmp))
            tmp = getenv("TMPDIR");
        if (!tmp || !*tmp || !std::filesystem::is_directory(tmp))
            tmp = "/tmp";
        std::string pattern = std::string(tmp) + "/ToScanXXXXXX";
        // mkdtemp overwrites the six X characters in place, hence the writable buffer, and creates
        // the folder for this user alone. Each call gets a new name, so simultaneous test mails
        // don't share a folder.
        if (!mkdtemp(pattern.data()))
            throw HRXEx(E_FAIL);
        path_ = pattern;
    }
    ~AttachmentFolder() {
        std::error_code error;
        // The overload with an error code reports trouble without throwing, which matters because
        // this destructor also runs while an HRXEx is unwinding.
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The plain file name of an attachment's name: the part after the last "\" or "/";
// empty for a name that could leave the folder.
std::wstring AttachmentFileName(const std::wstring& name) {
    // "C:\docs\a.txt" gives "a.txt" and "../b.txt" gives "b.txt". A name ending in a separator,
    // such as "docs/", gives an empty string, which SendTestMessage skips.
    size_t cut = name.find_last_of(L"\\/");
    std::wstring file = cut == std::wstring::npos ? name : name.substr(cut + 1);
    if (file == L"." || file == L"..")
        return std::wstring();
    return file;
}

} // namespace

void SaveConfig(BSTR* config, BSTR appPath) {
    CheckAppPath(appPath);
    // hr is not read again: handing the HRESULT to HRXEx is what turns a failed one into an
    // exception. The same idiom is used throughout these functions.
    HRXEx hr = Porter()->SaveToFile(config, appPath);
}

void LoadConfig(BSTR config, BSTR appPath) {
    CheckAppPath(appPath);
    HRXEx hr = Porter()->LoadFromFile(config, appPath);
    // Must follow a successful import, so that the cache is refilled from the new settings; a
    // failed import throws before this line.
    SettingsHelpers::ReloadInternalCache(Settings());
}

void AppendGroupsInfo(BSTR appPath, BSTR* buffer) {
    std::wstring root = Text(appPath);
    SAFEARRAY* groups = ProductSubkeyList(appPath, L"Groups");
    std::vector<std::wstring> names;
    if (groups) {
        // Starting at -1 makes the loop run zero times if the bound can't be read. The bound is
        // inclusive: three groups give 2.
        LONG upper = -1;
        SafeArrayGetUBound(groups, 1, &upper);
        for (LONG i = 0; i <= upper; ++i) {
            BSTR name = nullptr;
            if (SUCCEEDED(SafeArrayGetElement(groups, &i, &name)))
                names.push_back(Text(name));
            // SafeArrayGetElement returns a copy of the string, which has to be freed here. name
            // starts as null on each pass, so a failed read frees nothing.
            SysFreeString(name);
        }
        SafeArrayDestroy(groups);
    }
    std::vector<std::wstring> files;
    if (!names.empty()) {
        CComPtr<IConfStore> store = Settings();
        std::filesystem::path folder = FilesFolder();
        for (const std::wstring& group : names) {
            CComVariant value;
            // For a group called Staff the setting read is Groups\Staff\List under the
            // application's key.
            CComBSTR key(root.c_str()), setting((L"Groups\\" + group + L"\\List").c_str());
            std::wstring path;
            if (SUCCEEDED(store->GetSetting(key, setting, &value)) && value.vt == VT_BSTR && value.bstrVal)
                path = Text(value.bstrVal);
            // Only list files of the installation travel with a configuration.
            std::error_code error;
            // The path is resolved first, so ".." parts and symbolic links are judged by where
            // they really lead.
            if (!path.empty() && !IsInsideFolder(folder, std::filesystem::weakly_canonical(
                                                             platform::ToLinuxPath(path), error)))
                path.clear();
            // An empty path is added too, which keeps one entry per group in the order of names.
            // If the second of three is refused, the list still has three entries.
            files.push_back(path);
        }
    }
    SAFEARRAY* list = StringsToSafeArray(files);
    // The result is kept until the list is destroyed, because giving it to HRXEx at once could
    // throw past the cleanup.
    HRESULT result = Porter()->AppendGroupsList(list, buffer);
    if (list)
        SafeArrayDestroy(list);
    HRXEx hr = result;
}

void EraseGroupsInfo(BSTR* buffer) {
    HRXEx hr = Porter()->EraseGroupsList(buffer);
}

void GetProductInfo(SAFEARRAY** result) {
    CComPtr<IUpdaterWatcher> watcher;
    ServiceUtils::GetInterface(CID_PRODUCT_INFO, watcher);
    HRXEx hr = watcher->GetProductInfo(result);
}

void GetSelectedNotificator(BSTR* clsid) {
    CFunctionTracer tracer("CAdminGateImpl::GetSelectedNotificator", __FILE__, __LINE__);
    CComVariant value;
    CComBSTR key(kSuiteRoot.c_str()), setting(kNotifierSetting.c_str());
    HRXEx hr = Settings()->GetSetting(key, setting, &value);
    // A value stored under another type is converted in place. The caller then gets its own copy,
    // since the variant frees its string when this function ends.
    hr = value.ChangeType(VT_BSTR);
    *clsid = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
    if (!*clsid)
        throw HRXEx(E_OUTOFMEMORY);
}

void SetSelectedNotificator(BSTR clsid) {
    CFunctionTracer tracer("CAdminGateImpl::SetSelectedNotificator", __FILE__, __LINE__);
    // Called for its exception, so the returned id is dropped. It comes before the write, so a
    // refused id leaves the stored choice untouched.
    AcceptedNotifier(clsid);
    SettingsHelpers::SetSetting(kSuiteRoot, kNotifierSetting, CComVariant(clsid), Settings());
    // The reload comes after the new class id is stored, so the component starts from the new
    // value.
    ServiceUtils::ReloadComponent(CID_MAIL_NOTIFIER);
}

void SendTestMessage(BSTR clsid, SAFEARRAY* parameters, SAFEARRAY* attachments) {
    CFunctionTracer tracer("CAdminGateImpl::SendTestMessage", __FILE__, __LINE__);
    // The class under test is the one passed in, not the stored choice, so a notifier can be tried
    // before it is selected.
    CLSID notifierClass = AcceptedNotifier(clsid);
    CComPtr<IMailNotifier> notifier;
    HRXEx hr = CoCreateInstance(notifierClass, nullptr, CLSCTX_INPROC_SERVER,
                                InterfaceId<IMailNotifier>::value, reinterpret_cast<void**>(&notifier.p));

    PropertyMap files;
    ServiceUtils::SafeArrayPtr2Map(attachments, files);
    std::vector<std::wstring> paths;
    // Declared outside the loop because the files must exist until the last send. Its destructor
    // removes them on both normal and exceptional exit.
    std::unique_ptr<AttachmentFolder> folder;
    for (const auto& [name, value] : files) {
        std::wstring fileName = AttachmentFileName(name);
        if (fileName.empty())
            continue;
        const char* data = nullptr;
        size_t size = 0;
        void* locked = nullptr;
        SAFEARRAY* array = nullptr;
        if (value.vt == VT_BSTR) {
            if (!value.bstrVal)
                continue;
            data = reinterpret_cast<const char*>(value.bstrVal);
            // The string is treated as raw content, so its length is taken in bytes rather than
            // characters.
            size = SysStringByteLen(value.bstrVal);
        } else if (value.vt & VT_ARRAY) {
            array = (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
            LONG lower = 0;
            ULONG count = 0;
            // The content is the array's bytes: one dimension of one-byte elements.
            if (!CVariantArray::VectorBounds(array, &lower, &count) || SafeArrayGetElemsize(array) != 1) {
                continue;
            }
            // An empty array is never locked. Clearing array skips the unlock below, and the write
            // of zero bytes still gets a valid pointer and leaves an empty file.
            if (count == 0) {
                array = nullptr;
                data = "";
            } else if (FAILED(SafeArrayAccessData(array, &locked))) {
                continue;
            } else if (!locked) {
                // Access succeeded, so the lock has to be released even though there is no data to
                // read.
                SafeArrayUnaccessData(array);
                continue;
            } else {
                data = static_cast<const char*>(locked);
                size = count;
            }
        } else {
            continue;
        }
        // Created for the first usable attachment; a mail without one makes no folder.
        if (!folder)
            folder = std::make_unique<AttachmentFolder>();
        std::filesystem::path path = folder->path() / platform::ToUtf8(fileName);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The outcome is stored so that the array is unlocked before a failed write throws.
        bool written = out && out.write(data, std::streamsize(size));
        if (array)
            SafeArrayUnaccessData(array);
        if (!written)
            throw HRXEx(E_FAIL);
        paths.push_back(platform::FromUtf8(path.string()));
    }

    PropertyMap values;
    ServiceUtils::SafeArrayPtr2Map(parameters, values);
    std::vector<std::wstring> recipients;
    SplitString(MapText(values, L"NotificationProtocol\\Test\\To"), L";", recipients);
    CComBSTR subject(MapText(values, L"NotificationProtocol\\Test\\Subject").c_str());
    CComBSTR body(MapText(values, L"NotificationProtocol\\Test\\Message").c_str());
    SAFEARRAY* list = StringsToSafeArray(paths);
    // With no recipients the loop sends nothing and the result stays S_OK.
    HRESULT result = S_OK;
    for (const std::wstring& to : recipients) {
        result = notifier->SendSimpleAttachMessage(CComBSTR(to.c_str()), subject, body, list);
        // Stops at the first failure. With three recipients and a failure on the second, the first
        // already has the mail, the third is not tried, and the second's HRESULT is thrown after
        // the list is destroyed.
        if (FAILED(result))
            break;
    }
    if (list)
        SafeArrayDestroy(list);
    hr = result;
}

void SendSimpleAttachMessage(BSTR to, BSTR subject, BSTR body, BSTR filePath) {
    std::wstring file = Text(filePath);
    if (!file.empty()) {
        // Only the reports of this installation leave the server by mail.
        std::wstring install = SettingsHelpers::GetStringSetting(kSuiteRoot, L"InstallPath", Settings());
        std::error_code error;
        // Both sides are resolved before they are compared, so a name such as
        // Reports/../Settings/x is seen to lie outside the reports folder and refused.
        std::filesystem::path reports = std::filesystem::weakly_canonical(
            std::filesystem::path(platform::ToLinuxPath(install)) / "Reports", error);
        std::filesystem::path named = std::filesystem::weakly_canonical(platform::ToLinuxPath(file), error);
        // An empty install path is refused first, since it would leave just the relative folder
        // "Reports" to compare with. A directory inside the reports folder is refused as well.
        if (install.empty() || !IsInsideFolder(reports, named) || !std::filesystem::is_regular_file(named))
            throw HRXEx(E_ACCESSDENIED);
    }
    CComPtr<IMailNotifier> notifier;
    ServiceUtils::GetInterface(CID_MAIL_NOTIFIER, notifier);
    // The list has one entry even when no file was named; that entry is then an empty string.
    SAFEARRAY* list = StringsToSafeArray({file});
    HRESULT result = notifier->SendSimpleAttachMessage(to, subject, body, list);
    SafeArrayDestroy(list);
    HRXEx hr = result;
}

} // namespace AdminOps
