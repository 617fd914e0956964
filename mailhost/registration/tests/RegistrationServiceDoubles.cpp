// The statistics store and mail notifier doubles of RegistrationServiceDoubles.so
// (see the header for what they record and where).
#include "RegistrationServiceDoubles.h"

#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "sharedtypes/SharedTypes.h"

#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// {54A925DE-CB70-41F4-8495-6E8CE832C4D3}
STRATA_DEFINE_GUID(CLSID_RegistrationStatsDouble, 0x54A925DE, 0xCB70, 0x41F4, 0x84, 0x95, 0x6E, 0x8C, 0xE8,
                   0x32, 0xC4, 0xD3);
// {F1F60EAC-22B9-4AF4-A530-F0F2EA727BA4}
STRATA_DEFINE_GUID(CLSID_RegistrationNotifierDouble, 0xF1F60EAC, 0x22B9, 0x4AF4, 0xA5, 0x30, 0xF0, 0xF2, 0xEA,
                   0x72, 0x7B, 0xA4);

namespace {

// The statistics store's interface: callers reach it by name through its dispatch part.
const IID kIStatsStore = {0x586D5BD3, 0xB4AB, 0x413B, {0x95, 0xFA, 0x11, 0x63, 0x8F, 0x06, 0x4B, 0xEC}};

// The dispatch ids that GetIDsOfNames hands out and Invoke switches on. They run 1, 2, 3, so 0,
// which automation keeps for the default member, is not given out.
enum { kIncrementParam = 1, kAddIncident, kStoreToQuarantine };

// Held by Append for the whole open, write and close, so threads of this process write their lines
// one after another, whichever double they call.
std::mutex g_write;

// Makes a text fit between two tabs on one line. Escaping byte by byte cannot split a character,
// because the bytes of a multibyte UTF-8 character all lie above 0x7F. The backslash is escaped as
// well, so that a backslash followed by the letter n in the input does not read back as a line
// break.
std::string Field(const std::wstring& text) {
    std::string out;
    for (char c : platform::ToUtf8(text)) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::wstring Text(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// A BSTR is taken with its full length and needs no conversion. Other types are converted to text.
// One that cannot be converted is written as its type number, for example <vt 8204> for an array
// of VARIANTs, so the column still appears in the AddIncident line.
std::wstring ValueText(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return Text(value.bstrVal);
    CComVariant copy;
    if (FAILED(VariantChangeType(&copy, &value, 0, VT_BSTR)))
        return L"<vt " + std::to_wstring(value.vt) + L">";
    return Text(copy.bstrVal);
}

std::string RecordPath(const char* name) {
    return platform::EnsureMachineFolder(regservice::kFolder) + "/" + name;
}

// Only the marker's existence counts; its content is not read. Any failure of stat means that the
// double records.
bool Quiet() {
    struct stat s;
    return ::stat((platform::MachinePath(regservice::kFolder) + "/" + regservice::kQuietMarker).c_str(),
                  &s) == 0;
}

// One whole line per call, so that readers in other processes never see half of one.
HRESULT Append(const char* file, const std::string& line) {
    std::lock_guard<std::mutex> guard(g_write);
    // The file is opened for each call, so a log removed between two calls is created again.
    // O_APPEND puts the line at the current end even when another process has appended since.
    int fd = ::open(RecordPath(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return E_FAIL;
    std::string data = line + "\n";
    ssize_t written = ::write(fd, data.data(), data.size());
    ::close(fd);
    // A short write counts as a failure too, and the caller of the double gets E_FAIL as the
    // result of its own call.
    return written == ssize_t(data.size()) ? S_OK : E_FAIL;
}

// A VARIANT argument that is BSTR, or the BSTR it refers to.
bool AsText(const VARIANT& v, std::wstring& out) {
    if (v.vt == VT_BSTR) {
        out = Text(v.bstrVal);
        return true;
    }
    // A null reference falls through to false, which the callers turn into a type mismatch; out
    // then keeps its old value.
    if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal) {
        out = Text(*v.pbstrVal);
        return true;
    }
    return false;
}

} // namespace

// A late-bound object: a request for the store's own interface id gets the IDispatch pointer, so
// callers go through GetIDsOfNames and then Invoke.
class CRegistrationStatsDouble : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CRegistrationStatsDouble, &CLSID_RegistrationStatsDouble>,
                                 public IDispatch {
public:
    DECLARE_REGISTRY_CLASS(L"Registration statistics store double", L"RegistrationDoubles.Stats.1",
                           L"RegistrationDoubles.Stats", L"Free", nullptr, false)
    BEGIN_COM_MAP(CRegistrationStatsDouble)
    COM_INTERFACE_ENTRY_IID(kIStatsStore, IDispatch)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // The marker is looked up once per object. Adding or removing it later has no effect on an
        // object that already exists, and since m_quiet does not change after this, Invoke reads
        // it without a lock.
        m_quiet = Quiet();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        // Exactly one name per call is resolved; a request that also names arguments is refused.
        if (!names || !ids || count != 1)
            return E_INVALIDARG;
        // A null name becomes an empty string, which matches none of the methods and ends in
        // DISP_E_UNKNOWNNAME. The comparison is case sensitive.
        std::wstring name = names[0] ? names[0] : L"";
        if (name == L"IncrementParam")
            ids[0] = kIncrementParam;
        else if (name == L"AddIncident")
            ids[0] = kAddIncident;
        else if (name == L"StoreToQuarantine")
            ids[0] = kStoreToQuarantine;
        else
            return DISP_E_UNKNOWNNAME;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        if (!params)
            return E_POINTER;
        // For IncrementParam(profile, name, value) the profile is args[2], the name args[1] and
        // the value args[0]. Each case checks cArgs before it indexes the array.
        VARIANT* args = params->rgvarg; // in reverse order
        std::wstring profile, name;
        switch (id) {
        case kIncrementParam: {
            if (params->cArgs != 3)
                return DISP_E_BADPARAMCOUNT;
            CComVariant value;
            if (!AsText(args[2], profile) || !AsText(args[1], name) ||
                FAILED(VariantChangeType(&value, &args[0], 0, VT_I4)))
                return DISP_E_TYPEMISMATCH;
            // The quiet check comes after the argument checks, here and in the other cases, so a
            // malformed call fails in the benchmark as it does in the tests.
            if (m_quiet)
                return S_OK;
            return Append(regservice::kStatsLog, "IncrementParam\t" + Field(profile) + "\t" + Field(name) +
                                                     "\t" + std::to_string(value.lVal));
        }
        case kAddIncident: {
            if (params->cArgs != 2)
                return DISP_E_BADPARAMCOUNT;
            if (!AsText(args[1], profile))
                return DISP_E_TYPEMISMATCH;
            PropertyMap record;
            try {
                // An array that cannot be unpacked is reported by an exception. It is turned into
                // its HRESULT here, because a COM caller expects a return code.
                ServiceUtils::SafeArray2Map(args[0], record);
            } catch (const HRXEx& e) {
                return e.GetHr();
            }
            if (m_quiet)
                return S_OK;
            std::string line = "AddIncident\t" + Field(profile) + "\t";
            for (const auto& [column, value] : record)
                line += Field(column) + "=" + Field(ValueText(value)) + ";";
            return Append(regservice::kStatsLog, line);
        }
        case kStoreToQuarantine: {
            if (params->cArgs != 4)
                return DISP_E_BADPARAMCOUNT;
            // The body has to be a plain BSTR, not a reference to one. The last argument, args[0],
            // must be present but is not read.
            if (!AsText(args[3], profile) || !AsText(args[2], name) || args[1].vt != VT_BSTR)
                return DISP_E_TYPEMISMATCH;
            if (m_quiet)
                return S_OK;
            // The length is taken in bytes, not characters, since a BSTR can carry binary data
            // whose size is no whole number of characters.
            UINT bytes = args[1].bstrVal ? SysStringByteLen(args[1].bstrVal) : 0;
            return Append(regservice::kStatsLog, "StoreToQuarantine\t" + Field(profile) + "\t" + Field(name) +
                                                     "\t" + std::to_string(bytes));
        }
        default:
            return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    bool m_quiet = false;
};
OBJECT_ENTRY_AUTO(CLSID_RegistrationStatsDouble, CRegistrationStatsDouble)

class CRegistrationNotifierDouble
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CRegistrationNotifierDouble, &CLSID_RegistrationNotifierDouble>,
      public IDispatchImpl<IMailNotifier> {
public:
    DECLARE_REGISTRY_CLASS(L"Registration mail notifier double", L"RegistrationDoubles.Notifier.1",
                           L"RegistrationDoubles.Notifier", L"Free", nullptr, false)
    BEGIN_COM_MAP(CRegistrationNotifierDouble)
    COM_INTERFACE_ENTRY(IMailNotifier)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        m_quiet = Quiet();
        return S_OK;
    }

    // Null arguments become empty fields, so a written line has three fields whatever the caller
    // passes.
    HRESULT STDMETHODCALLTYPE SendSimpleMessage(BSTR to, BSTR subject, BSTR body) override {
        if (m_quiet)
            return S_OK;
        return Append(regservice::kNotifierLog,
                      Field(Text(to)) + "\t" + Field(Text(subject)) + "\t" + Field(Text(body)));
    }
    // Mails with attachments are refused, with or without the marker.
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR, BSTR, BSTR, SAFEARRAY*) override {
        return E_NOTIMPL;
    }

private:
    bool m_quiet = false;
};
OBJECT_ENTRY_AUTO(CLSID_RegistrationNotifierDouble, CRegistrationNotifierDouble)

class CRegistrationServiceDoublesModule : public CAtlDllModuleT<CRegistrationServiceDoublesModule> {};
STRATA_DLL_MODULE(CRegistrationServiceDoublesModule, _AtlModule)
