// ScanPipelineDoubles.so: the engine proxy, the infection registrator, the directory
// lookup and the attachment filter as the scan pipeline of a running MailHost sees
// them, steered by a configuration file and recording every call (see the header).
#include "mailhost/scan/tests/ScanPipelineDoubles.h"

#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"

#include "attachrules/AttachRules.h"
#include "directorylink/DirectoryLink.h"
#include "mailhost/KRXExchService.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "sharedtypes/SharedTypes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

// {A0AD4587-60AE-426B-9B34-F33075CCCA4C}
STRATA_DEFINE_GUID(CLSID_PipelineEngineDouble, 0xA0AD4587, 0x60AE, 0x426B, 0x9B, 0x34, 0xF3, 0x30, 0x75, 0xCC,
                   0xCA, 0x4C);
// {4A55F93E-736B-43F2-A346-2F071050979C}
STRATA_DEFINE_GUID(CLSID_PipelineRegistratorDouble, 0x4A55F93E, 0x736B, 0x43F2, 0xA3, 0x46, 0x2F, 0x07, 0x10,
                   0x50, 0x97, 0x9C);
// {7234AE1D-19F0-4E6C-9421-514A72313ABA}
STRATA_DEFINE_GUID(CLSID_PipelineDirectoryDouble, 0x7234AE1D, 0x19F0, 0x4E6C, 0x94, 0x21, 0x51, 0x4A, 0x72,
                   0x31, 0x3A, 0xBA);
// {999C1F80-4C1D-43A3-8796-22A545DF6E61}
STRATA_DEFINE_GUID(CLSID_PipelineFilterDouble, 0x999C1F80, 0x4C1D, 0x43A3, 0x87, 0x96, 0x22, 0xA5, 0x45, 0xDF,
                   0x6E, 0x61);

namespace {

using Config = std::map<std::string, std::string>;

// Serializes writers within this module. It is taken last, also by code already holding another
// lock, so nothing that runs under it may wait for a scan.
std::mutex g_recordLock;

// Turns a BSTR into UTF-8 for record lines and configuration keys. Null and empty give the same
// text, so the record cannot tell them apart.
std::string U8(BSTR text) {
    return text ? platform::ToUtf8(std::wstring(text, SysStringLen(text))) : std::string();
}

// Values may carry \r, \n, \t and \\ escapes, since a line ends a value.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end of the text is kept as it is, since there is no character
        // after it to read.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Stepping past the escaped character keeps it from being read again: two backslashes and
        // an n become one backslash and an n, not a line feed. An unknown escape gives the
        // character itself.
        char c = text[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Called anew by each double's methods, so a test can rewrite the file and have the next call
// follow it without restarting the service. A missing file gives an empty map, and with it the
// default answers.
Config ReadConfig() {
    Config config;
    // Binary mode keeps line ends as written, so a file saved with CR LF would carry the CR into
    // each value.
    std::ifstream file(platform::MachinePath(scandoubles::kConfigFile), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        // Only the first tab separates, so a value may contain raw tabs but a key cannot. Lines
        // without a tab are skipped, and a repeated key keeps its last value. Keys are not
        // unescaped.
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            config[line.substr(0, tab)] = Unescape(line.substr(tab + 1));
    }
    return config;
}

// The pointer leads into config, so it is valid only while that map lives; callers keep the map in
// a local for the whole call. Null means the key is absent, while a key with an empty value is
// found.
const std::string* Find(const Config& config, const std::string& key) {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &it->second;
}

std::string Value(const Config& config, const std::string& key, const std::string& fallback) {
    const std::string* v = Find(config, key);
    return v ? *v : fallback;
}

// Appends one line to the record. Failure is silent: if the file cannot be opened, the line is
// dropped and the double still answers.
void Record(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_recordLock);
    platform::EnsureMachineFolder(scandoubles::kFolder);
    // Opened and closed per line with O_CREAT, so a test may delete the record between steps and
    // the next call starts a new one. O_APPEND puts each write at the current end.
    int fd =
        ::open(platform::MachinePath(scandoubles::kRecordFile).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    // The newline is joined on first so that text and line end go out in a single write.
    std::string text = line + "\n";
    ssize_t written = ::write(fd, text.data(), text.size());
    (void)written;
    ::close(fd);
}

std::string Hex(const char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // The casts matter where char is signed: a byte such as 0xA7 would be negative and index
        // before the table. Here it gives 10 and 7, which is "a7".
        out += digits[(unsigned char)bytes[i] >> 4];
        out += digits[(unsigned char)bytes[i] & 15];
    }
    return out;
}

// Keeps any text on one record line and marks where it ends. The result uses the escapes that
// Unescape understands, so a recorded value without its outer quotes can go back into the
// configuration.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

std::string VariantText(const std::wstring& name, const VARIANT& value) {
    // The numeric variant type goes first, so a test sees the type as well as the value: a LONG 4
    // is "3:4" and the string abc is 8:"abc".
    std::string out = std::to_string(unsigned(value.vt)) + ":";
    if (value.vt == VT_BSTR) {
        // Here the BSTR is a byte container, not text. Hex with the byte length keeps an odd last
        // byte and bytes that are not valid characters, which a UTF-8 conversion would lose.
        if (name == L"FileBody")
            return out + "hex:" +
                   Hex(reinterpret_cast<const char*>(value.bstrVal),
                       value.bstrVal ? SysStringByteLen(value.bstrVal) : 0);
        return out + Quote(U8(value.bstrVal));
    }
    CComVariant copy;
    // Numbers and the like are written unquoted. A type with no string form becomes "?", leaving
    // the type number as the only clue.
    if (SUCCEEDED(VariantChangeType(&copy, &value, 0, VT_BSTR)))
        return out + U8(copy.bstrVal);
    return out + "?";
}

std::string MapText(const PropertyMap& map) {
    std::string out = "{";
    // The size is 1 while only the opening brace is there, so the separator is left out before the
    // first entry.
    for (const auto& e : map)
        out +=
            (out.size() > 1 ? ", " : "") + platform::ToUtf8(e.first) + " = " + VariantText(e.first, e.second);
    return out + "}";
}

// False when the array holds no property map.
bool ReadMap(SAFEARRAY* array, PropertyMap* map) {
    // The conversion throws on an array of the wrong shape. Catching it here keeps exceptions from
    // crossing the COM boundary and lets each caller choose between a marker text and an error
    // code.
    try {
        ServiceUtils::SafeArrayPtr2Map(array, *map);
    } catch (...) {
        return false;
    }
    return true;
}

// The text of a property that holds one, else null.
BSTR TextProperty(const PropertyMap& map, const wchar_t* name) {
    // The returned BSTR still belongs to the map: do not free it, and do not use it after the map
    // is gone.
    auto it = map.find(name);
    return it != map.end() && it->second.vt == VT_BSTR ? it->second.bstrVal : nullptr;
}

// Keeps three cases apart in the record: no array, an array of another shape, and an empty map,
// which prints as "{}".
std::string ArrayText(SAFEARRAY* array) {
    if (!array)
        return "(null)";
    PropertyMap map;
    if (!ReadMap(array, &map))
        return "(not a property array)";
    return MapText(map);
}

std::string VirusArrayText(SAFEARRAY* array) {
    if (!array)
        return "(null)";
    // A multimap, so the same virus name can appear several times, each with its own properties.
    VirusMap map;
    try {
        ServiceUtils::SafeArray2MultiMap(array, map);
    } catch (...) {
        return "(not a virus list)";
    }
    std::string out = "{";
    for (const auto& e : map)
        out += (out.size() > 1 ? ", " : "") + platform::ToUtf8(e.first) + " = " + MapText(e.second);
    return out + "}";
}

HRESULT ParseHr(const std::string& text) {
    // Base 16, with or without 0x. The unsigned parse takes codes with the top bit set, and the
    // cast turns 80004005 into the negative E_FAIL. The text must begin with a hex number, since
    // stoul throws otherwise.
    return HRESULT(std::stoul(text, nullptr, 16));
}

std::wstring W(const std::string& text) {
    return platform::FromUtf8(text);
}

// Stat's size, then one Read from wherever the stream stands (as the real proxy reads).
std::string ReadFromCurrent(IStream* stream) {
    STATSTG stat{};
    // A null stream or a failed Stat is reported as no bytes, so in the record it looks like an
    // empty body.
    if (!stream || FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return std::string();
    std::string bytes(size_t(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    // An empty stream skips the Read, leaving read at 0. Otherwise the stream is left after the
    // bytes taken, so a second scan of it sees nothing unless the caller rewinds.
    if (!bytes.empty())
        stream->Read(bytes.data(), ULONG(bytes.size()), &read);
    bytes.resize(read);
    return bytes;
}

// Waits until path exists; bounded, so a test that died cannot keep the service's
// thread forever.
void WaitForFile(const std::string& path) {
    // 6000 polls of 20 ms make about two minutes. Running out of polls is not reported: the caller
    // goes on as if the file had appeared. The path is used as given, without MachinePath.
    for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; ++i)
        usleep(20000);
}

} // namespace

// Scans that meet in the engine: each waits until n are in at once, or gives up.
static void Together(const std::string& name, int n) {
    // Static state shared by every engine object and file name in the process, so scans of
    // different files count towards the same meeting.
    static std::mutex lock;
    static std::condition_variable changed;
    static int inside = 0, most = 0;
    std::unique_lock<std::mutex> guard(lock);
    // most is the peak since the room was last empty. The wait tests it rather than inside because
    // the first scan to leave lowers inside: with n = 2, the second arrival passes at once and
    // leaves 1, and the first, waking later, would otherwise wait on.
    most = std::max(most, ++inside);
    changed.notify_all();
    // The wait releases the lock, which is what lets others enter. After 30 seconds it goes on
    // anyway, and the line below then shows the shortfall, such as in=1 of=2.
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return most >= n; });
    Record("engine.together file=" + Quote(name) + " in=" + std::to_string(most) +
           " of=" + std::to_string(n));
    // The last one out resets the peak, so the next group has to gather afresh.
    if (--inside == 0)
        most = 0;
}

// Engine proxy steered by the configuration. It has no fields of its own: every method works from
// a freshly read Config and locals, so parallel calls and several instances need no lock beyond
// those in Record and Together.
class CPipelineEngineDouble : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CPipelineEngineDouble, &CLSID_PipelineEngineDouble>,
                              public IDispatchImpl<IKRXScanEngineProxy> {
public:
    DECLARE_REGISTRY_CLASS(L"Scan pipeline engine proxy double", L"ScanPipelineDoubles.Engine.1",
                           L"ScanPipelineDoubles.Engine", L"Free", nullptr, false)
    BEGIN_COM_MAP(CPipelineEngineDouble)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // The buffer roads and the reload are not the pipeline's.
    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR, BSTR, SAFEARRAY*, BSTR*, RegistrationType*,
                                                   SAFEARRAY**, BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR, SAFEARRAY*, RegistrationType*, LONG*, BSTR*,
                                                LONG) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR) override { return E_NOTIMPL; }

    // Runs while the object is being created, so with "hold.create" set the client's creation call
    // itself blocks until the named file exists. The two records let a test see that the wait
    // began and ended.
    HRESULT FinalConstruct() {
        Config config = ReadConfig();
        if (const std::string* hold = Find(config, "hold.create")) {
            Record("engine.create held");
            WaitForFile(*hold);
            Record("engine.created");
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream* stream, BSTR fileName, BSTR profile,
                                                   RegistrationType* rt, SAFEARRAY** viruses,
                                                   BSTR* text) override {
        // Checked before anything is recorded, so a call with a null output leaves no trace in the
        // record.
        if (!rt || !viruses || !text)
            return E_POINTER;
        Config config = ReadConfig();
        std::string name = U8(fileName);
        // The hold comes before the stream is read, and its record goes out before the wait. A
        // test can therefore see that the scan has arrived, change things, and then create the
        // file to let it go on.
        if (const std::string* hold = Find(config, "hold." + name)) {
            Record("engine.hold file=" + Quote(name));
            WaitForFile(*hold);
        }
        if (const std::string* together = Find(config, "together." + name))
            Together(name, std::stoi(*together));
        std::string bytes = ReadFromCurrent(stream);
        Record("engine.virus file=" + Quote(name) + " profile=" + Quote(U8(profile)) +
               " read=" + Hex(bytes.data(), bytes.size()));
        // Placed after the record so that each retry shows up as its own line. The failure repeats
        // for this name until the configuration changes, and the outputs stay unset.
        if (const std::string* fail = Find(config, "virus.fail." + name))
            return ParseHr(*fail);
        // A verdict for the file name beats any verdict for the content.
        const std::string* verdict = Find(config, "virus.name." + name);
        // Keys are visited in sorted order and the first match wins. Iterating by reference is
        // needed, because verdict keeps a pointer to the entry after the loop.
        for (const auto& e : config) {
            if (verdict)
                break;
            const std::string prefix = "virus.content.";
            // The rest of the key is the text searched for anywhere in the body:
            // "virus.content.ABC" matches "xxABCyy". With nothing after the prefix, every body
            // matches, an empty one too.
            if (e.first.compare(0, prefix.size(), prefix) == 0 &&
                bytes.find(e.first.substr(prefix.size())) != std::string::npos)
                verdict = &e.second;
        }
        *rt = rtClean;
        if (verdict) {
            // The value is a decimal result, optionally followed by a semicolon and a virus name.
            // "2;Test" splits at 1 into 2 and "Test". A plain "2" has no semicolon, so substr
            // takes all of it and no virus list is returned.
            size_t semi = verdict->find(';');
            *rt = RegistrationType(std::stol(verdict->substr(0, semi)));
            if (semi != std::string::npos) {
                std::wstring virus = W(verdict->substr(semi + 1));
                VirusMap list;
                // The name is both the key and the InfectionName property, since readers of the
                // list may use either.
                list.insert({virus, PropertyMap{{L"InfectionName", CComVariant(virus.c_str())}}});
                CVariantArray out;
                ServiceUtils::MultiMap2SafeArray(list, out);
                // The caller gets its own array, separate from the local wrapper's, and has to
                // destroy it.
                SafeArrayCopy(out.GetArray(), viruses);
            }
        }
        *text = SysAllocString(L"engine double");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream* stream, BSTR profile, BSTR sender, LONG,
                                                RegistrationType* rt, LONG* score, BSTR* text) override {
        if (!rt || !score || !text)
            return E_POINTER;
        Config config = ReadConfig();
        std::string bytes = ReadFromCurrent(stream);
        // Only the byte count is recorded, unlike the virus scan, which writes the content.
        Record("engine.spam profile=" + Quote(U8(profile)) + " sender=" + Quote(U8(sender)) +
               " read=" + std::to_string(bytes.size()));
        *rt = RegistrationType(std::stol(Value(config, "spam.rt", "4")));
        *score = std::stol(Value(config, "spam.score", "0"));
        // Without the key the caller gets a null text; a key with an empty value gives an empty
        // but non-null one.
        const std::string* details = Find(config, "spam.text");
        *text = details ? SysAllocString(W(*details).c_str()) : nullptr;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR* av, BSTR* as) override {
        if (!av || !as)
            return E_POINTER;
        Config config = ReadConfig();
        // One line per call, so a test can count how often the versions are asked for.
        Record("engine.version");
        *av = SysAllocString(W(Value(config, "version.av", scandoubles::kDefaultAvVersion)).c_str());
        *as = SysAllocString(W(Value(config, "version.as", scandoubles::kDefaultAsVersion)).c_str());
        return S_OK;
    }
};
OBJECT_ENTRY_AUTO(CLSID_PipelineEngineDouble, CPipelineEngineDouble)

class CPipelineRegistratorDouble
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CPipelineRegistratorDouble, &CLSID_PipelineRegistratorDouble>,
      public IDispatchImpl<IInfectionRegistrator> {
public:
    DECLARE_REGISTRY_CLASS(L"Scan pipeline registrator double", L"ScanPipelineDoubles.Registrator.1",
                           L"ScanPipelineDoubles.Registrator", L"Free", nullptr, false)
    BEGIN_COM_MAP(CPipelineRegistratorDouble)
    COM_INTERFACE_ENTRY(IInfectionRegistrator)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE RegisterInfection(RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
                                                SAFEARRAY* props, SAFEARRAY** updated) override {
        Config config = ReadConfig();
        // Recorded before the arrays are checked, so a malformed one still leaves a line with its
        // marker text, even though the call then fails.
        Record("register rt=" + std::to_string(long(rt)) + " viruses=" + VirusArrayText(viruses) +
               " infected=" + ArrayText(infected) + " props=" + ArrayText(props));
        PropertyMap infectedMap, message;
        // A null array is accepted and leaves its map empty; only a non-null array that cannot be
        // read is an error.
        if ((infected && !ReadMap(infected, &infectedMap)) || (props && !ReadMap(props, &message)))
            return E_INVALIDARG;
        // With no infected array or no FileName the name is empty, and the keys looked up are just
        // "register.fail." and "updated.".
        std::string file = U8(TextProperty(infectedMap, L"FileName"));
        if (const std::string* fail = Find(config, "register.fail." + file))
            return ParseHr(*fail);
        // Comes after the failure check, so a caller that wants no updated properties still gets
        // configured failures.
        if (!updated)
            return S_OK;
        PropertyMap answer;
        // A bit test, so it holds when other bits are set along with rtSpam. Spam takes
        // precedence: "updated." keys are not consulted then.
        if (rt & rtSpam) {
            std::wstring subject;
            if (BSTR text = TextProperty(message, L"PR_SUBJECT"))
                subject = text;
            // A configured subject replaces the whole text. Otherwise the mark is appended, so
            // "Hello" becomes "Hello [SPAM]" and a message without a subject gets " [SPAM]".
            const std::string* configured = Find(config, "spam.subject");
            answer[L"PR_SUBJECT"] = CComVariant((configured ? W(*configured) : subject + L" [SPAM]").c_str());
            answer[L"SpamAction"] = CComVariant(LONG(std::stol(Value(config, "spam.action", "4"))));
        } else if (const std::string* replaced = Find(config, "updated." + file)) {
            answer[L"PR_ATTACH_FILENAME"] = CComVariant(W(*replaced).c_str());
        }
        // With no changes *updated stays as the caller set it, so the caller has to null it before
        // the call.
        if (!answer.empty()) {
            CVariantArray out;
            ServiceUtils::Map2SafeArray(answer, out);
            return SafeArrayCopy(out.GetArray(), updated);
        }
        return S_OK;
    }
};
OBJECT_ENTRY_AUTO(CLSID_PipelineRegistratorDouble, CPipelineRegistratorDouble)

class CPipelineDirectoryDouble : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CPipelineDirectoryDouble, &CLSID_PipelineDirectoryDouble>,
                                 public IDispatchImpl<IDirectoryLink> {
public:
    DECLARE_REGISTRY_CLASS(L"Scan pipeline directory double", L"ScanPipelineDoubles.Directory.1",
                           L"ScanPipelineDoubles.Directory", L"Free", nullptr, false)
    BEGIN_COM_MAP(CPipelineDirectoryDouble)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR, BSTR, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR*) override { return E_NOTIMPL; }

    // Both lookups share Answer and differ in key prefix and record text, so the same name can be
    // configured differently for each. An unknown name is S_OK here too.
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR ledn, BSTR* email) override {
        return Answer("ledn.", "directory.ledn ", ledn, email);
    }
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR value, BSTR, BSTR* result) override {
        return Answer("name.", "directory.name ", value, result);
    }

private:
    // Nothing found is a null text, as the real lookup answers.
    HRESULT Answer(const std::string& prefix, const std::string& record, BSTR key, BSTR* out) {
        if (!out)
            return E_POINTER;
        Config config = ReadConfig();
        // Recorded before the lookup, so names with no configured mail can be seen as well.
        Record(record + Quote(U8(key)));
        // The whole key must match exactly. A configured empty mail gives a non-null empty BSTR,
        // which differs from not found.
        const std::string* mail = Find(config, prefix + U8(key));
        *out = mail ? SysAllocString(W(*mail).c_str()) : nullptr;
        return S_OK;
    }
};
OBJECT_ENTRY_AUTO(CLSID_PipelineDirectoryDouble, CPipelineDirectoryDouble)

class CPipelineFilterDouble : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CPipelineFilterDouble, &CLSID_PipelineFilterDouble>,
                              public IDispatchImpl<IFileFilteringObject> {
public:
    DECLARE_REGISTRY_CLASS(L"Scan pipeline attachment filter double", L"ScanPipelineDoubles.Filter.1",
                           L"ScanPipelineDoubles.Filter", L"Free", nullptr, false)
    BEGIN_COM_MAP(CPipelineFilterDouble)
    COM_INTERFACE_ENTRY(IFileFilteringObject)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE IsFilter(BSTR profile, SAFEARRAY* props, BSTR* text, BOOL* res) override {
        if (!text || !res)
            return E_POINTER;
        Config config = ReadConfig();
        PropertyMap map;
        // An unreadable property array is refused before the record is written, so such a call
        // leaves no line; the registrator records first.
        if (!ReadMap(props, &map))
            return E_INVALIDARG;
        // A missing name, or one that is not a string, is recorded as "" and looked up under the
        // bare "filter." key.
        std::string name = U8(TextProperty(map, L"PR_ATTACH_FILENAME"));
        Record("filter.isfilter profile=" + Quote(U8(profile)) + " name=" + Quote(name));
        // The value is the rule text handed back. The key's presence decides, so an empty text
        // still filters; without a rule *text is not written.
        const std::string* rule = Find(config, "filter." + name);
        *res = rule ? 1 : 0;
        if (rule)
            *text = SysAllocString(W(*rule).c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSuspiciousMessage(BSTR profile, SAFEARRAY*, BOOL withAttach,
                                                  BOOL* res) override {
        if (!res)
            return E_POINTER;
        Config config = ReadConfig();
        // Logs the flag as passed, since BOOL is an integer and any nonzero value means true.
        Record("filter.suspicious profile=" + Quote(U8(profile)) +
               " attach=" + std::to_string(int(withAttach)));
        *res = Value(config, "suspicious", "0") == "1" ? 1 : 0;
        return S_OK;
    }
};
OBJECT_ENTRY_AUTO(CLSID_PipelineFilterDouble, CPipelineFilterDouble)

class CScanPipelineDoublesModule : public CAtlDllModuleT<CScanPipelineDoublesModule> {};
// Defines the module object for the library. The OBJECT_ENTRY_AUTO lines above list the classes it
// can create, so a new double needs its own entry or clients cannot create it by CLSID.
STRATA_DLL_MODULE(CScanPipelineDoublesModule, _AtlModule)
