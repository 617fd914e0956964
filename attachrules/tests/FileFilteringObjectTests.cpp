// The attachment filter component over a settings double: rules from the profile,
// the replaced-attachment marker, joined descriptions, recipient limits, failures
// and the registration of the module.
#include "Common/Helpers/CVariantArray.h"
#include "Common/Settings/SettingsHelpers.h"
#include "attachrules/FileFilteringObject.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

// Calls the attachment filter through its COM interface and checks the results, first over
// settings held in memory, then as the registered module. A test writes values and rules into the
// fake store, packs message properties into an array and calls IsFilter or IsSuspiciousMessage.
// The component finds the store through the lookup function that SetUp installs, and changes made
// between two calls show in the second. The store is shared through a global pointer, so it must
// be set before the lookup can run and must outlive the component. The last two tests run regsvr
// first and create the object by class id.
STRATA_EXE_MODULE(_AtlModule)

namespace {

// Application root and profile name joined by "$". The fake store compares the whole text, so a
// component that cut it up or changed it before reading would get E_INVALIDARG. The installed test
// passes the same text and finds its rule under Profiles\Default.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

// Settings of one profile: single values and the subkeys under Filtering\Rules.
class CFakeStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    // Both entries are needed for QueryInterface: IConfStore is the interface the lookup hands
    // out, and IDispatch is its base through IDispatchImpl.
    BEGIN_COM_MAP(CFakeStore)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::map<std::wstring, CComVariant> values;
    // Keyed by the name of the rule's subkey. The map itself is sorted, which is why LoadSettings
    // walks it backwards to give the reader something to sort.
    std::map<std::wstring, PropertyMap> rules;
    // A failure code set here is returned by LoadSettings before it looks at the profile or the
    // rules. A success code switches this off.
    HRESULT loadFailure = S_OK;

    // A null BSTR stands for an empty string in COM, and building a std::wstring from a null
    // pointer is undefined, so null is turned into empty text before any comparison.
    static std::wstring T(BSTR b) { return b ? std::wstring(b) : std::wstring(); }

    // An unknown profile and an unknown name both give E_INVALIDARG. The tests that erase a value
    // expect exactly this code to come back out of the component.
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        if (T(profile) != kProfile)
            return E_INVALIDARG;
        auto it = values.find(T(name));
        if (it == values.end())
            return E_INVALIDARG;
        // VariantCopy clears the target and then makes its own copy, so the caller must pass an
        // initialised VARIANT and may clear the result without touching the stored value.
        return VariantCopy(v, &it->second);
    }
    // Methods that filtering has no use for answer E_NOTIMPL, so a component that started to call
    // one would get a failure and not invented data.
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    // Gives one outer element per rule, each a pair of the subkey name and an array of that rule's
    // values. With rules "a" and "b" the result is ("b", values), ("a", values). The output is set
    // to null first, so each early return leaves it defined.
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR profile, BSTR base, SAFEARRAY** out) override {
        *out = nullptr;
        if (FAILED(loadFailure))
            return loadFailure;
        if (T(profile) != kProfile || T(base) != L"Filtering\\Rules")
            return E_INVALIDARG;
        // A profile without rules is a success with a null array, not an error and not an array of
        // length zero. EmptyNamesAndNoRules depends on the component accepting this.
        if (rules.empty())
            return S_OK;
        SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(rules.size()));
        LONG i = 0;
        // Deliberately not in name order: the reader sorts.
        for (auto it = rules.rbegin(); it != rules.rend(); ++it, ++i) {
            CVariantArray values;
            ServiceUtils::Map2SafeArray(it->second, values);
            SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
            CComVariant name(it->first.c_str());
            LONG k = 0;
            SafeArrayPutElement(pair, &k, &name);
            k = 1;
            // SafeArrayPutElement copies the variant with the array inside it, so the pair no
            // longer depends on the local values when this pass of the loop ends.
            SafeArrayPutElement(pair, &k, static_cast<VARIANT*>(&values));
            CComVariant element;
            // From here the variant owns the pair and its destructor frees it. The put below
            // stores a deep copy in the outer array, so destroying the pair separately would free
            // it twice.
            element.vt = VT_ARRAY | VT_VARIANT;
            element.parray = pair;
            SafeArrayPutElement(outer, &i, &element);
        }
        *out = outer;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR, BSTR*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
};

// Borrowed pointer; the reference is held by the fixture's holder. It is global because the lookup
// is a plain function with no argument that could carry the store.
CFakeStore* g_store = nullptr;

// Follows the COM rule for output interfaces: the caller receives a reference of its own and
// releases it. Without the AddRef that release would take away the fixture's reference. The global
// must be set whenever this runs, since it is dereferenced at once.
HRESULT FakeLookup(IConfStore** out) {
    *out = static_cast<IConfStore*>(g_store);
    (*out)->AddRef();
    return S_OK;
}

// A message property array built the way the scanner builds it.
class Props {
public:
    // Setting a name again replaces its value. A name that was not set is absent from the array,
    // which is a different input from an empty text, and several tests rely on that difference.
    Props& Set(const wchar_t* name, const CComVariant& v) {
        m_map[name] = v;
        return *this;
    }
    // The array stays with this object: the tests hand the pointer on without destroying it, so
    // the Props object has to live until the call has returned.
    SAFEARRAY* Array() {
        ServiceUtils::Map2SafeArray(m_map, m_array);
        return m_array.GetArray();
    }

private:
    PropertyMap m_map;
    CVariantArray m_array;
};

// Builds the values of one rule as they would stand in its subkey. A null text leaves the value
// out, while an empty text is stored as such. Type is a set of bits: 1 tests the name pattern, 2
// the extension, 4 the size, and 0 tests nothing, so such a rule hits every file that reaches it.
PropertyMap RuleValues(LONG type, const wchar_t* description, const wchar_t* ext, const wchar_t* pattern,
                       LONG sizeMax) {
    PropertyMap m;
    m[L"Type"] = CComVariant(type);
    if (description)
        m[L"Description"] = CComVariant(description);
    if (ext)
        m[L"FileExt"] = CComVariant(ext);
    if (pattern)
        m[L"FileNamePattern"] = CComVariant(pattern);
    m[L"FileSizeMax"] = CComVariant(sizeMax);
    return m;
}

class FilterObject : public ::testing::Test {
protected:
    // The order matters. COM is initialised before objects are made, and the store and its lookup
    // are in place before the component exists, so no read can go to other settings. The three
    // values at the end are a working default that single tests overwrite or erase.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        CComObject<CFakeStore>* store = nullptr;
        ASSERT_EQ(S_OK, CComObject<CFakeStore>::CreateInstance(&store));
        // CreateInstance returns an object with a reference count of zero. Assigning it to the
        // smart pointer takes the first reference; the filter below is handled the same way.
        holder = static_cast<IConfStore*>(store);
        g_store = store;
        SettingsHelpers::SetSettingsLookup(FakeLookup);
        CComObject<CFileFilteringObject>* object = nullptr;
        ASSERT_EQ(S_OK, CComObject<CFileFilteringObject>::CreateInstance(&object));
        filter = static_cast<IFileFilteringObject*>(object);
        store->values[L"Filtering\\FileNameSuffix"] = CComVariant(L"_filtered.txt");
        store->values[L"AntiDistribution\\MaxRecipWithAttach"] = CComVariant(LONG(5));
        store->values[L"AntiDistribution\\MaxRecipWithoutAttach"] = CComVariant(LONG(0));
    }
    // The pointers are released by hand because the fixture's members are destroyed only after
    // TearDown, which would be after CoUninitialize. The component goes first, while its lookup
    // and store still work. The global is cleared before the holder drops the store, so it does
    // not dangle.
    void TearDown() override {
        filter.Release();
        SettingsHelpers::SetSettingsLookup(nullptr);
        g_store = nullptr;
        holder.Release();
        CoUninitialize();
    }

    // Null and empty text are kept apart because they mean different things: null for an
    // attachment that was not examined, an empty string for one that was examined and hit no rule.
    struct Result {
        HRESULT hr;
        BOOL res;
        bool textNull;
        std::wstring text;
    };
    Result Filter(const wchar_t* name, LONG size = 0) {
        Props p;
        if (name)
            p.Set(L"PR_ATTACH_FILENAME", CComVariant(name));
        p.Set(L"PR_CONTENT_LENGTH", CComVariant(size));
        CComBSTR profile(kProfile.c_str());
        // A value other than null, so that a null found afterwards must have been written by the
        // component.
        BSTR text = reinterpret_cast<BSTR>(1);
        BOOL res = 0x7FFF0000; // the high half is not the component's
        HRESULT hr = filter->IsFilter(profile, p.Array(), &text, &res);
        Result r{hr, res, text == nullptr, L""};
        // On failure the text may still be the placeholder 1, and SysStringLen would read memory
        // in front of it. The string is copied by its stored length and then freed, as the caller
        // owns it.
        if (hr == S_OK && text) {
            r.text.assign(text, SysStringLen(text));
            SysFreeString(text);
        }
        return r;
    }
    CFakeStore* store() { return g_store; }

    CComPtr<IConfStore> holder;
    CComPtr<IFileFilteringObject> filter;
};

// A separator follows a non-empty description unless its rule is the last hit. For setup.exe with
// size 100 all four rules hit: "A" adds "A; ", the empty one adds nothing, "B" adds "B; " and the
// last adds nothing, which gives "A; B; ". For setup.msi with size 200 the last hit is "B", so no
// separator follows.
TEST_F(FilterObject, RulesHitAndDescriptionsJoin) {
    store()->rules[L"{1}"] = RuleValues(2, L"A", L"exe", nullptr, 0);
    store()->rules[L"{2}"] = RuleValues(1, L"", nullptr, L"*setup*", 0);
    store()->rules[L"{3}"] = RuleValues(4, L"B", nullptr, nullptr, 100);
    store()->rules[L"{4}"] = RuleValues(1, L"", nullptr, L"*.exe", 0);
    struct Case {
        const wchar_t* name;
        LONG size;
        BOOL res;
        const wchar_t* text;
    } cases[] = {
        {L"tool.exe", 0, 1, L"A; "},       // A, then the empty last: separator stays
        {L"setup.exe", 100, 1, L"A; B; "}, // A, empty, B, empty
        {L"setup.msi", 0, 1, L""},         // only an empty description
        {L"setup.msi", 200, 1, L"B"},      // empty then B
        {L"letter.txt", 99, 0, L""},       // nothing hits: empty text, not null
        {L"LETTER.TXT", 100, 1, L"B"},
    };
    for (const auto& c : cases) {
        Result r = Filter(c.name, c.size);
        ASSERT_EQ(S_OK, r.hr) << c.name;
        EXPECT_EQ(c.res, r.res & 0xFFFF) << c.name;
        // Only the low 16 bits carry the answer. The high half must still be what Filter put
        // there, so callers have to mask the result or start from zero.
        EXPECT_EQ(0x7FFF0000, r.res & 0xFFFF0000) << c.name;
        EXPECT_FALSE(r.textNull) << c.name;
        EXPECT_EQ(c.text, r.text) << c.name;
    }
}

// The fake returns these rules as d, c, b, a, so the expected order can only come from sorting by
// name. The empty description of "c" adds neither text nor a second separator between B and D.
TEST_F(FilterObject, DescriptionsInRuleNameOrderWithSeparatorRules) {
    store()->rules[L"b"] = RuleValues(2, L"B", L"exe", nullptr, 0);
    store()->rules[L"a"] = RuleValues(2, L"A", L"exe", nullptr, 0);
    store()->rules[L"c"] = RuleValues(2, L"", L"exe", nullptr, 0);
    store()->rules[L"d"] = RuleValues(2, L"D", L"exe", nullptr, 0);
    Result r = Filter(L"x.exe");
    EXPECT_EQ(1, r.res & 0xFFFF);
    EXPECT_EQ(L"A; B; D", r.text);
}

TEST_F(FilterObject, ReplacedAttachmentsOnlyByTheirEnding) {
    // With type 0 this rule hits every examined file, so a result of 0 with null text shows that
    // the file was exempted before the rules were applied.
    store()->rules[L"all"] = RuleValues(0, L"every", nullptr, nullptr, 0);
    // The marker is compared with exact case, unlike the patterns and extensions of rules. The
    // last row is skipped because its name is empty, not because an empty marker matches the end
    // of it.
    struct Case {
        const wchar_t* suffix;
        const wchar_t* name;
        bool skipped;
    } cases[] = {
        {L"_filtered.txt", L"virus.exe_filtered.txt", true},
        // A sender can put the marker anywhere; that must not exempt the file.
        {L"_filtered.txt", L"x_filtered.txt.exe", false},
        {L"_filtered.txt", L"virus.exe_FILTERED.TXT", false},
        // An empty marker exempts nothing.
        {L"", L"virus.exe", false},
        {L"", L"", true},
    };
    for (const auto& c : cases) {
        store()->values[L"Filtering\\FileNameSuffix"] = CComVariant(c.suffix);
        Result r = Filter(c.name);
        ASSERT_EQ(S_OK, r.hr) << c.name;
        if (c.skipped) {
            EXPECT_EQ(0, r.res & 0xFFFF) << c.name;
            EXPECT_TRUE(r.textNull) << c.name;
        } else {
            EXPECT_EQ(1, r.res & 0xFFFF) << c.name;
            EXPECT_EQ(L"every", r.text) << c.name;
        }
    }
}

// A missing name is handled like an empty one: success, no hit and null text, although the rule
// would hit anything. Without rules, a file that has a name is still examined and gets an
// allocated empty string.
TEST_F(FilterObject, EmptyNamesAndNoRules) {
    store()->rules[L"all"] = RuleValues(0, L"every", nullptr, nullptr, 0);
    Result missing = Filter(nullptr);
    EXPECT_EQ(S_OK, missing.hr);
    EXPECT_EQ(0, missing.res & 0xFFFF);
    EXPECT_TRUE(missing.textNull);

    store()->rules.clear();
    Result none = Filter(L"x.exe");
    EXPECT_EQ(S_OK, none.hr);
    EXPECT_EQ(0, none.res & 0xFFFF);
    EXPECT_FALSE(none.textNull);
    EXPECT_EQ(L"", none.text);
}

// A failed settings read must come back with its own code and leave both outputs alone. The
// placeholders 1 and 77 would show any write made before the failure.
TEST_F(FilterObject, SettingsFailuresLeaveTheOutputs) {
    store()->rules[L"all"] = RuleValues(0, L"every", nullptr, nullptr, 0);
    struct Case {
        const char* what;
        std::function<void(CFakeStore*)> change;
        HRESULT hr;
    } cases[] = {
        {"no suffix", [](CFakeStore* s) { s->values.erase(L"Filtering\\FileNameSuffix"); }, E_INVALIDARG},
        {"suffix not a text",
         [](CFakeStore* s) {
             CComVariant bytes;
             bytes.vt = VT_ARRAY | VT_UI1;
             bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
             s->values[L"Filtering\\FileNameSuffix"] = bytes;
         },
         DISP_E_TYPEMISMATCH},
        {"rules unreadable", [](CFakeStore* s) { s->loadFailure = E_ACCESSDENIED; }, E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        // Each row starts from working settings. Otherwise the byte array of the second row would
        // still be there in the third, and its type mismatch could hide the access error.
        store()->values[L"Filtering\\FileNameSuffix"] = CComVariant(L"_filtered.txt");
        store()->loadFailure = S_OK;
        c.change(store());
        Props p;
        p.Set(L"PR_ATTACH_FILENAME", CComVariant(L"x.exe"));
        BSTR text = reinterpret_cast<BSTR>(1);
        BOOL res = 77;
        CComBSTR profile(kProfile.c_str());
        EXPECT_EQ(c.hr, filter->IsFilter(profile, p.Array(), &text, &res)) << c.what;
        EXPECT_EQ(reinterpret_cast<BSTR>(1), text) << c.what;
        EXPECT_EQ(77, res) << c.what;
    }
}

// Each element of a property array has to be a name and value pair. A bare number in that place
// makes both methods fail with a type mismatch. This array has no holder object, so the test
// destroys it.
TEST_F(FilterObject, MalformedPropertiesFail) {
    SAFEARRAY* bad = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG i = 0;
    CComVariant number(LONG(5));
    SafeArrayPutElement(bad, &i, &number);
    BSTR text = nullptr;
    BOOL res = 0;
    CComBSTR profile(kProfile.c_str());
    EXPECT_EQ(DISP_E_TYPEMISMATCH, filter->IsFilter(profile, bad, &text, &res));
    EXPECT_EQ(DISP_E_TYPEMISMATCH, filter->IsSuspiciousMessage(profile, bad, 1, &res));
    SafeArrayDestroy(bad);
}

TEST_F(FilterObject, RecipientCountsAgainstTheLimits) {
    // Recipients are counted by separators: "a;b;c" and "d;e" make 3 + 2 = 5, which does not
    // exceed a limit of 5, while "d;e;f" makes 6 and does. A limit of 0 switches the check off, so
    // seven addresses pass. A limit of -1 does not: it lies below any count, whereas an unsigned
    // comparison would make it the largest limit.
    struct Case {
        const wchar_t* to;
        const wchar_t* displayTo;
        const wchar_t* cc;
        const wchar_t* displayCc;
        // The value 0x10000 has a low half of 0 and so selects the limit without attachments, here
        // 0. Read as a whole it would select the other limit, and 3 recipients against 2 would be
        // reported.
        BOOL withAttach;
        LONG limitWith, limitWithout;
        BOOL suspicious;
    } cases[] = {
        {L"a;b;c", nullptr, L"d;e", nullptr, 1, 5, 0, 0},
        {L"a;b;c", nullptr, L"d;e;f", nullptr, 1, 5, 0, 1},
        {nullptr, L"Ann;Bob", nullptr, nullptr, 1, 1, 0, 1},
        {nullptr, L"Ann;Bob", nullptr, nullptr, 1, 2, 0, 0},
        {L"a", L"Ann;Bob;Cid", nullptr, nullptr, 1, 1, 0, 0}, // addresses win over names
        {L"a;b;", nullptr, nullptr, nullptr, 1, 2, 0, 1},     // trailing ";" counts
        {L"a;b;c;d;e;f;g", nullptr, nullptr, nullptr, 1, 0, 0, 0},
        {L"a;b;c", nullptr, nullptr, nullptr, 0, 0, 2, 1},
        {L"a;b;c", nullptr, nullptr, nullptr, 0x10000, 2, 0, 0}, // only the low half is read
        {nullptr, nullptr, nullptr, L"x;y", 1, 1, 0, 1},
        {L"", nullptr, L"", nullptr, 1, -1, 0, 1}, // signed comparison
    };
    for (const auto& c : cases) {
        store()->values[L"AntiDistribution\\MaxRecipWithAttach"] = CComVariant(c.limitWith);
        store()->values[L"AntiDistribution\\MaxRecipWithoutAttach"] = CComVariant(c.limitWithout);
        Props p;
        if (c.to)
            p.Set(L"PR_ADDR_TO", CComVariant(c.to));
        if (c.displayTo)
            p.Set(L"PR_DISPLAY_TO", CComVariant(c.displayTo));
        if (c.cc)
            p.Set(L"PR_ADDR_CC", CComVariant(c.cc));
        if (c.displayCc)
            p.Set(L"PR_DISPLAY_CC", CComVariant(c.displayCc));
        BOOL res = 0;
        CComBSTR profile(kProfile.c_str());
        ASSERT_EQ(S_OK, filter->IsSuspiciousMessage(profile, p.Array(), c.withAttach, &res));
        EXPECT_EQ(c.suspicious, res) << (c.to ? std::wstring(c.to).size() : 0) << " limit " << c.limitWith;
    }
    // Without the limit there is nothing to compare with, so the store's error is passed on and
    // the message is not treated as acceptable.
    store()->values.erase(L"AntiDistribution\\MaxRecipWithAttach");
    BOOL res = 0;
    Props p;
    CComBSTR profile(kProfile.c_str());
    EXPECT_EQ(E_INVALIDARG, filter->IsSuspiciousMessage(profile, p.Array(), 1, &res));
}

TEST(FilterRegistration, RegsvrWritesClassProgIdsAndNoThreadingModel) {
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     testsupport::BinPath("regsvr") + " " + testsupport::BinPath("AttachRules.so"), &out))
        << out;
    // Reads a text value, or the key's default value when the name is null. A missing key and a
    // missing value give different texts, so the ThreadingModel check below also proves that
    // InprocServer32 itself exists.
    auto read = [](const std::wstring& key, const wchar_t* value) {
        wchar_t buffer[512] = {};
        // One character of the zeroed buffer is held back, so at most 511 are filled and the text
        // is terminated even if the stored value is not.
        DWORD size = sizeof(buffer) - sizeof(wchar_t), type = 0;
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return std::wstring(L"<no key>");
        LONG rc = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(k);
        return rc == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring(L"<no value>");
    };
    const std::wstring clsid = L"CLSID\\{12BE44B5-A0BA-4104-9FEA-FFC0E58496AC}";
    EXPECT_EQ(L"FileFilteringObject Class", read(clsid, nullptr));
    EXPECT_EQ(L"<no value>", read(clsid + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(L"AttachRules.FileFilteringObje.1", read(L"AttachRules.FileFilteringObject\\CurVer", nullptr));
    EXPECT_EQ(L"{B337447D-0149-4E15-ABC1-4C182E3756AA}", read(clsid, L"AppID"));
    EXPECT_EQ(L"AttachRules", read(L"AppID\\{B337447D-0149-4E15-ABC1-4C182E3756AA}", nullptr));

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        // The inner block releases both pointers before CoUninitialize.
        CComPtr<IFileFilteringObject> object;
        EXPECT_EQ(S_OK, object.CoCreateInstance(CLSID_FileFilteringObject, nullptr, CLSCTX_INPROC_SERVER));
        CComPtr<ISupportErrorInfo> info;
        // The object does not offer ISupportErrorInfo, so callers have only the HRESULT to go by.
        EXPECT_EQ(E_NOINTERFACE,
                  object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)));
    }
    CoUninitialize();
}

} // namespace

namespace {

// The module as the scanner reaches it, over the installed settings component.
TEST(FilterInstalled, RulesOfTheDefaultProfileThroughTheSettings) {
    std::string out;
    // Installation comes first, as it supplies the settings component and the default profile that
    // the rule is added to.
    ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     testsupport::BinPath("regsvr") + " " + testsupport::BinPath("AttachRules.so"), &out))
        << out;
    const std::wstring rule = L"SOFTWARE\\Norvane\\Kyrix for "
                              L"Exchange\\Profiles\\Default\\Filtering\\Rules\\{7C1D7E55-1111-4222-8333-"
                              L"944455556666}";
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, rule.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    DWORD type = 2;
    RegSetValueExW(k, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(type));
    const wchar_t ext[] = L"exe", description[] = L"Programs";
    // The size includes the terminating null, as REG_SZ data requires: four characters for "exe".
    // FileNamePattern and FileSizeMax are left out, which a rule of type 2 has to tolerate.
    RegSetValueExW(k, L"FileExt", 0, REG_SZ, reinterpret_cast<const BYTE*>(ext), sizeof(ext));
    RegSetValueExW(k, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(description),
                   sizeof(description));
    RegCloseKey(k);

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        CComPtr<IFileFilteringObject> filter;
        ASSERT_EQ(S_OK, filter.CoCreateInstance(CLSID_FileFilteringObject, nullptr, CLSCTX_INPROC_SERVER));
        CComBSTR profile(kProfile.c_str());
        struct Case {
            const wchar_t* name;
            BOOL res;
            const wchar_t* text;
        } cases[] = {
            {L"setup.EXE", 1, L"Programs"},
            {L"setup.exe.filtered", 0, nullptr}, // the installed marker
            {L"notes.txt", 0, L""},
        };
        for (const auto& c : cases) {
            Props p;
            p.Set(L"PR_ATTACH_FILENAME", CComVariant(c.name));
            BSTR text = nullptr;
            BOOL res = 0;
            ASSERT_EQ(S_OK, filter->IsFilter(profile, p.Array(), &text, &res));
            EXPECT_EQ(c.res, res);
            // Null is expected only for the exempted name. The unmatched one must give a real,
            // empty string.
            if (c.text)
                EXPECT_EQ(std::wstring(c.text), std::wstring(text, SysStringLen(text)));
            else
                EXPECT_EQ(nullptr, text);
            SysFreeString(text);
        }
        // 50 with an attachment in the installed profile.
        Props many;
        std::wstring to;
        // The separator goes in front of every address but the first. A trailing one would count
        // as a further recipient, and the list would no longer be exactly one above the limit.
        for (int i = 0; i < 51; ++i)
            to += (i ? L";" : L"") + std::to_wstring(i) + L"@x.test";
        many.Set(L"PR_ADDR_TO", CComVariant(to.c_str()));
        BOOL res = 0;
        ASSERT_EQ(S_OK, filter->IsSuspiciousMessage(profile, many.Array(), 1, &res));
        EXPECT_EQ(1, res);
        // The same 51 recipients pass without an attachment, so the two limits are taken from
        // separate settings.
        ASSERT_EQ(S_OK, filter->IsSuspiciousMessage(profile, many.Array(), 0, &res));
        EXPECT_EQ(0, res);
    }
    CoUninitialize();
}

} // namespace
