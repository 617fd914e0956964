// The store module in process: its three entry points driven with the store's objects
// of the tests and the main service's components replaced by doubles that this
// process's component host hands out.
#include "exchange/StoreScan/SettingsCache.h"
#include "exchange/StoreScan/StoreScan.h"
#include "exchange/StoreScan/VsapiHelpers.h"
#include "exchange/StoreScan/tests/StoreScanDoubles.h"

#include "Common/Helpers/NamedObjects.h"
#include "Common/Settings/CComponentHolder.h"

#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"
#include "testsupport/ComponentTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

STRATA_EXE_MODULE(_AtlModule)

using namespace storetest;

namespace {

const std::wstring kApp = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
// A profile's settings key is the application key, a "$" and the profile name, so the name "Sales"
// in settings->profiles leads to kSales.
const std::wstring kDefault = kApp + L"$Default";
const std::wstring kSales = kApp + L"$Sales";

constexpr uint32_t kSubject = 0x0037001F, kAttach = 0x3707001F, kDisplayTo = 0x0E04001F, kAddrTo = 0x0E97001F,
                   kAddrCc = 0x0E98001F, kSenderName = 0x0C1A001F, kSenderAddress = 0x0C1F001F,
                   kLength = 0x00090003, kCodePage = 0x3FFD0003, kVendor = 0x0E85001E;

const char kUntouched[] = "untouched";

using testsupport::g_components;
using testsupport::HostGetInterface;

IConfStore* g_settings = nullptr;
// Returns a reference of its own for the caller to release, so the fixture's reference behind
// g_settings is not used up.
HRESULT LookupSettings(IConfStore** store) {
    *store = g_settings;
    g_settings->AddRef();
    return S_OK;
}

// CreateInstance returns an object with reference count 0, so the AddRef here makes the first
// reference, which the caller has to release. Probed adds the liveness switch to the double.
template <class T> T* Make() {
    CComObject<Probed<T>>* object = nullptr;
    EXPECT_EQ(S_OK, CComObject<Probed<T>>::CreateInstance(&object));
    object->AddRef();
    return object;
}

std::wstring Text(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    return it == map.end() || it->second.vt != VT_BSTR ? L"<none>" : std::wstring(it->second.bstrVal);
}

// A byte string as the registrator hands replacement content back.
CComVariant ByteString(const std::string& bytes) {
    // The byte-length allocation keeps an odd length: "notice!" stays 7 bytes, where a text BSTR
    // would have whole wchar_t units. Setting vt hands the string to CComVariant, which frees it.
    CComVariant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
    return v;
}

std::string Bytes(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end() || it->second.vt != VT_BSTR)
        return "<none>";
    return std::string(reinterpret_cast<const char*>(it->second.bstrVal),
                       SysStringByteLen(it->second.bstrVal));
}

// Creates the key when needed and writes one value. size counts bytes, and for REG_SZ it includes
// the terminator. Writing a value here also serves the cache test as the change that the module
// has to notice.
void SetVsapi(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kApp + L"\\VSAPI").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key, nullptr);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

// Each test gets fresh doubles, a filled-in Default profile and an initialised context. Tests then
// change single settings or answers, scan an item and look at the verdict, the item and what the
// doubles recorded.
class StoreModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // The doubles' answers change behind the registry's back.
        CSettingsCache::KeepMs = 0;
        settings = Make<SettingsDouble>();
        engine = Make<EngineDouble>();
        registrator = Make<RegistratorDouble>();
        directory = Make<DirectoryDouble>();
        g_components = {{CID_SETTINGS, static_cast<IConfStore*>(settings)},
                        {CID_SCAN_ENGINE_PROXY, static_cast<IKRXScanEngineProxy*>(engine)},
                        {CID_INFECTION_REGISTRATOR, static_cast<IInfectionRegistrator*>(registrator)},
                        {CID_DIRECTORY_LINK, static_cast<IDirectoryLink*>(directory)}};
        ServiceUtils::SetInProcessHost(&HostGetInterface, [](const wchar_t*) {});
        g_settings = settings;
        SettingsHelpers::SetSettingsLookup(&LookupSettings);
        Profile(kDefault);
        settings->Set(kApp, L"Settings\\UseMultiplyProfiles", CComVariant(LONG(0)));
        // The default engine finds a virus exactly when the content contains the marker word, so
        // tests choose the verdict through the item's content.
        engine->answer = [](const std::string& data, const std::wstring&) {
            EngineAnswer a;
            if (data.find("EICAR") != std::string::npos) {
                a.type = 2; // rtInfected
                a.viruses = {{L"object", L"EICAR-Test-File"}};
            }
            return a;
        };
        // The installation's key, which the module watches for changes.
        DWORD two = 2;
        SetVsapi(L"Version", REG_DWORD, &two, sizeof two);
        uint32_t version = 77;
        char vendor[64];
        // Comes last, so that the component host, the settings lookup, the profile and the
        // registry value are in place before the module starts.
        ASSERT_EQ(S_OK,
                  VirusScanInit2(nullptr, nullptr, &allocator, sizeof vendor, vendor, &version, &context));
    }
    void TearDown() override {
        // The context has to go before the leak checks, since it lives in a block of this
        // allocator, and before the host and the doubles it uses are taken away.
        VirusScanTerm2(context);
        EXPECT_EQ(0, allocator.blocks.load());
        EXPECT_EQ(0, allocator.props.load());
        ServiceUtils::SetInProcessHost(nullptr, nullptr);
        SettingsHelpers::SetSettingsLookup(nullptr);
        g_components.clear();
        for (IUnknown* p : std::initializer_list<IUnknown*>{
                 static_cast<IConfStore*>(settings), static_cast<IKRXScanEngineProxy*>(engine),
                 static_cast<IInfectionRegistrator*>(registrator), static_cast<IDirectoryLink*>(directory)})
            p->Release();
        CoUninitialize();
    }
    // Fills one profile with plain defaults: mass mailing and filtering off, and action 0 for
    // uncurable and suspicious objects, which ProceedResults turns into delete. Removing a value
    // that the scan reads makes the item fail, which two tests below rely on.
    void Profile(const std::wstring& key) {
        settings->Set(key, L"AntiDistribution\\Enabled", CComVariant(LONG(0)));
        settings->Set(key, L"AntiDistribution\\MaxRecipWithAttach", CComVariant(LONG(50)));
        settings->Set(key, L"AntiDistribution\\MaxRecipWithoutAttach", CComVariant(LONG(100)));
        settings->Set(key, L"AntiDistribution\\MAPIAction", CComVariant(LONG(3)));
        settings->Set(key, L"AntiDistribution\\Description", CComVariant(L"Mass mailing with attachment"));
        settings->Set(key, L"AntiDistribution\\DescriptionWithoutAttach", CComVariant(L"Mass mailing"));
        settings->Set(key, L"Filtering\\Enabled", CComVariant(LONG(0)));
        settings->Set(key, L"Filtering\\FileNameSuffix", CComVariant(L".filtered"));
        settings->Set(key, L"Registrator\\UncurableAction", CComVariant(LONG(0)));
        settings->Set(key, L"Registrator\\SuspiciousAction", CComVariant(LONG(0)));
    }
    // Writes the values one level below the rule's name, the layout that LoadSettings groups: name
    // "1" gives "Filtering\Rules\1\Type" and so on. In the tests type 2 goes with an extension and
    // type 1 with a name pattern.
    void Rule(const std::wstring& key, const wchar_t* name, LONG type, const wchar_t* pattern,
              const wchar_t* ext, const wchar_t* description) {
        std::wstring base = L"Filtering\\Rules\\" + std::wstring(name) + L"\\";
        settings->Set(key, base + L"Type", CComVariant(type));
        settings->Set(key, base + L"FileNamePattern", CComVariant(pattern));
        settings->Set(key, base + L"FileExt", CComVariant(ext));
        settings->Set(key, base + L"Description", CComVariant(description));
        settings->Set(key, base + L"FileSizeMax", CComVariant(LONG(0)));
    }

    // An empty attachment name makes the item a message body in these tests. The length property
    // follows the content, and the recipient and sender addresses are in the store's own form, so
    // they have to be translated before a profile can be found for them.
    TestItem Item(const std::wstring& attachment, const std::string& content) {
        TestItem item;
        item.allocator = &allocator;
        item.Text(kSubject, L"hello");
        item.Text(kAttach, attachment);
        item.Text(kAddrTo, L"/o=Test/cn=alice");
        item.Text(kSenderAddress, L"/o=Test/cn=bob");
        item.Number(kLength, int32_t(content.size()));
        item.content = content;
        return item;
    }

    struct Result {
        HRESULT hr;
        uint32_t status;
        std::string text;
    };
    // The buffer is 16 bytes larger than the module is told, which leaves room for the marker text
    // when size is small (8 + 16 = 24 for 10 bytes). Status starts at 99, a value no test expects
    // as a verdict, so 99 afterwards means it was not set.
    Result Scan(TestItem& item, uint32_t size = 128) {
        std::vector<char> buffer(size + 16, 0);
        std::memcpy(buffer.data(), kUntouched, sizeof kUntouched);
        uint32_t status = 99;
        HRESULT hr = VirusScanAndClean2(context, &item, &status, size, buffer.data());
        return {hr, status, std::string(buffer.data())};
    }

    TestAllocator allocator;
    VsapiContext* context = nullptr;
    SettingsDouble* settings = nullptr;
    EngineDouble* engine = nullptr;
    RegistratorDouble* registrator = nullptr;
    DirectoryDouble* directory = nullptr;
};

// ---------------------------------------------------------------- initialisation

TEST(StoreModuleInit, VendorAndVersionComeFromTheVsapiKeyCutToTheBuffer) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    struct Case {
        const wchar_t* vendor; // null: no value
        bool version;
        uint32_t size;
        std::string expected;
        uint32_t expectedVersion;
    } cases[] = {
        {L"Norvane", true, 64, "Norvane", 2},
        {L"Norvane", true, 4, "Nor", 2},
        {L"Norvane", true, 1, "", 2},
        {nullptr, false, 64, "", 77},
        // A character of two bytes is never cut in half.
        {L"N\u00f6rvane", true, 3, "N", 2},
        {L"N\u00f6rvane", true, 4, "N\xc3\xb6", 2},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        // Removes the values of the previous case; without this a case that expects no vendor
        // would still read the old one.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kApp + L"\\VSAPI").c_str());
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kApp + L"\\VSAPI").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
        RegCloseKey(key);
        if (c.vendor) {
            // A REG_SZ value is stored with its terminator, so the zero is made part of the data
            // and of its size.
            std::wstring data = std::wstring(c.vendor) + L'\0';
            SetVsapi(L"Vendor", REG_SZ, data.data(), DWORD(data.size() * sizeof(wchar_t)));
        }
        if (c.version) {
            DWORD two = 2;
            SetVsapi(L"Version", REG_DWORD, &two, sizeof two);
        }
        TestAllocator allocator;
        VsapiContext* context = nullptr;
        uint32_t version = 77;
        // Filled with 'x' so that the byte just past the given size shows an overrun and the last
        // byte inside it shows the required zero. With size 3, two bytes remain for text: "N"
        // takes one, and the next character needs two and is dropped whole.
        std::vector<char> vendor(c.size + 8, 'x');
        ASSERT_EQ(S_OK,
                  VirusScanInit2(nullptr, nullptr, &allocator, c.size, vendor.data(), &version, &context));
        EXPECT_EQ(c.expected, std::string(vendor.data())) << c.size;
        EXPECT_EQ(0, vendor[c.size - 1]);
        EXPECT_EQ('x', vendor[c.size]);
        EXPECT_EQ(c.expectedVersion, version);
        // The context is expected to take exactly one block from the store's allocator, and
        // VirusScanTerm2 to return it.
        EXPECT_EQ(1, allocator.blocks.load());
        VirusScanTerm2(context);
        EXPECT_EQ(0, allocator.blocks.load());
    }
    CoUninitialize();
}

// ---------------------------------------------------------------- item properties

TEST(StoreModuleProps, EachValueReadsAsTheRulesSay) {
    struct Case {
        const char* what;
        VsapiPropValue value;
        std::wstring text; // as a text; the integer case below
    };
    wchar_t wide[] = L"Grüße";
    // The literal is split because a hex escape takes as many hex digits as follow: in one piece,
    // \x9f and the e would be read as a single number.
    char narrow[] = "Gr\xc3\xbc\xc3\x9f"
                    "e";
    std::vector<Case> cases = {
        {"wide text", {0x0037001F, 0, {}}, L"Grüße"}, {"ANSI text", {0x0E85001E, 0, {}}, L"Grüße"},
        {"missing text", {0x0037001F, 0, {}}, L""},   {"integer 0", {0x3FFD0003, 0, {}}, L""},
        {"error", {0x3FFD000A, 0, {}}, L""},
    };
    cases[0].value.Value.lpszW = wide;
    cases[1].value.Value.lpszA = narrow;
    cases[2].value.Value.lpszW = nullptr;
    cases[3].value.Value.l = 0;
    cases[4].value.Value.err = VsapiErrNotFound;
    for (const Case& c : cases) {
        VARIANT v = helpers::SafeGetValue(c.value, true);
        ASSERT_EQ(VT_BSTR, v.vt) << c.what;
        EXPECT_EQ(c.text, std::wstring(v.bstrVal)) << c.what;
        VariantClear(&v);
    }
    VsapiPropValue number{0x3FFD0003, 0, {}};
    number.Value.l = 65001;
    VARIANT v = helpers::SafeGetValue(number, true);
    EXPECT_EQ(VT_I4, v.vt);
    EXPECT_EQ(65001, v.lVal);
    VsapiPropValue error{0x3FFD000A, 0, {}};
    error.Value.err = VsapiErrNotFound;
    v = helpers::SafeGetValue(error, false);
    EXPECT_EQ(std::wstring(L"ERROR: 0x8004010F; func: helpers::SafeGetValue"), std::wstring(v.bstrVal));
    VariantClear(&v);
}

TEST(StoreModuleText, TextsAreCutAtCharacterBoundaries) {
    struct Case {
        std::wstring text;
        uint32_t size;
        std::string expected;
    } cases[] = {
        {L"EICAR", 64, "EICAR"},        {L"EICAR", 3, "EI"}, {L"EICAR", 1, ""}, {L"ab\u00e9", 4, "ab"},
        {L"ab\u00e9", 5, "ab\xc3\xa9"}, {L"\u20ac", 3, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.size + 4, 'x');
        // In the last case the character takes three bytes and only two are free, so the cut runs
        // from 2 back to 0 and an empty text results. The byte after size has to stay 'x'.
        helpers::WriteText(c.text, c.size, buffer.data());
        EXPECT_EQ(c.expected, std::string(buffer.data())) << platform::ToUtf8(c.text) << " in " << c.size;
        EXPECT_EQ('x', buffer[c.size]);
    }
    char untouched = 'x';
    helpers::WriteText(L"abc", 0, &untouched);
    EXPECT_EQ('x', untouched);
}

// ---------------------------------------------------------------- virus scan

TEST_F(StoreModule, VirusScanVerdictsFollowTheResultAndTheProfile) {
    struct Case {
        const char* what;
        std::wstring attachment;
        EngineAnswer answer;
        PropertyMap updated;
        LONG uncurable, suspicious;
        uint32_t status;
        std::string text;
        std::string written; // "<none>" when the content is left alone
        bool fileBody;
    };
    // The entries are given in reverse key order: "b" comes first, yet the text is expected as
    // "First, Second", the order of the keys.
    auto infected = [](LONG type) {
        EngineAnswer a;
        a.type = type;
        a.viruses = {{L"b", L"Second"}, {L"a", L"First"}};
        return a;
    };
    EngineAnswer cured = infected(1 | 2);
    cured.cured = true;
    cured.curedBytes = "cleaned";
    // This failure counts against the object and not the engine: it is registered as type 256 and
    // then handled by the uncurable action, 3 giving status 1.
    EngineAnswer scanError;
    scanError.hr = HRESULT(0x80000000);
    // The registrator's notice is text; the store gets it as UTF-16LE.
    PropertyMap replacement{{L"FileBody", CComVariant(L"notice")}, {L"FileName", CComVariant(L"a.txt.txt")}};
    // The length is given because the text contains zero bytes; without it the string would end
    // after the first letter.
    const std::string notice("n\0o\0t\0i\0c\0e\0", 12);
    // The infected body is expected as 1 with uncurable action 0, though ProceedResults alone
    // would give delete (3) for that action, so bodies are handled apart from attachments. For
    // type 128 | 2 the suspicious action 4 has no effect, as ProceedResults uses it only for
    // exactly 128.
    std::vector<Case> cases = {
        {"clean body", L"", EngineAnswer(), {}, 0, 0, 0, kUntouched, "<none>", false},
        {"infected body", L"", infected(2), {}, 0, 0, 1, "First, Second", "<none>", true},
        {"cured body", L"", cured, {}, 0, 0, 2, "First, Second", "cleaned", true},
        {"infected attachment, replaced", L"a.txt", infected(2), replacement, 0, 0, 2, "First, Second",
         notice, true},
        {"infected attachment, uncurable block",
         L"a.txt",
         infected(2),
         {},
         3,
         0,
         1,
         "First, Second",
         "<none>",
         true},
        {"infected attachment, uncurable none",
         L"a.txt",
         infected(2),
         {},
         4,
         0,
         3,
         "First, Second",
         "<none>",
         true},
        {"suspicious, pass", L"a.txt", infected(128), {}, 3, 4, 0, kUntouched, "<none>", true},
        {"suspicious, block", L"a.txt", infected(128), {}, 0, 3, 1, "First, Second", "<none>", true},
        {"suspicious and infected: uncurable",
         L"a.txt",
         infected(128 | 2),
         {},
         0,
         4,
         3,
         "First, Second",
         "<none>",
         true},
        {"scan error: bad object", L"a.txt", scanError, {}, 3, 0, 1, "", "<none>", true},
    };
    for (const Case& c : cases) {
        settings->Set(kDefault, L"Registrator\\UncurableAction", CComVariant(c.uncurable));
        settings->Set(kDefault, L"Registrator\\SuspiciousAction", CComVariant(c.suspicious));
        engine->answer = [&](const std::string&, const std::wstring&) { return c.answer; };
        registrator->updated = c.updated;
        registrator->calls.clear();
        TestItem item = Item(c.attachment, "the content");
        Result r = Scan(item);
        EXPECT_EQ(S_OK, r.hr) << c.what;
        EXPECT_EQ(c.status, r.status) << c.what;
        EXPECT_EQ(c.text, r.text) << c.what;
        EXPECT_EQ(c.written, item.reset ? item.written : "<none>") << c.what;
        ASSERT_EQ(1u, registrator->calls.size()) << c.what;
        const Registration& reg = registrator->calls[0];
        EXPECT_EQ(c.answer.hr == S_OK ? c.answer.type : 256, reg.type) << c.what;
        EXPECT_EQ(c.attachment, Text(reg.infected, L"FileName")) << c.what;
        EXPECT_EQ(c.fileBody ? "the content" : "<none>", Bytes(reg.infected, L"FileBody")) << c.what;
        EXPECT_EQ(kDefault, Text(reg.props, L"ProfileName")) << c.what;
        EXPECT_EQ(c.updated.count(L"FileName") != 0, item.nameSet) << c.what;
    }
}

TEST_F(StoreModule, EngineFailureLeavesTheItemToTheStoreWithoutRegistering) {
    // Unlike 0x80000000 in the table above, this code is expected to end the scan with E_FAIL
    // after one engine call: no retry, no registration, and status and text as the caller left
    // them.
    engine->answer = [](const std::string&, const std::wstring&) {
        EngineAnswer a;
        a.hr = HRESULT(0xFFFFFFFF);
        return a;
    };
    TestItem item = Item(L"a.txt", "x");
    Result r = Scan(item);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(99u, r.status);
    EXPECT_EQ(kUntouched, r.text);
    EXPECT_EQ(1u, engine->scans.size());
    EXPECT_TRUE(registrator->calls.empty());
}

TEST_F(StoreModule, ContentIsReadInChunksToTheEnd) {
    for (size_t size : {size_t(0), size_t(5 * 1024 * 1024), size_t(5 * 1024 * 1024 + 1)}) {
        engine->scans.clear();
        TestItem item = Item(L"big.bin", std::string(size, 'A'));
        ASSERT_EQ(S_OK, Scan(item).hr);
        // Full chunks, plus one for a remainder, plus the final read that returns 0: size 0 gives
        // 1 read, exactly 5 MiB gives 2, and one byte more gives 3.
        EXPECT_EQ(size / (5 * 1024 * 1024) + (size % (5 * 1024 * 1024) ? 1 : 0) + 1, item.readSizes.size())
            << size;
        for (uint32_t asked : item.readSizes)
            EXPECT_EQ(0x500000u, asked);
        ASSERT_EQ(1u, engine->scans.size());
        EXPECT_EQ(size, engine->scans[0].first.size());
    }
}

// ---------------------------------------------------------------- retries

TEST_F(StoreModule, ARetryRegistersTheItemOnce) {
    // Two attempts are made per item. The scan is repeated on the second, so scans is 2 when the
    // fault comes after the engine; a failed first read never reaches the engine and leaves 1. The
    // registration is remembered instead, so a failed write-back still gives 1.
    struct Case {
        const char* what;
        int registratorFailures;
        std::map<std::string, std::vector<int32_t>> itemFailures;
        HRESULT hr;
        size_t registrations;
        size_t scans;
    } cases[] = {
        {"registration fails once", 1, {}, S_OK, 1, 2},
        {"registration fails twice", 2, {}, E_FAIL, 0, 2},
        {"write-back fails once", 0, {{"WriteContent", {5}}}, S_OK, 1, 2},
        {"write-back fails twice", 0, {{"WriteContent", {5, 5}}}, E_FAIL, 1, 2},
        {"properties cannot be read",
         0,
         {{"GetProps", {int32_t(0x80004005), int32_t(0x80004005)}}},
         E_FAIL,
         0,
         0},
        {"content cannot be read once", 0, {{"ReadContent", {int32_t(0x80004005)}}}, S_OK, 1, 1},
    };
    // A byte string of odd length goes to the store as it is.
    registrator->updated = {{L"FileBody", ByteString("notice!")}, {L"FileName", CComVariant(L"a.txt.txt")}};
    for (const Case& c : cases) {
        registrator->calls.clear();
        registrator->failures = c.registratorFailures;
        engine->scans.clear();
        TestItem item = Item(L"a.txt", "EICAR");
        // A fresh copy for each item, because Next removes the codes as it uses them.
        item.failures = c.itemFailures;
        Result r = Scan(item);
        EXPECT_EQ(c.hr, r.hr) << c.what;
        EXPECT_EQ(c.registrations, registrator->calls.size()) << c.what;
        EXPECT_EQ(c.scans, engine->scans.size()) << c.what;
        if (c.hr == S_OK) {
            EXPECT_EQ(2u, r.status) << c.what;
            EXPECT_EQ("notice!", item.written) << c.what;
        } else {
            // A failed write-back never passes the item.
            EXPECT_EQ(99u, r.status) << c.what;
        }
    }
}

// ---------------------------------------------------------------- mass mailing and filtering

TEST_F(StoreModule, MassMailingTakesTheSendersActionAndDescription) {
    settings->Set(kDefault, L"AntiDistribution\\Enabled", CComVariant(LONG(1)));
    // The limit is 3 for both kinds: /a;/b with /c makes three recipients and is not suspicious,
    // while four are, whether they come from the address properties or, with those empty, from the
    // display names.
    settings->Set(kDefault, L"AntiDistribution\\MaxRecipWithAttach", CComVariant(LONG(3)));
    settings->Set(kDefault, L"AntiDistribution\\MaxRecipWithoutAttach", CComVariant(LONG(3)));
    // The text shown to the store is expected from the registrator's VirusName and not from the
    // description that was registered.
    registrator->updated = {{L"VirusName", CComVariant(L"Mass mailing!")}};
    struct Case {
        std::wstring to, cc, displayTo;
        std::wstring attachment;
        LONG action;
        bool suspicious;
        uint32_t status;
        std::wstring description;
    } cases[] = {
        {L"/a;/b", L"/c;/d", L"", L"a.zip", 0, true, 0, L"Mass mailing with attachment"},
        {L"/a;/b", L"/c", L"", L"", 2, false, 0, L""},
        {L"", L"", L"A;B;C;D", L"", 3, true, 3, L"Mass mailing"},
        // The store knows no other status: it is held back.
        {L"/a;/b", L"/c;/d", L"", L"", 7, true, 1, L"Mass mailing"},
        {L"/a;/b", L"/c;/d", L"", L"", -1, true, 1, L"Mass mailing"},
    };
    // The action serves as the status itself when it is one the store knows, so 0 stays 0 and 3
    // stays 3; 7 and -1 both end as 1.
    for (const Case& c : cases) {
        registrator->calls.clear();
        settings->Set(kDefault, L"AntiDistribution\\MAPIAction", CComVariant(c.action));
        TestItem item = Item(c.attachment, "data");
        item.Text(kAddrTo, c.to);
        item.Text(kAddrCc, c.cc);
        item.Text(kDisplayTo, c.displayTo);
        Result r = Scan(item);
        ASSERT_EQ(S_OK, r.hr);
        ASSERT_EQ(1u, registrator->calls.size());
        const Registration& reg = registrator->calls[0];
        if (!c.suspicious) {
            EXPECT_EQ(4, reg.type);
            continue;
        }
        EXPECT_EQ(64, reg.type);
        EXPECT_FALSE(reg.haveInfected);
        ASSERT_EQ(1u, reg.viruses.count(L"FilteringDetails"));
        EXPECT_EQ(c.description, Text(reg.viruses.find(L"FilteringDetails")->second, L"InfectionName"));
        EXPECT_EQ(c.status, r.status) << c.action;
        EXPECT_EQ("Mass mailing!", r.text);
        EXPECT_FALSE(item.reset);
    }
}

TEST_F(StoreModule, FilteredAttachmentsAreReplacedAndOnlyTrueReplacementsAreExempt) {
    settings->Set(kDefault, L"Filtering\\Enabled", CComVariant(LONG(1)));
    // run.exe meets the first two rules and report.exe all three. Rule 2 has no description, and
    // the expected texts show its effect: a trailing "; " for run.exe, but a single separator
    // between the two texts of report.exe.
    Rule(kDefault, L"1", 2, L"", L"exe", L"Executables");
    Rule(kDefault, L"2", 1, L"*.exe", L"", L"");
    Rule(kDefault, L"3", 1, L"report*", L"", L"Reports");
    struct Case {
        std::wstring name;
        bool filtered;
        std::string text;
    } cases[] = {
        {L"run.exe", true, "Executables; "},
        {L"report.exe", true, "Executables; Reports"},
        {L"report.pdf.filtered", false, ""},
        // Only a name that ends with the suffix was put in place by us.
        {L"x.filtered.exe", true, "Executables; "},
        {L"notes.txt", false, ""},
        {L"", false, ""},
    };
    for (const Case& c : cases) {
        registrator->calls.clear();
        engine->scans.clear();
        // report.pdf.filtered would match the third rule and is let through only for its suffix.
        TestItem item = Item(c.name, "MZ");
        Result r = Scan(item);
        ASSERT_EQ(S_OK, r.hr);
        ASSERT_EQ(1u, registrator->calls.size());
        EXPECT_EQ(c.filtered ? 32 : 4, registrator->calls[0].type) << platform::ToUtf8(c.name);
        if (!c.filtered) {
            EXPECT_EQ(1u, engine->scans.size());
            continue;
        }
        // Filtering decides before the engine is asked, so a filtered item is never scanned.
        EXPECT_TRUE(engine->scans.empty());
        EXPECT_EQ(2u, r.status);
        EXPECT_EQ(c.text, r.text);
        // No replacement from the registrator: the content is emptied.
        EXPECT_TRUE(item.reset);
        EXPECT_EQ("", item.written);
    }
    settings->Set(kDefault, L"Filtering\\FileNameSuffix", CComVariant(L""));
    TestItem item = Item(L"run.exe", "MZ");
    registrator->calls.clear();
    ASSERT_EQ(S_OK, Scan(item).hr);
    EXPECT_EQ(32, registrator->calls[0].type);
}

TEST_F(StoreModule, AMissingSettingFailsTheItemAfterOneRetry) {
    settings->Unset(kDefault, L"Registrator\\UncurableAction");
    TestItem item = Item(L"a.txt", "EICAR");
    Result r = Scan(item);
    EXPECT_EQ(E_FAIL, r.hr);
    EXPECT_EQ(99u, r.status);
    // Registered once, though both attempts got past the registration.
    EXPECT_EQ(1u, registrator->calls.size());
}

// ---------------------------------------------------------------- profiles

TEST_F(StoreModule, StoreAddressesAreTranslatedOnceAndProfilesChosenByPriority) {
    settings->Set(kApp, L"Settings\\UseMultiplyProfiles", CComVariant(LONG(1)));
    Profile(kSales);
    // Makes the profile visible in the verdict: under Default the same item would be deleted (3),
    // under Sales it is blocked (1).
    settings->Set(kSales, L"Registrator\\UncurableAction", CComVariant(LONG(3)));
    settings->profiles[L"alice@test.local"] = {L"Sales", 5};
    directory->byLedn[L"/o=Test/cn=alice"] = L"alice@test.local";
    directory->byLedn[L"/o=Test/cn=bob"] = L"bob@test.local";
    TestItem item = Item(L"a.txt", "EICAR");
    item.Text(kAddrTo, L"/o=Test/cn=alice;/o=Test/cn=nobody");
    item.Text(kAddrCc, L"/o=Test/cn=alice");
    Result r = Scan(item);
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(1u, r.status); // Sales blocks uncurable objects
    EXPECT_EQ(kSales, Text(registrator->calls.at(0).props, L"ProfileName"));
    // The first address appears in both To and Cc but is looked up once, and the sender comes
    // after the recipients.
    EXPECT_EQ((std::vector<std::wstring>{L"/o=Test/cn=alice", L"/o=Test/cn=nobody", L"/o=Test/cn=bob"}),
              directory->lednCalls);
    // Known addresses come from the cache; an unknown one is asked again.
    directory->lednCalls.clear();
    TestItem again = Item(L"a.txt", "EICAR");
    again.Text(kAddrTo, L"/o=Test/cn=alice;/o=Test/cn=nobody");
    ASSERT_EQ(S_OK, Scan(again).hr);
    EXPECT_EQ((std::vector<std::wstring>{L"/o=Test/cn=nobody"}), directory->lednCalls);
}

TEST_F(StoreModule, DisplayNamesAreResolvedOneByOne) {
    settings->Set(kApp, L"Settings\\UseMultiplyProfiles", CComVariant(LONG(1)));
    Profile(kSales);
    settings->profiles[L"carol@test.local"] = {L"Sales", 5};
    // The key begins with a space because the list is split at ";" and the parts are not trimmed
    // before the lookup. The expected calls are in sorted order and not as listed: a space (0x20)
    // comes before "A" (0x41). The sender follows separately.
    directory->byName[L" Carol"] = L"carol@test.local";
    TestItem item = Item(L"", "hello");
    item.Text(kAddrTo, L"");
    item.Text(kDisplayTo, L"Alice; Carol");
    item.Text(kSenderAddress, L"");
    item.Text(kSenderName, L"Bob");
    ASSERT_EQ(S_OK, Scan(item).hr);
    EXPECT_EQ((std::vector<std::wstring>{L" Carol", L"Alice", L"Bob"}), directory->nameCalls);
    EXPECT_EQ(kSales, Text(registrator->calls.at(0).props, L"ProfileName"));
}

// ---------------------------------------------------------------- hostile items

TEST_F(StoreModule, HostileItemsGetAnAnswerNeverACrash) {
    // Every property an error value.
    {
        TestItem item;
        item.allocator = &allocator;
        size_t count = 0;
        const vsapihelpers::PropertyKey* keys = vsapihelpers::PropertyKeys(&count);
        // All the item's properties come back as error values, which LoadProps reads as empty
        // text. With no attachment name the item counts as a body, hence status 1.
        for (size_t i = 0; i < count; ++i)
            item.Error(keys[i].tag, int32_t(0x80040102));
        item.content = "EICAR";
        Result r = Scan(item);
        EXPECT_EQ(S_OK, r.hr);
        EXPECT_EQ(1u, r.status); // an infected body
        EXPECT_EQ(kDefault, Text(registrator->calls.back().props, L"ProfileName"));
    }
    // A name of 255 bytes of multibyte text, and a virus text that must be cut.
    {
        std::wstring name(85, L'\u00e9');
        name += L".txt";
        TestItem item = Item(name, "EICAR");
        engine->answer = [](const std::string&, const std::wstring&) {
            EngineAnswer a;
            a.type = 2;
            a.viruses = {{L"x", std::wstring(100, L'\u00fc')}};
            return a;
        };
        // Size 8 leaves 7 bytes for text. The characters take two bytes each, so the cut at 7
        // falls on the second half of the fourth one and moves back to 6, three whole characters.
        Result r = Scan(item, 8);
        EXPECT_EQ(S_OK, r.hr);
        EXPECT_EQ(std::string("\xc3\xbc\xc3\xbc\xc3\xbc"), r.text);
        EXPECT_EQ(name, Text(registrator->calls.back().infected, L"FileName"));
    }
    // The integer property the size rules read, as text.
    {
        TestItem item = Item(L"a.txt", "");
        // Integer properties are answered as wide text here, so code that expects VT_I4 gets a
        // BSTR instead; the scan has to succeed all the same.
        item.Text(kLength, L"12");
        item.Text(kCodePage, L"x");
        item.props[kVendor] = TestItem::Prop{0x001E, {}, "Norvane", 0};
        EXPECT_EQ(S_OK, Scan(item).hr);
    }
}

// ---------------------------------------------------------------- gate and marker

TEST_F(StoreModule, TheGateHoldsItemsAndTheMarkerIsHeldWhileOneRuns) {
    // Manual reset and not signalled at first, so items wait until SetEvent, and the event then
    // stays open for later ones.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, KRXNamedObjects::kRestartGate);
    ASSERT_NE(nullptr, gate);
    // Fulfilled inside the engine, which tells the test that the item is past the gate and in the
    // middle of its scan. set_value may be called only once, so this answer serves a single scan.
    std::promise<void> scanning;
    std::atomic<bool> release{false};
    engine->answer = [&](const std::string&, const std::wstring&) {
        scanning.set_value();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return EngineAnswer();
    };
    TestItem item = Item(L"a.txt", "x");
    auto done = std::async(std::launch::async, [&] { return Scan(item).hr; });
    EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(300)));
    EXPECT_TRUE(engine->scans.empty());
    SetEvent(gate);
    scanning.get_future().wait();
    HANDLE marker = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, KRXNamedObjects::kStoreItemMarker);
    ASSERT_NE(nullptr, marker);
    // One handle is the test's own and the other belongs to the running item. After the item is
    // done only the test's is left.
    EXPECT_EQ(2, platform::KernelObjectHandleCount(marker));
    // Has to come before done.get(), or the engine loop would never end and the wait with it.
    release = true;
    EXPECT_EQ(S_OK, done.get());
    EXPECT_EQ(1, platform::KernelObjectHandleCount(marker));
    CloseHandle(marker);
    CloseHandle(gate);
}

// ---------------------------------------------------------------- the holder

TEST_F(StoreModule, HolderHandsOutOwnedReferencesAndRebindsAfterTheServiceWent) {
    CComponentHolder<IConfStore> holder(CID_SETTINGS);
    CComPtr<IConfStore> first = holder.Get();
    EXPECT_EQ(first.p, holder.Get().p);

    // The service goes away while a caller still uses what it got.
    SettingsDouble* replacement = Make<SettingsDouble>();
    g_components[CID_SETTINGS] = static_cast<IConfStore*>(replacement);
    settings->dead = true;
    CComPtr<IConfStore> second = holder.Get();
    EXPECT_EQ(static_cast<IConfStore*>(replacement), second.p);
    // Still usable: the holder dropped only its own reference.
    CComVariant value;
    EXPECT_EQ(S_OK, first->GetSetting(CComBSTR(kDefault.c_str()), CComBSTR(L"Filtering\\Enabled"), &value));
    settings->dead = false;
    g_components[CID_SETTINGS] = static_cast<IConfStore*>(settings);
    second.Release();
    replacement->Release();

    // A fetch that fails leaves the holder empty; the next one binds.
    CComponentHolder<IDirectoryLink> missing(L"{00000000-0000-0000-0000-000000000001}");
    // Asked twice to show that a failed fetch is not remembered as an empty result: the second
    // call throws again instead of returning null.
    EXPECT_THROW(missing.Get(), HRXEx);
    EXPECT_THROW(missing.Get(), HRXEx);
}

TEST_F(StoreModule, SettingsAreKeptBetweenItemsUntilTheRegistryChanges) {
    // Overrides the 0 of SetUp, which sets it back for the next test. A minute is far longer than
    // the waits below, so new values are expected through the registry change and not through
    // expiry.
    CSettingsCache::KeepMs = 60000;
    auto scan = [&] {
        TestItem item = Item(L"a.txt", "EICAR");
        return Scan(item).status;
    };
    EXPECT_EQ(3u, scan());
    long reads = settings->reads;
    EXPECT_EQ(3u, scan());
    // The second item read nothing from the component.
    EXPECT_EQ(reads, settings->reads.load());
    // A change of the application's settings is seen at once.
    settings->Set(kDefault, L"Registrator\\UncurableAction", CComVariant(LONG(3)));
    // The double's table and the registry are separate: the line above changes the answer, and
    // this write triggers the notice that drops the kept values. What is written does not matter.
    SetVsapi(L"Touched", REG_DWORD, &reads, sizeof(DWORD));
    uint32_t status = 0;
    // The notice may take a moment, so the scan is repeated up to 200 times with 10 ms between,
    // about 2 seconds plus scan time.
    for (int i = 0; i < 200 && (status = scan()) != 1u; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1u, status);
    // A value the component refused is asked again.
    settings->Unset(kDefault, L"Filtering\\Enabled");
    SetVsapi(L"Touched", REG_DWORD, &reads, sizeof(DWORD));
    HRESULT hr = S_OK;
    for (int i = 0; i < 200 && hr == S_OK; ++i) {
        TestItem item = Item(L"a.txt", "EICAR");
        hr = Scan(item).hr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(E_FAIL, hr);
    // No registry write follows, yet the next scan has to work: a failed read is not kept, so the
    // restored value is found directly. Status 1 comes from the action 3 set earlier.
    settings->Set(kDefault, L"Filtering\\Enabled", CComVariant(LONG(0)));
    EXPECT_EQ(1u, scan());
}

TEST_F(StoreModule, ConcurrentItemsShareTheContext) {
    directory->byLedn[L"/o=Test/cn=alice"] = L"alice@test.local";
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // COM is opened for each thread, and each scan has an item of its own; the context,
            // its cache and the doubles are what the threads share.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 20; ++i) {
                TestItem item = Item(L"f" + std::to_wstring(t) + L".txt", (i % 2) ? "EICAR" : "clean");
                if (Scan(item).hr == S_OK)
                    ++ok;
            }
            CoUninitialize();
        });
    for (std::thread& t : threads)
        t.join();
    // 8 threads with 20 items each make 160. Clean items are registered as well, so the
    // registrator has the same count. The joins above make it possible to read calls without its
    // lock.
    EXPECT_EQ(160, ok.load());
    EXPECT_EQ(160u, registrator->calls.size());
}

} // namespace
