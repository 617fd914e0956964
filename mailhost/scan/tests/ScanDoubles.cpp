/*
 * Implements in-process COM fakes for the engine, registrator, settings, filter and directory
 * interfaces, plus the constructor that wires one of each into a ScanComponents. A test fills the
 * public fields with answers, runs the code under test, then reads the recorded calls from the
 * same objects. Interface methods here take their object's lock, and those that record do so
 * before choosing an answer, so failing calls are visible too. BSTRs and SAFEARRAYs handed back
 * are fresh copies that the caller must free.
 */
#include "mailhost/scan/tests/ScanDoubles.h"

#include "Common/Helpers/CVariantArray.h"

STRATA_EXE_MODULE(_AtlModule)

namespace scantest {

namespace {
// A null BSTR and an empty one both come out as an empty string. The length comes from the BSTR's
// prefix, so embedded NULs survive.
std::wstring FromBstr(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// Stat's size, then one Read from wherever the stream stands.
std::string ReadFromCurrent(IStream* stream) {
    STATSTG stat{};
    if (!stream || FAILED(stream->Stat(&stat, STATFLAG_NONAME)))
        return std::string();
    // Stat gives the whole size, not what is left, so this is an upper bound: a 10-byte stream
    // standing at 4 allocates 10, reads 6 and is cut to 6. A stream left at its end yields an
    // empty string, which is how a test notices a missing rewind.
    std::string bytes(size_t(stat.cbSize.QuadPart), '\0');
    ULONG read = 0;
    stream->Read(bytes.data(), ULONG(bytes.size()), &read);
    bytes.resize(read);
    return bytes;
}
} // namespace

HRESULT EngineDouble::ScanStreamForViruses(IStream* stream, BSTR fileName, BSTR profile, RegistrationType* rt,
                                           SAFEARRAY** viruses, BSTR* text) {
    std::lock_guard<std::mutex> guard(lock);
    readBytes.push_back(ReadFromCurrent(stream));
    fileNames.push_back(FromBstr(fileName));
    profiles.push_back(FromBstr(profile));
    // With two failures queued, calls one and two return them and call three succeeds. A failing
    // call leaves the output parameters untouched.
    if (!virusFailures.empty()) {
        HRESULT hr = virusFailures.front();
        virusFailures.pop_front();
        return hr;
    }
    *rt = virusRt;
    CVariantArray list;
    // An empty list leaves *viruses as the caller set it, so the caller must have nulled it
    // beforehand.
    if (!virusList.empty()) {
        ServiceUtils::MultiMap2SafeArray(virusList, list);
        SafeArrayCopy(list.GetArray(), viruses);
    }
    *text = SysAllocString(L"engine text");
    return S_OK;
}

// Shares readBytes and profiles with the virus scan, in call order, but adds to senders instead of
// fileNames. Once both kinds of scan have run, an index into readBytes no longer matches one into
// fileNames or senders.
HRESULT EngineDouble::ScanStreamForSpam(IStream* stream, BSTR profile, BSTR sender, LONG,
                                        RegistrationType* rt, LONG* score, BSTR* text) {
    std::lock_guard<std::mutex> guard(lock);
    readBytes.push_back(ReadFromCurrent(stream));
    profiles.push_back(FromBstr(profile));
    senders.push_back(FromBstr(sender));
    if (!spamFailures.empty()) {
        HRESULT hr = spamFailures.front();
        spamFailures.pop_front();
        return hr;
    }
    *rt = spamRt;
    *score = spamScore;
    *text = spamTextNull ? nullptr : SysAllocString(spamText.c_str());
    return S_OK;
}

HRESULT EngineDouble::GetVersionString(BSTR* av, BSTR* as) {
    std::lock_guard<std::mutex> guard(lock);
    // Counted before the failure check, so attempts that return versionHr are included.
    ++versionCalls;
    if (FAILED(versionHr))
        return versionHr;
    *av = SysAllocString(avVersion.c_str());
    *as = SysAllocString(asVersion.c_str());
    return S_OK;
}

HRESULT RegistratorDouble::RegisterInfection(RegistrationType rt, SAFEARRAY* viruses, SAFEARRAY* infected,
                                             SAFEARRAY* props, SAFEARRAY** updated) {
    std::lock_guard<std::mutex> guard(lock);
    // The null flags are kept apart from the maps because a null array and an empty one would both
    // leave an empty map.
    Call call{rt, viruses == nullptr, infected == nullptr, {}, {}, {}};
    if (viruses)
        ServiceUtils::SafeArray2MultiMap(viruses, call.viruses);
    if (infected)
        ServiceUtils::SafeArrayPtr2Map(infected, call.infected);
    if (props)
        ServiceUtils::SafeArrayPtr2Map(props, call.props);
    calls.push_back(call);
    if (FAILED(hr))
        return hr;
    // Without an answer *updated is not touched, so a caller may pass null there only while answer
    // is empty.
    if (!answer.empty()) {
        CVariantArray out;
        ServiceUtils::Map2SafeArray(answer, out);
        SafeArrayCopy(out.GetArray(), updated);
    }
    return S_OK;
}

void SettingsDouble::Set(const std::wstring& name, const CComVariant& value, const std::wstring& profile) {
    std::lock_guard<std::mutex> guard(lock);
    values[{profile, name}] = value;
}

HRESULT SettingsDouble::GetSetting(BSTR profile, BSTR name, VARIANT* value) {
    std::lock_guard<std::mutex> guard(lock);
    // The exact profile wins and the empty profile is the fallback: a value set under L"" is seen
    // by every profile until that profile gets its own. A name found under neither gives
    // E_INVALIDARG.
    auto it = values.find({FromBstr(profile), FromBstr(name)});
    if (it == values.end())
        it = values.find({L"", FromBstr(name)});
    if (it == values.end())
        return E_INVALIDARG;
    // VariantCopy clears the destination first, so value must point to an initialized VARIANT.
    return VariantCopy(value, &it->second);
}

HRESULT SettingsDouble::ResolveEmailToProfile(BSTR, BSTR email, BSTR* profile, ULONG* priority) {
    std::lock_guard<std::mutex> guard(lock);
    resolved.push_back(FromBstr(email));
    // The match is exact, including case. An unknown address is no error: it resolves to "Default"
    // with priority 0.
    auto it = profilesByEmail.find(FromBstr(email));
    if (it == profilesByEmail.end()) {
        *profile = SysAllocString(L"Default");
        *priority = 0;
    } else {
        *profile = SysAllocString(it->second.first.c_str());
        *priority = it->second.second;
    }
    return S_OK;
}

HRESULT FilterDouble::IsFilter(BSTR, SAFEARRAY* props, BSTR* text, BOOL* res) {
    std::lock_guard<std::mutex> guard(lock);
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(props, map);
    // A missing attachment name becomes an empty variant through operator[], is recorded as an
    // empty string and is looked up as such.
    std::wstring name = Text(map[L"PR_ATTACH_FILENAME"]);
    filterCalls.push_back(name);
    auto it = filteredNames.find(name);
    *res = it != filteredNames.end() ? 1 : 0;
    if (*res)
        *text = SysAllocString(it->second.c_str());
    return S_OK;
}

HRESULT FilterDouble::IsSuspiciousMessage(BSTR profile, SAFEARRAY*, BOOL withAttach, BOOL* res) {
    std::lock_guard<std::mutex> guard(lock);
    suspiciousProfiles.push_back(FromBstr(profile));
    suspiciousFlags.push_back(withAttach);
    *res = suspicious ? 1 : 0;
    return S_OK;
}

// A miss here is E_FAIL with a null email, while SimpleResolveObject reports a miss as S_OK with a
// null result.
HRESULT DirectoryDouble::GetEmailByLEDN(BSTR ledn, BSTR* email) {
    std::lock_guard<std::mutex> guard(lock);
    lednCalls.push_back(FromBstr(ledn));
    auto it = byLedn.find(FromBstr(ledn));
    *email = it == byLedn.end() ? nullptr : SysAllocString(it->second.c_str());
    return it == byLedn.end() ? E_FAIL : S_OK;
}

HRESULT DirectoryDouble::SimpleResolveObject(BSTR value, BSTR, BSTR* result) {
    std::lock_guard<std::mutex> guard(lock);
    nameCalls.push_back(FromBstr(value));
    auto it = byName.find(FromBstr(value));
    *result = it == byName.end() ? nullptr : SysAllocString(it->second.c_str());
    return S_OK;
}

template <class T> static CComObject<T>* Make(CComPtr<T>* keep) {
    CComObject<T>* p = nullptr;
    // CreateInstance leaves the reference count at zero, so the AddRef below gives the caller a
    // reference it must release.
    CComObject<T>::CreateInstance(&p);
    p->AddRef();
    (void)keep;
    return p;
}

Doubles::Doubles() {
    engine = Make<EngineDouble>(nullptr);
    registrator = Make<RegistratorDouble>(nullptr);
    settings = Make<SettingsDouble>(nullptr);
    filter = Make<FilterDouble>(nullptr);
    directory = Make<DirectoryDouble>(nullptr);
    components.engine = engine;
    components.registrator = registrator;
    components.settings = settings;
    components.filter = filter;
    components.directory = directory;
    // The holder's references keep the doubles; drop the creation ones.
    engine->Release();
    registrator->Release();
    settings->Release();
    filter->Release();
    directory->Release();
    // Stored under the empty profile, so it answers for every profile. The object is still alive
    // here only through the reference in components.
    settings->Set(L"Settings\\UseMultiplyProfiles", CComVariant(LONG(1)));
}

CComPtr<IStream> MakeStream(const std::string& bytes) {
    CComPtr<IStream> stream;
    // A null handle with TRUE lets the stream allocate its memory and free it on the last release.
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(bytes.data(), ULONG(bytes.size()), &written);
    return stream;
}

std::wstring Text(const VARIANT& value) {
    // The conversion goes to a separate variant, so the source keeps its type. A LONG 4 gives "4";
    // a value that cannot become a string gives an empty one.
    CComVariant copy;
    if (FAILED(VariantChangeType(&copy, &value, 0, VT_BSTR)) || !copy.bstrVal)
        return std::wstring();
    return std::wstring(copy.bstrVal, SysStringLen(copy.bstrVal));
}

} // namespace scantest
