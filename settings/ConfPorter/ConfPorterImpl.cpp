// CConfPorterImpl: configuration export and import, group list files in the text.
#include "settings/ConfPorter/ConfPorterImpl.h"

#include "Common/HRX.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "settings/ConfPorter/ConfigTree.h"

#ifdef CONFPORTER_HAS_LOGGING
#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#endif

#include <cwctype>

using platform::xml::XMLDOMDocument;
using platform::xml::XMLDOMNode;

namespace {

// The limit for the paths that callers may export or import, and also the fixed place where
// InstallPath and Groups are read. Group lookups therefore use this root even when the caller
// names a key further down.
const wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

#ifdef CONFPORTER_HAS_LOGGING
#define CONFPORTER_TRACE(name) CFunctionTracer _tracer(name, __FILE__, __LINE__)
// The level is asked first, so a message is put together only when it will be written. The
// do/while shell makes the macro a single statement, which the unbraced if in AppendGroupsList
// needs.
#define CONFPORTER_LOG(level, message)                                                                       \
    do {                                                                                                     \
        CFileLogger& _logger = stdex::singleton<CFileLogger>::Instance();                                    \
        if (_logger.IsEnabled(level))                                                                        \
            _logger.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                         \
    } while (0)
#else
// Without the module logger in this build the frame keeps its shape and writes nothing.
#define CONFPORTER_TRACE(name) (void)(name)
// The message is not evaluated here, so log arguments must not have side effects that the code
// relies on.
#define CONFPORTER_LOG(level, message) (void)(level)
#endif

// The code is logged as a signed decimal: E_FAIL, 0x80004005, appears as -2147467259.
#define CONFPORTER_ERROR(name, hr) CONFPORTER_LOG(3, "Error in " << name << ": " << static_cast<int>(hr))

// The end of a method that failed: the "Error in" line, the error object back on the
// thread for the caller, the failing code.
HRESULT Failed(const char* name, const HRXEx& e) {
    CONFPORTER_ERROR(name, e.GetHr());
    if (e.GetErrorInfo())
        SetErrorInfo(0, e.GetErrorInfo());
    return e.GetHr();
}

// Reports a refusal through the error object and the log, and raises it.
[[noreturn]] void Refuse(const char* method, const std::wstring& why, HRESULT hr) {
    CONFPORTER_LOG(3, method << ": " << why);
    // The error object is set before the exception is made. The catch block of the public method
    // then goes through Failed, which hands the caller the object that the exception carries.
    CConfPorterImpl::Error(why.c_str(), IID_IConfPorterImpl, hr);
    throw HRXEx(hr);
}

// Makes a form for comparing paths, not for opening them: "c:/Lists/a.txt/" becomes
// "C:\LISTS\A.TXT". Doubled separators and ".." stay as they are, and a lone backslash is kept.
std::wstring Normalized(const std::wstring& path) {
    std::wstring out = path;
    for (wchar_t& c : out) {
        if (c == L'/')
            c = L'\\';
        c = static_cast<wchar_t>(std::towupper(c));
    }
    while (out.size() > 1 && out.back() == L'\\')
        out.pop_back();
    return out;
}

// Accepts both separators. A path that ends in one gives an empty name, which IsPlainFileName then
// refuses.
std::wstring FileNamePart(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Keeps a name taken from imported text from leaving the list folder: separators, a drive or
// stream colon, wildcards, control characters and the two dot names are refused.
bool IsPlainFileName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..")
        return false;
    for (wchar_t c : name)
        if (c < 0x20 || c == L':' || c == L'\\' || c == L'/' || c == L'*' || c == L'?' || c == L'"' ||
            c == L'<' || c == L'>' || c == L'|')
            return false;
    return true;
}

// Export and import stay within the application root: the path comes from the
// administration client, and an import replaces the whole subtree it names.
std::wstring CheckedAppPath(const char* method, BSTR appPath) {
    // The length comes from the BSTR, so characters after an embedded NUL are checked too. A null
    // path becomes empty and is refused below.
    std::wstring path = appPath ? std::wstring(appPath, SysStringLen(appPath)) : std::wstring();
    std::wstring root = Normalized(kAppRoot), wanted = Normalized(path);
    // A matching prefix is not enough; the next character must be a backslash. The root followed
    // by "\Groups" passes, while the root followed by "2\Groups" does not.
    bool inside =
        wanted == root || (wanted.size() > root.size() + 1 && wanted.compare(0, root.size(), root) == 0 &&
                           wanted[root.size()] == L'\\');
    if (inside && wanted.find(L"\\\\") != std::wstring::npos)
        inside = false;
    // The slash is looked for in the path as given, because Normalized has already turned it into
    // a backslash in the compared copy. What is returned is also the path as given, with its case
    // unchanged.
    if (!inside || path.find(L'/') != std::wstring::npos)
        Refuse(method, L"The application path \"" + path + L"\" is not the application root or below it",
               E_INVALIDARG);
    return path;
}

// Asks for type and size first, then for the data. The text is assigned only on success, so the
// caller's string is otherwise left alone, and a value of another type counts as missing.
bool ReadMachineString(const std::wstring& keyPath, const wchar_t* name, std::wstring* text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
    if (ok) {
        // The extra zeroed element ends the text when the stored data carries no NUL of its own.
        std::vector<wchar_t> buffer(size / sizeof(WCHAR) + 1, L'\0');
        ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
             ERROR_SUCCESS;
        if (ok)
            *text = buffer.data();
    }
    RegCloseKey(key);
    return ok;
}

// The texts of a SAFEARRAY of BSTR in index order (up to a first NUL each); a null
// array gives none.
std::vector<std::wstring> SafeArrayToStrings(SAFEARRAY* array) {
    std::vector<std::wstring> result;
    if (!array)
        return result;
    // The code below counts on hr raising a failing code when it is assigned: nothing else stands
    // between a failed call and the next one. The methods further down use it the same way.
    HRXEx hr;
    VARTYPE vt = VT_EMPTY;
    hr = SafeArrayGetVartype(array, &vt);
    if (vt != VT_BSTR || SafeArrayGetDim(array) != 1)
        hr = DISP_E_TYPEMISMATCH;
    LONG lower = 0, upper = -1;
    hr = SafeArrayGetLBound(array, 1, &lower);
    hr = SafeArrayGetUBound(array, 1, &upper);
    // The bounds come from the array, so it need not start at 0, while the result does. An empty
    // vector has bounds 0 and -1, and the loop does not run.
    for (LONG i = lower; i <= upper; ++i) {
        BSTR element = nullptr;
        // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
        hr = SafeArrayGetElement(array, &i, &element);
        result.push_back(element ? std::wstring(element) : std::wstring());
        SysFreeString(element);
    }
    return result;
}

// Reads a UTF-16LE list file; false when it cannot be read or is too big.
bool ReadListFile(const std::wstring& path, std::wstring* text) {
    // Share mode 0 makes the open fail while another handle to the file exists, and the list file
    // is then treated as unreadable.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = false;
    LARGE_INTEGER size{};
    // The limit is checked before the buffer is allocated, so an oversized file costs no memory.
    if (GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
        size.QuadPart <= static_cast<LONGLONG>(CConfPorterImpl::kMaxListFileBytes)) {
        std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
        DWORD read = 0;
        // An empty file skips the read and still succeeds with an empty text. AppendGroupsList
        // then adds an entry for it, and an import creates an empty file again.
        if (bytes.empty() || ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
            bytes.resize(read);
            std::wstring content = platform::FromUtf16LE(bytes);
            // The byte order mark stays out of the configuration text; EraseGroupsList puts one in
            // front when it writes the file.
            if (!content.empty() && content[0] == 0xFEFF)
                content.erase(0, 1);
            // The text is cut at the first NUL, a character that XML cannot hold.
            size_t nul = content.find(L'\0');
            *text = nul == std::wstring::npos ? content : content.substr(0, nul);
            ok = true;
        }
    }
    CloseHandle(file);
    return ok;
}

// Whether an earlier list file of the same text went to the target from another path.
bool TargetTaken(const std::vector<std::pair<std::wstring, std::wstring>>& claimed,
                 const std::wstring& target, const std::wstring& source) {
    // The same source path listed twice does not count as a clash: it keeps its target, and the
    // second attempt to create the file leaves the first content in place.
    for (const auto& c : claimed)
        if (c.first == Normalized(target) && c.second != Normalized(source))
            return true;
    return false;
}

// The new string is allocated before the old one is freed, so running out of memory leaves the
// caller with the text it had.
void ReplaceText(BSTR* target, const std::wstring& text) {
    BSTR fresh = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!fresh)
        throw HRXEx(E_OUTOFMEMORY);
    SysFreeString(*target);
    *target = fresh;
}

// Success is judged by the flag that loadXML sets, which starts as false. A null BSTR is parsed as
// an empty text.
bool ParseInto(XMLDOMDocument& document, BSTR text) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    document.loadXML(text ? std::wstring(text, SysStringLen(text)) : std::wstring(), &ok);
    return ok == VARIANT_TRUE;
}

} // namespace

// Trailing separators are stripped so that the join has exactly one: "D:\App\" gives
// "D:\App\Groups". The fallback joins with a slash, which is why EraseGroupsList picks its
// separator by looking at the folder.
std::wstring CConfPorterImpl::ListFolder() {
    std::wstring install;
    if (ReadMachineString(kAppRoot, L"InstallPath", &install) && !install.empty()) {
        while (!install.empty() && (install.back() == L'\\' || install.back() == L'/'))
            install.pop_back();
        return install + L"\\Groups";
    }
    return platform::FromUtf8(platform::InstallFolder()) + L"/Groups";
}

// Decides which files AppendGroupsList may open: a path passes only if some group in the registry
// names it as its List. Otherwise a caller could have an arbitrary file copied into the exported
// text.
bool CConfPorterImpl::IsConfiguredListFile(const std::wstring& path) {
    if (path.empty())
        return false;
    std::wstring groupsPath = std::wstring(kAppRoot) + L"\\Groups";
    HKEY groups = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, groupsPath.c_str(), 0, KEY_READ, &groups) != ERROR_SUCCESS)
        return false;
    std::wstring wanted = Normalized(path);
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        wchar_t name[1024];
        DWORD length = 1024;
        LSTATUS rc = RegEnumKeyExW(groups, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        // Only the end of the list stops the search without a match; a subkey that fails to
        // enumerate is passed over.
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            continue;
        std::wstring list;
        if (ReadMachineString(groupsPath + L"\\" + std::wstring(name, length), L"List", &list))
            found = Normalized(list) == wanted;
    }
    RegCloseKey(groups);
    return found;
}

HRESULT CConfPorterImpl::FinalConstruct() {
#ifdef CONFPORTER_HAS_LOGGING
    // A log that cannot be set up must not keep the object from being created, so exceptions are
    // dropped here.
    try {
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (...) {
    }
#endif
    CONFPORTER_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

// Turns a raised error into a return code, which callers assign to their own hr to raise it again.
// One failure is therefore logged at each level it passes.
HRESULT CConfPorterImpl::AppendChildToParent(XMLDOMNode child, XMLDOMNode parent) {
    CONFPORTER_TRACE("CConfPorterImpl::AppendChildToParent");
    try {
        HRXEx hr;
        if (!child || !parent)
            hr = E_POINTER;
        hr = parent.appendChild(child);
        return S_OK;
    } catch (const HRXEx& e) {
        return Failed("CConfPorterImpl::AppendChildToParent", e);
    }
}

// Adds a text node, used purely to indent the exported XML.
HRESULT CConfPorterImpl::AddWhiteSpaceToNode(XMLDOMDocument& document, const std::wstring& text,
                                             XMLDOMNode node) {
    CONFPORTER_TRACE("CConfPorterImpl::AddWhiteSpaceToNode");
    try {
        HRXEx hr;
        XMLDOMNode textNode;
        hr = document.createTextNode(text, &textNode);
        hr = AppendChildToParent(textNode, node);
        return S_OK;
    } catch (const HRXEx& e) {
        return Failed("CConfPorterImpl::AddWhiteSpaceToNode", e);
    }
}

HRESULT CConfPorterImpl::SaveToFile(BSTR* pbstrConfig, BSTR bstrAppPath) {
    CONFPORTER_TRACE("CConfPorterImpl::SaveToFile");
    try {
        HRXEx hr;
        // The result is cleared before the path check, so a refused call leaves null and not a
        // stale pointer. An earlier value is overwritten without being freed, as for an output
        // parameter.
        if (pbstrConfig)
            *pbstrConfig = nullptr;
        CConfigTree tree(CheckedAppPath("CConfPorterImpl::SaveToFile", bstrAppPath));
        hr = tree.ReadFromRegistry();
        BSTR text = nullptr;
        hr = tree.SaveToXmlString(&text);
        // A null result pointer is allowed: the registry is still read and converted, and the text
        // is then freed.
        if (pbstrConfig)
            *pbstrConfig = text;
        else
            SysFreeString(text);
        return S_OK;
    } catch (const HRXEx& e) {
        return Failed("CConfPorterImpl::SaveToFile", e);
    }
}

HRESULT CConfPorterImpl::LoadFromFile(BSTR bstrConfig, BSTR bstrAppPath) {
    CONFPORTER_TRACE("CConfPorterImpl::LoadFromFile");
    try {
        HRXEx hr;
        CConfigTree tree(CheckedAppPath("CConfPorterImpl::LoadFromFile", bstrAppPath));
        // The outcome is kept in step, not in hr, because hr would raise at once and the tree's
        // own error text would be missing from the refusal. WriteToRegistry is reached only when
        // the two steps before it succeeded.
        HRESULT step = tree.LoadFromXmlString(bstrConfig);
        if (SUCCEEDED(step))
            step = tree.ApplyMachineValues();
        if (SUCCEEDED(step))
            step = tree.WriteToRegistry();
        if (FAILED(step))
            Refuse("CConfPorterImpl::LoadFromFile",
                   L"The configuration was not imported: " + tree.ErrorText(), step);
        // ConfStore follows the registry through its change notifications, so the new
        // configuration reaches it without a call from here. Should it ever need an
        // explicit reload, this is the place to ask for it.
        return S_OK;
    } catch (const HRXEx& e) {
        return Failed("CConfPorterImpl::LoadFromFile", e);
    }
}

// Adds one Key below Config for each list file, holding a prefixed Name, the path as PropName and
// the content as PropVal. EraseGroupsList reads the same layout back, so both must change
// together.
HRESULT CConfPorterImpl::AppendGroupsList(SAFEARRAY* saListFileNames, BSTR* pbstrConfigFileBuffer) {
    CONFPORTER_TRACE("CConfPorterImpl::AppendGroupsList");
    try {
        HRXEx hr;
        if (!pbstrConfigFileBuffer)
            hr = E_POINTER;
        XMLDOMDocument document; // one per call: calls may overlap
        if (!ParseInto(document, *pbstrConfigFileBuffer))
            hr = E_FAIL;
        XMLDOMNode config;
        // A missing Config element is an error only once there is a file to add; with none, the
        // text is simply written out again.
        document.selectSingleNode(L"Config", &config);
        std::vector<std::wstring> paths = SafeArrayToStrings(saListFileNames);
        for (size_t n = 0; n < paths.size(); ++n) {
            const std::wstring& path = paths[n];
            if (!IsConfiguredListFile(path)) {
                if (!path.empty())
                    CONFPORTER_LOG(2, "Not a list file of a configured group, skipped: " << path);
                continue;
            }
            std::wstring content;
            // A list file that cannot be read is left out, and the export carries on with the
            // others.
            if (!ReadListFile(path, &content))
                continue;
            if (!config)
                hr = E_POINTER;
            XMLDOMNode key, name, propName, propVal;
            hr = document.createElement(L"Key", &key);
            hr = document.createElement(L"Name", &name);
            hr = document.createElement(L"PropName", &propName);
            hr = document.createElement(L"PropVal", &propVal);
            // The number is the position in the caller's array, not a count of added files: if the
            // second of three is skipped, the suffixes are 0 and 2. The import looks for the
            // prefix alone, so gaps do no harm.
            hr = name.put_text(GROUP_INFO_FILE_PREFIX + std::to_wstring(n));
            hr = propName.put_text(path);
            hr = propVal.put_text(content);
            // EraseGroupsList accepts only keys with three child nodes, so it relies on parsing to
            // drop this whitespace. The order Name, PropName, PropVal is fixed as well, because it
            // reads them by position.
            hr = AddWhiteSpaceToNode(document, L"\n\t", key);
            hr = AppendChildToParent(name, key);
            hr = AppendChildToParent(propName, key);
            hr = AppendChildToParent(propVal, key);
            hr = AddWhiteSpaceToNode(document, L"\n\t", config);
            hr = AppendChildToParent(key, config);
        }
        // The caller's buffer is touched only here, after every step has succeeded, so a failure
        // leaves the text as it was.
        ReplaceText(pbstrConfigFileBuffer, document.xml());
        return S_OK;
    } catch (const HRXEx& e) {
        return Failed("CConfPorterImpl::AppendGroupsList", e);
    }
}

// Works in three passes: write the list files and note their keys, remove those keys, then correct
// the groups that name a file under its old path. Files already written stay on disk if a later
// step fails.
HRESULT CConfPorterImpl::EraseGroupsList(BSTR* pbstrConfigFileBuffer) {
    CONFPORTER_TRACE("CConfPorterImpl::EraseGroupsList");
    try {
        HRXEx hr;
        if (!pbstrConfigFileBuffer)
            hr = E_POINTER;
        XMLDOMDocument document;
        if (!ParseInto(document, *pbstrConfigFileBuffer))
            hr = E_FAIL;
        XMLDOMNode config;
        document.selectSingleNode(L"Config", &config);
        if (!config)
            hr = E_POINTER;
        std::vector<XMLDOMNode> keys = config.childNodes();
        // A Config element without children is treated as a failure, so an empty configuration
        // does not get as far as the import.
        if (keys.empty())
            hr = E_FAIL;

        const std::wstring folder = ListFolder();
        std::vector<XMLDOMNode> marked;
        std::vector<std::pair<std::wstring, std::wstring>> moved;   // path in the text -> path written
        std::vector<std::pair<std::wstring, std::wstring>> claimed; // target -> source, normalised
        for (const XMLDOMNode& key : keys) {
            std::vector<XMLDOMNode> items = key.childNodes();
            // Ordinary keys are told apart by shape and name: exactly three children, the first
            // being a Name that contains the prefix.
            if (items.size() != 3)
                continue;
            if (items[0].nodeName() != L"Name" ||
                items[0].text().find(GROUP_INFO_FILE_PREFIX) == std::wstring::npos)
                continue;
            // Marked before the path is checked, so an entry with a refused or empty path still
            // leaves the text and does not reach the registry as a setting.
            marked.push_back(key);
            if (items[1].nodeName() != L"PropName")
                continue;
            std::wstring path = items[1].text();
            if (path.empty())
                continue;
            // The folder in the text belongs to the exporting machine and is dropped; just the
            // last part of the path is used.
            std::wstring fileName = FileNamePart(path);
            if (!IsPlainFileName(fileName)) {
                CONFPORTER_LOG(3, "CConfPorterImpl::EraseGroupsList: refused list file path " << path);
                continue;
            }
            // Only this machine's list folder receives list files. Two files of one
            // name from different folders must not end up as one.
            const std::wstring separator = folder.find(L'\\') != std::wstring::npos ? L"\\" : L"/";
            std::wstring target = folder + separator + fileName;
            // If "C:\One\a.txt" comes first and "C:\Two\a.txt" second, the second finds its target
            // claimed and becomes "a_2.txt"; a third would become "a_3.txt".
            for (int n = 2; TargetTaken(claimed, target, path); ++n) {
                // The number goes before the last dot, so "a.b.txt" gives "a.b_2.txt". A name
                // whose only dot comes first counts as having no extension: ".list" gives
                // ".list_2".
                size_t dot = fileName.rfind(L'.');
                std::wstring stem =
                    dot == std::wstring::npos || dot == 0 ? fileName : fileName.substr(0, dot);
                std::wstring extension = dot == std::wstring::npos || dot == 0 ? L"" : fileName.substr(dot);
                target = folder + separator + stem + L"_" + std::to_wstring(n) + extension;
            }
            // Claimed before the file is created, so the chosen names depend on the text alone and
            // not on what is already on disk.
            claimed.emplace_back(Normalized(target), Normalized(path));
            if (Normalized(target) != Normalized(path)) {
                CONFPORTER_LOG(2, "List file " << path << " goes to " << target);
                // Noted even if the target turns out to exist, so the groups then point at the
                // file already there.
                moved.emplace_back(path, target);
            }
            // The result is not looked at, since an existing folder also gives an error code. If
            // the folder is really missing, creating the file fails and the entry is skipped.
            SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
            HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE)
                continue; // an existing file is never overwritten
            std::wstring text = items[2].nodeName() == L"PropVal" ? items[2].text() : std::wstring();
            // An empty text leaves a file of zero bytes, without even a byte order mark.
            if (!text.empty()) {
                std::wstring content(1, static_cast<wchar_t>(0xFEFF));
                // XML parsing reduces line ends to a bare LF, so each gets its CR back. With the
                // mark in front and the closing line end, "a", LF, "b" becomes 7 characters, or 14
                // bytes.
                for (wchar_t c : text) {
                    if (c == L'\n')
                        content.push_back(L'\r');
                    content.push_back(c);
                }
                content += L"\r\n";
                std::string bytes = platform::ToUtf16LE(content);
                DWORD written = 0;
                WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            }
            CloseHandle(file);
        }
        // Removal waits until all entries are handled, and works from the nodes collected above.
        for (const XMLDOMNode& key : marked)
            hr = config.removeChild(key);

        // Groups of the text that named a moved file now name it where it was written.
        if (!moved.empty()) {
            // The children are read again here, so the keys just removed are not visited.
            for (const XMLDOMNode& key : config.childNodes()) {
                std::vector<XMLDOMNode> items = key.childNodes();
                // Looks at neighbouring pairs, a PropName "List" directly followed by its PropVal.
                // Writing the bound as i + 1 keeps it correct for a key without children, where
                // size() - 1 would wrap around.
                for (size_t i = 0; i + 1 < items.size(); ++i) {
                    if (items[i].nodeName() != L"PropName" || items[i].text() != L"List" ||
                        items[i + 1].nodeName() != L"PropVal")
                        continue;
                    // The value is taken once, before any replacement, so a path that was just
                    // rewritten is not matched against another moved file.
                    std::wstring value = Normalized(items[i + 1].text());
                    for (const auto& m : moved)
                        if (value == Normalized(m.first))
                            hr = items[i + 1].put_text(m.second);
                }
            }
        }
        ReplaceText(pbstrConfigFileBuffer, document.xml());
        return S_OK;
    } catch (const HRXEx& e) {
        return Failed("CConfPorterImpl::EraseGroupsList", e);
    }
}
