/*
 * Exercises the settings helpers against an in-memory component, so conversions, error codes and
 * profile choice can be checked without a real settings server. CFakeStore answers the calls from
 * maps, records what it was given and can be told to fail. The Helpers fixture creates one for
 * each test, collects log lines through a sink and turns thrown HRXEx errors back into codes. Most
 * tests pass the store explicitly; SharedLookup serves the one in which the helpers find and keep
 * a component themselves. That kept component is process-wide state, so the test has to reset the
 * lookup when it ends.
 */
#include "Common/Settings/SettingsHelpers.h"

#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsLog.h"
#include "platform/com/Atl.h"

#include <gtest/gtest.h>

#include <map>

STRATA_EXE_MODULE(_AtlModule)

namespace {

// A profile key is this root, a dollar sign and the profile's name, as in kApp + L"$Default".
const std::wstring kApp = SettingNames::AppRoot;

// A settings component over a map of setting paths; profiles resolve from a table.
class CFakeStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(CFakeStore)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::map<std::wstring, CComVariant> values;
    // Maps an address to its profile name and priority.
    std::map<std::wstring, std::pair<std::wstring, ULONG>> profiles;
    std::wstring failResolveFor;
    // The array that LoadSettings copies for its caller; null makes that call fail. The test
    // creates it and the fixture's TearDown destroys it, so a test that frees it early must set it
    // back to null.
    SAFEARRAY* loadAnswer = nullptr;
    std::wstring lastCode, lastProtected;

    // A null BSTR is a valid empty string and must not reach the wstring constructor.
    static std::wstring T(BSTR b) { return b ? std::wstring(b) : std::wstring(); }

    // A failure code for the next GetSetting alone. The read clears it, so the one after that
    // works normally again.
    HRESULT failNextRead = S_OK;

    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        if (FAILED(failNextRead)) {
            HRESULT hr = failNextRead;
            failNextRead = S_OK;
            return hr;
        }
        // Profile and name are joined by a bar into one key, in the same form that Put uses.
        auto it = values.find(T(profile) + L"|" + T(name));
        if (it == values.end())
            return E_INVALIDARG;
        // VariantCopy gives the caller a value of its own, which it can clear without touching the
        // map.
        return VariantCopy(v, &it->second);
    }
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        values[T(profile) + L"|" + T(name)] = *v;
        return S_OK;
    }
    // Returns the values below base with the prefix cut off: for base "Rules", the entry "Rules\A"
    // comes back as "A". The backslash in the prefix keeps a sibling such as "RulesOld" out. No
    // match is an error, not an empty array.
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR profile, BSTR base, SAFEARRAY** out) override {
        std::wstring prefix = T(profile) + L"|" + T(base) + L"\\";
        PropertyMap map;
        for (const auto& v : values)
            if (v.first.compare(0, prefix.size(), prefix) == 0)
                map.emplace(v.first.substr(prefix.size()), v.second);
        if (map.empty())
            return E_INVALIDARG;
        CVariantArray array;
        ServiceUtils::Map2SafeArray(map, array);
        CComVariant copy;
        HRESULT hr = VariantCopy(&copy, &array);
        *out = copy.parray;
        // The array now belongs to the caller. Marking the variant empty keeps its destructor from
        // destroying the array a second time.
        copy.vt = VT_EMPTY;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY** out) override {
        if (!loadAnswer)
            return E_INVALIDARG;
        return SafeArrayCopy(loadAnswer, out);
    }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR email, BSTR* profile,
                                                    ULONG* priority) override {
        if (T(email) == failResolveFor)
            return E_FAIL;
        // An unknown address is not an error: it resolves to Default with priority 0.
        auto it = profiles.find(T(email));
        auto answer = it == profiles.end() ? std::pair<std::wstring, ULONG>(L"Default", 0) : it->second;
        *profile = SysAllocString(answer.first.c_str());
        *priority = answer.second;
        return S_OK;
    }
    // Reports success and removes nothing, so a test can check that the call passes through but
    // not that values disappear.
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR code, BSTR text) override {
        lastCode = T(code);
        lastProtected = T(text);
        return S_OK;
    }
    // Returns the last text stored, whatever profile or name is asked for, and records the code of
    // this call.
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR code, BSTR* text) override {
        lastCode = T(code);
        *text = SysAllocString(lastProtected.c_str());
        return S_OK;
    }
    int reloads = 0;
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override {
        ++reloads;
        return S_OK;
    }
};

class Helpers : public ::testing::Test {
protected:
    void SetUp() override {
        CComObject<CFakeStore>* p = nullptr;
        ASSERT_EQ(S_OK, CComObject<CFakeStore>::CreateInstance(&p));
        fake = p;
        // CreateInstance hands out an object with a reference count of zero, and this assignment
        // takes the first reference. The raw pointer in fake owns nothing and stays valid as long
        // as store holds the object.
        store = static_cast<IConfStore*>(p);
        settings_log::SetSink(
            [this](int level, const std::wstring& text) { lines.emplace_back(level, text); });
    }
    void TearDown() override {
        // The sink captures this fixture, so it has to be removed before the fixture is destroyed,
        // or a later log line would write into freed memory.
        settings_log::SetSink(nullptr);
        if (fake->loadAnswer)
            SafeArrayDestroy(fake->loadAnswer);
    }
    void Put(const std::wstring& profile, const std::wstring& name, const CComVariant& v) {
        fake->values[profile + L"|" + name] = v;
    }
    // Runs f and gives the code of the HRXEx it threw, or S_OK if it threw nothing. Exceptions of
    // other types pass through and fail the test.
    HRESULT Thrown(const std::function<void()>& f) {
        try {
            f();
        } catch (const HRXEx& e) {
            return e.GetHr();
        }
        return S_OK;
    }
    CFakeStore* fake = nullptr;
    CComPtr<IConfStore> store;
    std::vector<std::pair<int, std::wstring>> lines;
};

TEST_F(Helpers, TypedReadsConvertOrThrow) {
    const std::wstring p = kApp + L"$Default";
    Put(p, L"A\\Number", CComVariant(LONG(5)));
    Put(p, L"A\\Text12", CComVariant(L"12"));
    Put(p, L"A\\Abc", CComVariant(L"abc"));
    Put(p, L"A\\Stored", CComVariant(std::wstring(L"val\0", 4)));
    EXPECT_EQ(5, SettingsHelpers::GetDWORDSetting(p, L"A\\Number", store));
    EXPECT_EQ(12, SettingsHelpers::GetDWORDSetting(p, L"A\\Text12", store));
    EXPECT_EQ(L"5", SettingsHelpers::GetStringSetting(p, L"A\\Number", store));
    EXPECT_EQ(L"val", SettingsHelpers::GetStringSetting(p, L"A\\Stored", store))
        << "text up to the first NUL";
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Thrown([&] { SettingsHelpers::GetDWORDSetting(p, L"A\\Abc", store); }));
    EXPECT_EQ(E_INVALIDARG,
              Thrown([&] { SettingsHelpers::GetDWORDSetting(kApp + L"$Sales", L"A\\Number", store); }))
        << "no fall-back to Default";
    CComVariant empty;
    // A value that exists but holds VT_EMPTY reads as an empty string, unlike a missing value,
    // which throws.
    Put(p, L"A\\Empty", empty);
    EXPECT_EQ(L"", SettingsHelpers::GetStringSetting(p, L"A\\Empty", store));
}

TEST_F(Helpers, WritesAndProtectedTextsPassThrough) {
    SettingsHelpers::SetSetting(kApp, L"X\\Y", CComVariant(LONG(3)), store);
    EXPECT_EQ(3, SettingsHelpers::GetDWORDSetting(kApp, L"X\\Y", store));
    SettingsHelpers::PutProtectedText(kApp, L"ServiceAccount\\Password", L"pw", store);
    // The test passes no access code, so this shows that the helper adds ProtectedAccessCode by
    // itself.
    EXPECT_EQ(SettingNames::ProtectedAccessCode, fake->lastCode);
    EXPECT_EQ(L"pw", SettingsHelpers::GetProtectedText(kApp, L"ServiceAccount\\Password", store));
    SettingsHelpers::DeleteSettings(kApp + L"\\Groups\\G", store);
    SettingsHelpers::ReloadInternalCache(store);
    EXPECT_EQ(L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default", SettingsHelpers::GetDefaultProfileKey(kApp));
}

TEST_F(Helpers, EnumValuesAndLoadSettingsFillMaps) {
    const std::wstring p = kApp + L"$Default";
    Put(p, L"Rules\\B", CComVariant(LONG(2)));
    Put(p, L"Rules\\A", CComVariant(L"a"));
    PropertyMap values;
    SettingsHelpers::EnumValues(p, L"Rules", values, store);
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ(L"A", values.begin()->first);

    // Two subkeys, given out of order, come back in ordinal order.
    PropertyMap first{{L"Type", CComVariant(LONG(1))}}, second{{L"Type", CComVariant(LONG(2))}};
    CVariantArray a1, a2;
    ServiceUtils::Map2SafeArray(first, a1);
    ServiceUtils::Map2SafeArray(second, a2);
    fake->loadAnswer = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    // The answer is an array of pairs, each an array of two variants: the subkey's name and the
    // array of its properties.
    const std::pair<const wchar_t*, CVariantArray*> subkeys[] = {{L"Zeta", &a1}, {L"Alpha", &a2}};
    for (LONG i = 0; i < 2; ++i) {
        SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        CComVariant name(subkeys[i].first);
        LONG k = 0;
        SafeArrayPutElement(pair, &k, &name);
        k = 1;
        // SafeArrayPutElement stores a copy, so a1 and a2 keep their own arrays and clean them up
        // themselves.
        SafeArrayPutElement(pair, &k, static_cast<VARIANT*>(subkeys[i].second));
        CComVariant element;
        // Type and pointer are set by hand to hand pair over to the variant. The put below copies
        // it, and the variant's destructor then frees the original.
        element.vt = VT_ARRAY | VT_VARIANT;
        element.parray = pair;
        SafeArrayPutElement(fake->loadAnswer, &i, &element);
    }
    SettingsHelpers::SubkeyMap map;
    SettingsHelpers::LoadSettings(p, L"Filtering\\Rules", map, store);
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ(L"Alpha", map.begin()->first);
    // Alpha was given second with Type 2, so sorting must move the properties together with their
    // name.
    EXPECT_EQ(2, map.begin()->second.begin()->second.lVal);
    SafeArrayDestroy(fake->loadAnswer);
    // TearDown would otherwise destroy the same array again. Null also makes the next LoadSettings
    // fail.
    fake->loadAnswer = nullptr;
    SettingsHelpers::SubkeyMap none;
    EXPECT_EQ(E_INVALIDARG, Thrown([&] { SettingsHelpers::LoadSettings(p, L"Nothing", none, store); }));
}

TEST_F(Helpers, ResolveProfileKeyFallsBackOnlyToDefault) {
    fake->profiles[L"a@x"] = {L"Sales", 5};
    fake->profiles[L"b@x"] = {L"Staff", 5};
    fake->profiles[L"c@x"] = {L"Boss", 6};
    struct Case {
        const char* name;
        LONG useMultiply;
        bool missingSwitch;
        // A set hands the addresses over in sorted order, so {b@x, a@x} starts with a@x. Both have
        // priority 5, and the first one keeps the tie, which gives Sales.
        std::set<std::wstring> emails;
        std::wstring fail;
        std::wstring profile;
    };
    const Case cases[] = {
        {"switch off", 0, false, {L"a@x"}, L"", L"Default"},
        {"switch missing", 0, true, {L"a@x"}, L"", L"Default"},
        {"empty set", 1, false, {}, L"", L"Default"},
        {"tie goes to the first address", 1, false, {L"b@x", L"a@x"}, L"", L"Sales"},
        {"highest priority", 1, false, {L"a@x", L"c@x"}, L"", L"Boss"},
        {"unknown address", 1, false, {L"z@x"}, L"", L"Default"},
        {"second address fails", 1, false, {L"a@x", L"b@x"}, L"b@x", L"Default"},
    };
    for (const Case& c : cases) {
        // Without this, the switch stored by the case before would still be there when the "switch
        // missing" case runs.
        fake->values.clear();
        if (!c.missingSwitch)
            Put(kApp, L"Settings\\UseMultiplyProfiles", CComVariant(c.useMultiply));
        fake->failResolveFor = c.fail;
        lines.clear();
        EXPECT_EQ(kApp + L"$" + c.profile, SettingsHelpers::ResolveProfileKey(kApp, c.emails, store))
            << c.name;
        bool logged =
            std::find(lines.begin(), lines.end(),
                      std::make_pair(1, std::wstring(L"Resolving error, using default"))) != lines.end();
        // The fallback is logged for a missing switch or a failed call. A switch that is off, an
        // empty set and an unknown address lead to Default silently. In the last case a@x has
        // already given Sales, and the failure of b@x discards it.
        EXPECT_EQ(c.missingSwitch || !c.fail.empty(), logged) << c.name;
    }
}

// Reads that name no settings interface share the process's component: it is looked
// up once and kept; a failed lookup is not kept, and a component whose server has gone
// is looked up again.
struct SharedLookup {
    static CFakeStore* fake;
    static int lookups;
    static HRESULT answer;
    // Counts failed calls too. On success the caller receives a reference of its own, hence the
    // AddRef.
    static HRESULT Lookup(IConfStore** store) {
        ++lookups;
        if (FAILED(answer))
            return answer;
        *store = static_cast<IConfStore*>(fake);
        (*store)->AddRef();
        return S_OK;
    }
};
CFakeStore* SharedLookup::fake = nullptr;
int SharedLookup::lookups = 0;
HRESULT SharedLookup::answer = S_OK;

TEST_F(Helpers, ReadsWithoutAnInterfaceShareOneKeptComponent) {
    const std::wstring p = kApp + L"$Default";
    Put(p, L"A\\Number", CComVariant(LONG(7)));
    SharedLookup::fake = fake;
    // These members are static and outlive a test, so they are set here before the lookup is
    // installed.
    SharedLookup::lookups = 0;
    SharedLookup::answer = E_ACCESSDENIED;
    SettingsHelpers::SetSettingsLookup(&SharedLookup::Lookup);

    EXPECT_EQ(E_ACCESSDENIED, Thrown([&] { SettingsHelpers::GetDWORDSetting(p, L"A\\Number"); }));
    // The code is logged as a signed decimal: E_ACCESSDENIED, 0x80070005, appears as -2147024891.
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        std::make_pair(3, std::wstring(L"Error in ServiceUtils::GetInterface: ") +
                                              std::to_wstring(int(E_ACCESSDENIED)))));
    SharedLookup::answer = S_OK;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(7, SettingsHelpers::GetDWORDSetting(p, L"A\\Number"));
    EXPECT_EQ(L"7", SettingsHelpers::GetStringSetting(p, L"A\\Number"));
    EXPECT_EQ(2, SharedLookup::lookups) << "the failed lookup, then one for every later read";

    // Any other failure of a call keeps the component; a server that went away does not.
    EXPECT_EQ(E_INVALIDARG, Thrown([&] { SettingsHelpers::GetDWORDSetting(p, L"A\\Missing"); }));
    EXPECT_EQ(2, SharedLookup::lookups);
    // The read that meets the disconnect still throws; it is not repeated inside the helper. The
    // next read makes the third lookup.
    fake->failNextRead = RPC_E_DISCONNECTED;
    EXPECT_EQ(RPC_E_DISCONNECTED, Thrown([&] { SettingsHelpers::GetDWORDSetting(p, L"A\\Number"); }));
    EXPECT_EQ(7, SettingsHelpers::GetDWORDSetting(p, L"A\\Number"));
    EXPECT_EQ(3, SharedLookup::lookups);

    // A write through the shared component rebuilds its cache before returning, so the
    // next read of any module sees it; a write through a given interface does not.
    SettingsHelpers::SetSetting(p, L"A\\Number", CComVariant(LONG(8)));
    SettingsHelpers::PutProtectedText(kApp, L"ServiceAccount\\Password", L"pw");
    SettingsHelpers::DeleteSettings(kApp + L"\\Groups\\G");
    // One reload for each of the three writes above, which name no interface.
    EXPECT_EQ(3, fake->reloads);
    SettingsHelpers::SetSetting(p, L"A\\Number", CComVariant(LONG(9)), store);
    EXPECT_EQ(3, fake->reloads);
    EXPECT_EQ(3, SharedLookup::lookups);

    // Replacing the lookup releases the kept component.
    fake->AddRef();
    // Release returns the remaining count, so the AddRef and Release pair reads it without
    // changing it. It must be taken while the component is still kept, so that the drop by one
    // shows afterwards.
    ULONG held = fake->Release();
    // This also keeps later tests from reaching the fake through the shared lookup once this
    // fixture has released it.
    SettingsHelpers::SetSettingsLookup(nullptr);
    fake->AddRef();
    EXPECT_EQ(held - 1, fake->Release());
}

TEST(LogTexts, RegistrationTypesAndPropertyMaps) {
    // Each set bit with a name adds that name and a blank: 3 is 1 and 2, giving two names. The bit
    // 32 alone gives nothing, and the four bits of the third value give three names, so a bit
    // without a name is skipped.
    EXPECT_EQ(L"rtCured rtInfected ", RegistrationTypeToString(3));
    EXPECT_EQ(L"", RegistrationTypeToString(32));
    EXPECT_EQ(L"rtClean rtArchive rtSpam ", RegistrationTypeToString(4 | 8 | 16 | 64));
    // The line break comes before each entry and none follows the last; an empty map still gives
    // one.
    EXPECT_EQ(L"\r\n", PropertyMapToString(PropertyMap()));
    PropertyMap map{{L"A", CComVariant(LONG(1))}, {L"B", CComVariant(L"x")}};
    EXPECT_EQ(L"\r\nA = 1\r\nB = x", PropertyMapToString(map));
    CComVariant unknown;
    // An interface pointer has no text form, so the conversion fails and the fixed text takes its
    // place. The null pointer is harmless when the variant is copied or cleared, because there is
    // nothing to release.
    unknown.vt = VT_UNKNOWN;
    unknown.punkVal = nullptr;
    PropertyMap odd{{L"U", unknown}};
    EXPECT_EQ(L"\r\nU = Unable to convert type to string", PropertyMapToString(odd));
}

} // namespace
