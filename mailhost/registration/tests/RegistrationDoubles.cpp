/*
 * Stands in for the COM components the registration code calls, recording what they are given and
 * failing on request. Constructing a Doubles initialises COM, creates the fakes and plugs static
 * callbacks into the component host and the settings lookup; these find their object through
 * g_current, so only one Doubles may live at a time. Code under test then reaches a fake by
 * component id, or through the settings store, and the test reads the recorded calls afterwards.
 * Destruction unplugs the callbacks first, then releases the fakes and closes COM.
 */
#include "RegistrationDoubles.h"

#include "Common/HRX.h"
#include "platform/com/Com.h"

#include <stdexcept>

STRATA_EXE_MODULE(_AtlModule)

namespace regtest {

const IID IID_FakeStatsStore = {0x586D5BD3, 0xB4AB, 0x413B, {0x95, 0xFA, 0x11, 0x63, 0x8F, 0x06, 0x4B, 0xEC}};

namespace {

Doubles* g_current = nullptr;

// Takes the length from the BSTR, so embedded zeros are kept; a null BSTR is a valid empty string.
std::wstring T(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// CreateInstance hands the object out with a reference count of zero; the AddRef gives the caller
// one reference to release.
template <class C> CComObject<C>* Make() {
    CComObject<C>* object = nullptr;
    CComObject<C>::CreateInstance(&object);
    object->AddRef();
    return object;
}

} // namespace

CComVariant Text(const wchar_t* text) {
    return CComVariant(text);
}
CComVariant Number(LONG value) {
    return CComVariant(value);
}

void FakeSettings::Set(const std::wstring& profile, const std::wstring& name, const CComVariant& value) {
    std::lock_guard<std::mutex> guard(lock);
    values[profile + L"|" + name] = value;
}

HRESULT FakeSettings::GetSetting(BSTR profile, BSTR name, VARIANT* value) {
    std::lock_guard<std::mutex> guard(lock);
    // Recorded before the lookup, so reads of missing settings count too.
    reads.push_back(T(name));
    auto it = values.find(T(profile) + L"|" + T(name));
    if (it == values.end())
        return E_INVALIDARG;
    return VariantCopy(value, &it->second);
}

// Has three answers: an unknown base fails, a known base without subkeys succeeds with a null
// array, and otherwise each element is a pair of subkey name and value array. One subkey Default
// thus gives one element: Default with its values.
HRESULT FakeSettings::LoadSettings(BSTR profile, BSTR base, SAFEARRAY** out) {
    std::lock_guard<std::mutex> guard(lock);
    *out = nullptr;
    auto it = subtrees.find(T(profile) + L"|" + T(base));
    if (it == subtrees.end())
        return E_INVALIDARG;
    if (it->second.empty())
        return S_OK;
    CVariantArray outer;
    outer.CreateArray(VT_VARIANT, ULONG(it->second.size()), 0);
    LONG index = 0;
    for (const auto& subkey : it->second) {
        CVariantArray pair;
        pair.CreateArray(VT_VARIANT, 2, 0);
        pair.PutElement(0, CComVariant(subkey.first.c_str()));
        CVariantArray values;
        ServiceUtils::Map2SafeArray(subkey.second, values);
        pair.PutElement(1, values);
        outer.PutElement(index++, pair);
    }
    return SafeArrayCopy(outer.GetArray(), out);
}

HRESULT FakeSettings::GetString(BSTR app, BSTR name, BSTR* value) {
    std::lock_guard<std::mutex> guard(lock);
    textApps.push_back(T(app));
    if (FAILED(failTexts))
        return failTexts;
    // A text that is not set comes back as an empty string with S_OK, not as a failure.
    auto it = texts.find(T(name));
    *value = SysAllocString(it == texts.end() ? L"" : it->second.c_str());
    return S_OK;
}

HRESULT FakeNotifier::SendSimpleMessage(BSTR to, BSTR subject, BSTR body) {
    // Counted before any failure, so failOnCall = 2 fails the second call and lets the third
    // through.
    ++calls;
    if (throwOther)
        throw std::runtime_error("notifier broke");
    if (failAlways || calls == failOnCall)
        return E_FAIL;
    std::lock_guard<std::mutex> guard(*sinkLock);
    sink->push_back({name, T(to), T(subject), T(body)});
    return S_OK;
}

HRESULT FakeAlerter::Alert(_elType type, LONG category, LONG id, SAFEARRAY* strings) {
    AlertRecord record{type, category, id, {}};
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(strings, 1, &lo);
    SafeArrayGetUBound(strings, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        BSTR s = nullptr;
        SafeArrayGetElement(strings, &i, &s);
        record.strings.push_back(T(s));
        SysFreeString(s);
    }
    std::lock_guard<std::mutex> guard(lock);
    alerts.push_back(record);
    return result;
}

HRESULT FakeStats::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (count != 1)
        return E_INVALIDARG;
    std::wstring name = names[0];
    if (name == L"IncrementParam")
        ids[0] = 1;
    else if (name == L"AddIncident")
        ids[0] = 2;
    else if (name == L"StoreToQuarantine")
        ids[0] = 3;
    else
        return DISP_E_UNKNOWNNAME;
    return S_OK;
}

HRESULT FakeStats::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    std::lock_guard<std::mutex> guard(lock);
    VARIANT* args = params->rgvarg; // reverse order
    if (id == 1 && params->cArgs == 3) {
        // The number of the call is the successes so far plus one. A failed call records nothing,
        // so its retry would get the same number; setting -1 lets that retry pass.
        if (int(increments.size()) + 1 == failIncrementOn) {
            failIncrementOn = -1;
            return E_FAIL;
        }
        increments.push_back({T(args[2].bstrVal), T(args[1].bstrVal), args[0].lVal});
        return S_OK;
    }
    if (id == 2 && params->cArgs == 2) {
        if (int(incidents.size()) + 1 == failIncidentOn) {
            failIncidentOn = -1;
            return E_FAIL;
        }
        PropertyMap record;
        // A failed conversion goes back as its HRESULT, as a COM method reports errors, rather
        // than as an exception.
        try {
            ServiceUtils::SafeArray2Map(args[0], record);
        } catch (const HRXEx& e) {
            return e.GetHr();
        }
        incidents.emplace_back(T(args[1].bstrVal), record);
        return S_OK;
    }
    if (id == 3 && params->cArgs == 4) {
        if (FAILED(quarantineResult))
            return quarantineResult;
        // The body is bytes, not text, so its length is the BSTR's byte length: 13 bytes stay 13.
        // Null gives an empty string.
        BSTR body = args[1].bstrVal;
        quarantined.push_back(
            {T(args[3].bstrVal), T(args[2].bstrVal),
             std::string(reinterpret_cast<const char*>(body), body ? SysStringByteLen(body) : 0),
             T(args[0].bstrVal)});
        return S_OK;
    }
    return DISP_E_BADPARAMCOUNT;
}

HRESULT FakeDirectory::GetEmailByLEDN(BSTR dn, BSTR* mail) {
    auto it = mails.find(T(dn));
    if (it == mails.end())
        return E_FAIL;
    *mail = SysAllocString(it->second.c_str());
    return S_OK;
}

Doubles::Doubles() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    settings = Make<FakeSettings>();
    stats = Make<FakeStats>();
    alerter = Make<FakeAlerter>();
    directory = Make<FakeDirectory>();
    // Each entry takes over the reference from Make; the destructor releases them through this
    // map, and settings, which is not in it, separately.
    components[CID_STATS_STORE] = static_cast<IDispatch*>(stats);
    components[CID_EVENT_LOG_ALERTER] = static_cast<IKRXELAlerter*>(alerter);
    components[CID_DIRECTORY_LINK] = static_cast<IDirectoryLink*>(directory);
    // The subscript creates an empty entry, so LoadSettings reports no notifiers instead of
    // failing on an unknown base.
    settings->subtrees[L"|Notificators"];
    g_current = this;
    ServiceUtils::SetInProcessHost(&Doubles::HostGetInterface, &Doubles::HostReload);
    SettingsHelpers::SetSettingsLookup(&Doubles::SettingsLookup);
}

Doubles::~Doubles() {
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    SettingsHelpers::SetSettingsLookup(nullptr);
    g_current = nullptr;
    for (auto& component : components)
        component.second->Release();
    settings->Release();
    CoUninitialize();
}

CComObject<FakeNotifier>* Doubles::AddNotifier(const std::wstring& valueName,
                                               const std::wstring& componentId) {
    CComObject<FakeNotifier>* notifier = Make<FakeNotifier>();
    notifier->name = valueName;
    notifier->sink = &mails;
    notifier->sinkLock = &mailLock;
    components[componentId] = static_cast<IMailNotifier*>(notifier);
    // Values pile up here because SetNotifierList replaces the list; without them a second
    // notifier would drop the first.
    m_notifierValues[valueName] = CComVariant(componentId.c_str());
    SetNotifierList(m_notifierValues);
    return notifier;
}

void Doubles::SetNotifierList(const PropertyMap& values, const std::wstring& subkey) {
    std::lock_guard<std::mutex> guard(settings->lock);
    auto& tree = settings->subtrees[L"|Notificators"];
    tree.clear();
    tree[subkey] = values;
}

std::vector<Mail> Doubles::Mails() {
    std::lock_guard<std::mutex> guard(mailLock);
    return mails;
}

void Doubles::HostGetInterface(const wchar_t* id, IUnknown** answer) {
    *answer = nullptr;
    ++g_current->lookups[id];
    auto it = g_current->components.find(id);
    if (it == g_current->components.end())
        throw HRXEx(REGDB_E_CLASSNOTREG);
    // The answer is not the component but a stream holding its marshalled reference, which the
    // receiver has to unmarshal to get an interface.
    CComPtr<IStream> stream;
    HRXEx hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, it->second, &stream.p);
    hr = stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(answer));
}

HRESULT Doubles::SettingsLookup(IConfStore** store) {
    *store = static_cast<IConfStore*>(g_current->settings);
    (*store)->AddRef();
    return S_OK;
}

} // namespace regtest
