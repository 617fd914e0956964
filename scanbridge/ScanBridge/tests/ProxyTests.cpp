// The engine proxy against an engine served in this process and a settings double:
// the scan-parameter record sent for a profile, the registration type, text and
// virus list of each result word, cured data for buffers and streams, the temporary
// file road, the spam checks with the global list cache, the version line and reload.
#include "FakeEngine.h"
#include "FakeStore.h"

#include "Common/Settings/SettingsHelpers.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "scanbridge/ScanBridge/KRXScanEngineProxy.h"
#include "scanbridge/engineclient/platform_version.h"
#include "scanbridge/engineclient/result_flags.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <atomic>
#include <set>
#include <thread>

// Creates the proxy directly and drives it against a fake engine, which records the calls it gets
// in fake::Engine and answers from fields the tests set there. Settings come from a fake store
// reached through a replaceable lookup; the store logs its reads and writes, so tests can count
// them and check their order. SetUp fills the store, while each test that needs the engine calls
// StartEngine itself, which leaves room to set engine fields first. The spam fixture adds a list
// file on disk and the store values that make the proxy load or keep its cached list.
STRATA_EXE_MODULE(_AtlModule)

// The runtime's connection threads keep per-thread OpenSSL state that may still be
// finishing when the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its name and reads one rule a line; this one ignores leaks
    // whose allocation stack passes through libcrypto.so.
    return "leak:libcrypto.so\n";
}

namespace {

namespace fs = std::filesystem;

const std::wstring kDefault = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const std::wstring kOther = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Other";
const std::wstring kListKey = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles";

// The lookup is a plain function and cannot reach the fixture, so the store is passed through this
// pointer. It owns nothing: the reference is held by store_.
CFakeStore* g_store = nullptr;

// Hands out a counted reference, as COM out-parameters require; without the AddRef the caller's
// Release would use up the fixture's reference.
HRESULT FakeLookup(IConfStore** out) {
    *out = static_cast<IConfStore*>(g_store);
    (*out)->AddRef();
    return S_OK;
}

// Owns one BSTR, given to calls as b for input or as &b for output. An output must start null,
// since a string already held would be overwritten and lost.
struct Bstr {
    BSTR b = nullptr;
    Bstr() = default;
    // Counts bytes, not characters, so scan data of odd length such as "abc" keeps its exact size
    // of 3.
    explicit Bstr(const std::string& bytes) : b(SysAllocStringByteLen(bytes.data(), UINT(bytes.size()))) {}
    // Takes the length from the string, so embedded nulls survive.
    explicit Bstr(const std::wstring& text) : b(SysAllocStringLen(text.data(), UINT(text.size()))) {}
    ~Bstr() { SysFreeString(b); }
    // A copy would free the same string twice.
    Bstr(const Bstr&) = delete;
    // Gives a null string its own text, so a test can tell "never set" from "set to empty".
    std::wstring Text() const { return b ? std::wstring(b, SysStringLen(b)) : L"(none)"; }
    std::string Bytes() const {
        return b ? std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : "";
    }
};

// A property array that the caller keeps.
struct Props {
    // Backs the array behind p, so p may be used only while this object lives.
    CVariantArray array;
    SAFEARRAY* p = nullptr;
    explicit Props(const PropertyMap& map) { p = ServiceUtils::Map2SafeArray(map, array); }
};

// Flattens the list into pairs of key and infection name in the map's order, so expected lists
// must be written in key order. An entry without InfectionName gives an empty name.
std::vector<std::pair<std::wstring, std::wstring>> VirusKeys(SAFEARRAY* list) {
    VirusMap map;
    ServiceUtils::SafeArray2MultiMap(list, map);
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (const auto& e : map) {
        auto it = e.second.find(L"InfectionName");
        out.emplace_back(e.first, it == e.second.end() ? L"" : std::wstring(it->second.bstrVal));
    }
    return out;
}

// Rewinds after writing, because the proxy reads from the current position.
CComPtr<IStream> StreamOf(const std::string& bytes) {
    CComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s.p), S_OK);
    ULONG n = 0;
    s->Write(bytes.data(), ULONG(bytes.size()), &n);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
}

// Takes the size from the stream itself, so leftovers of longer old content behind new data would
// show up in the result.
std::string StreamBytes(IStream* s) {
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string out(size_t(st.cbSize.QuadPart), '\0');
    ULONG n = 0;
    s->Read(out.data(), ULONG(out.size()), &n);
    // Keeps only what was really read, in case Read returns fewer bytes than the size promised.
    out.resize(n);
    return out;
}

std::vector<std::string> TempScanFiles() {
    wchar_t folder[261] = {};
    GetTempPathW(261, folder);
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty range instead
    // of an exception.
    for (const auto& e : fs::directory_iterator(platform::ToUtf8(folder), ec))
        if (e.path().filename().string().rfind("krx", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// Overwrites only the values named, so a test can write the full set and then change one or two of
// them.
void SetScanner(const std::wstring& profile, const std::map<std::wstring, LONG>& values) {
    for (const auto& v : values)
        g_store->Set(profile, L"Scanner\\" + v.first, CComVariant(v.second));
}

// The values must agree with Expected(true). File is 0x105 so that a record holding more than the
// low byte, 5, would differ.
const std::map<std::wstring, LONG> kScanner = {
    {L"Flags", 0x7},
    {L"MaxArchLevel", 5},
    {L"MaxArchSize", 777},
    {L"MaxCompressionRatio", 250},
    {L"MaxSizeToExtract", 4096},
    {L"RatioCheckThreshold", 2048},
    {L"MaxTimeMills", 9000},
    {L"Actions\\File", 0x105},
    {L"Actions\\Suspicious", 2},
    {L"Actions\\Adware", 3},
    {L"Actions\\Dialer", 4},
    {L"Actions\\Joke", 6},
    {L"Actions\\Riskware", 7},
    {L"Actions\\Hacktool", 8},
    {L"TreatPswrdArchivesAsBad", 0},
};

class ScanBridgeProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        kyrix::set_platform_version(0);
        ASSERT_EQ(CComObject<CFakeStore>::CreateInstance(&store_), S_OK);
        // CreateInstance returns an object with a count of zero; without this reference the first
        // AddRef and Release pair from the proxy would delete the store.
        store_->AddRef();
        g_store = store_;
        SettingsHelpers::SetSettingsLookup(FakeLookup);
        SetScanner(kDefault, kScanner);
        // Each setting's value is the length of its name: 13 for ScoreTimeZone, 11 for MinTimeZone
        // and MaxTimeZone, 5 for Flags. The spam tests check these numbers at the engine.
        for (const wchar_t* name : {L"ScoreTimeZone", L"MinTimeZone", L"MaxTimeZone", L"Flags"})
            g_store->Set(kDefault, std::wstring(L"Spam\\") + name, CComVariant(LONG(wcslen(name))));
        // The global list starts unchanged, switched off and without a file, so a test that wants
        // a list must call SetList.
        g_store->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(0)));
        g_store->Set(kListKey, L"GlobalBWLEnabled", CComVariant(LONG(0)));
        g_store->Set(kListKey, L"GlobalBWLFile", CComVariant(L""));
        g_store->productRoot[L"Version"] = CComVariant(L"7");
        g_store->productRoot[L"SubVersion"] = CComVariant(L"1");
        g_store->productRoot[L"Build"] = CComVariant(L"123");
    }
    // Separate from SetUp so that a test can fill engine_ first, or do without an engine. The flag
    // is set only after Serve succeeds, so TearDown stops only an engine that runs.
    void StartEngine() {
        std::string error;
        ASSERT_TRUE(fake::Serve(&engine_, &error)) << error;
        serving_ = true;
        ASSERT_EQ(CComObject<CKRXScanEngineProxy>::CreateInstance(&proxy_), S_OK);
        proxy_->AddRef();
    }
    // Releases the proxy while its engine and settings lookup still exist, then takes those away.
    // COM is closed last, after the fixture's objects are released.
    void TearDown() override {
        if (proxy_)
            proxy_->Release();
        if (serving_)
            fake::Stop();
        SettingsHelpers::SetSettingsLookup(nullptr);
        if (store_)
            store_->Release();
        CoUninitialize();
    }
    // Scans bytes with the default profile; the outcome's out-values.
    struct Outcome {
        HRESULT hr;
        // The starting values are ones a successful scan does not produce, so a result field left
        // alone by the proxy can be recognised.
        LONG type = -1;
        std::wstring text = L"(none)";
        std::vector<std::pair<std::wstring, std::wstring>> keys;
        bool hasList = false;
        std::string cured;
        bool hasCured = false;
    };
    // Without properties the map stays empty, and the array made from it selects the fixed
    // parameter set, so the profile argument then has no effect.
    Outcome ScanBuffer(const std::string& data, const std::wstring& fileName, bool withProps = true,
                       const std::wstring& profile = kDefault) {
        PropertyMap map;
        if (withProps)
            map[L"ProfileName"] = CComVariant(profile.c_str());
        Props props(map);
        Bstr in(data), name(fileName), out, text;
        RegistrationType type = RegistrationType(-1);
        SAFEARRAY* list = nullptr;
        Outcome o;
        o.hr = proxy_->ScanBufferForViruses(in.b, name.b, props.p, &out.b, &type, &list, &text.b);
        o.type = type;
        o.text = text.Text();
        o.hasList = list != nullptr;
        if (list) {
            // The names are copied out before the list is destroyed; nothing in the outcome points
            // into it.
            o.keys = VirusKeys(list);
            SafeArrayDestroy(list);
        }
        // An empty cured buffer and no cured buffer both read as "", so presence is kept apart
        // from content.
        o.hasCured = out.b != nullptr;
        o.cured = out.Bytes();
        return o;
    }

    fake::Engine engine_;
    CComObject<CFakeStore>* store_ = nullptr;
    CComObject<CKRXScanEngineProxy>* proxy_ = nullptr;
    bool serving_ = false;
};

// --- scan settings -----------------------------------------------------------------

scan_params_t Expected(bool fromProfile) {
    scan_params_t p;
    // The records are compared over their full size, so fields not set below must be zero, not
    // leftover stack bytes.
    std::memset(&p, 0, sizeof p);
    p.reserved8 = 1000;
    p.reserved36 = 2;
    if (fromProfile) {
        p.max_time_ms = 9000;
        p.max_arch_level = 5;
        p.max_arch_size = 777;
        p.max_compression_ratio = 250;
        p.max_size_to_extract = 4096;
        p.ratio_check_threshold = 2048;
        p.flags = 0x17;
        // The File action is stored as 0x105 and sent as 5. Positions 1, 3, 4 and 5 have no
        // setting and stay zero.
        const CHAR actions[11] = {5, 0, 2, 0, 0, 0, 3, 4, 6, 7, 8};
        std::memcpy(p.actions, actions, 11);
    } else {
        // The set for a scan without properties. max_arch_size is left out on purpose of the
        // comparison: it must arrive as zero.
        p.max_time_ms = 1000;
        p.max_arch_level = 16;
        p.max_compression_ratio = 1000;
        p.max_size_to_extract = 0x80000;
        p.ratio_check_threshold = 512;
        p.flags = 0x17;
        const CHAR actions[11] = {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1};
        std::memcpy(p.actions, actions, 11);
    }
    return p;
}

// Prints the record in groups of four bytes, so a failed comparison shows which 32-bit field
// differs: bytes 32 to 35, the flags, are the ninth group.
std::string Hex(const scan_params_t& p) {
    // Offsets and size are what the engine sees, so a changed layout has to stop the build here
    // rather than fail in a comparison.
    static_assert(sizeof(scan_params_t) == 68);
    const auto* b = reinterpret_cast<const unsigned char*>(&p);
    std::string out;
    char two[4];
    for (size_t i = 0; i < sizeof p; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        out += two;
        if (i % 4 == 3)
            out += ' ';
    }
    return out;
}

TEST_F(ScanBridgeProxy, EngineReceivesTheProfilesScannerSettingsOrTheNoPropertiesSet) {
    StartEngine();
    // Buffer with properties, buffer without, and the stream for the profile.
    ASSERT_EQ(ScanBuffer("abc", L"a.txt").hr, S_OK);
    ASSERT_EQ(ScanBuffer("abc", L"a.txt", false).hr, S_OK);
    CComPtr<IStream> s = StreamOf("abc");
    Bstr name(std::wstring(L"a.txt")), profile(kDefault), text;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    ASSERT_EQ(proxy_->ScanStreamForViruses(s, name.b, profile.b, &type, &list, &text.b), S_OK);
    // The fake stores records in call order: index 0 is the buffer with properties, 1 the one
    // without, 2 the stream. Stream and buffer must send the same record for one profile.
    ASSERT_EQ(engine_.params.size(), 3u);
    EXPECT_EQ(Hex(engine_.params[0]), Hex(Expected(true)));
    EXPECT_EQ(Hex(engine_.params[1]), Hex(Expected(false)));
    EXPECT_EQ(Hex(engine_.params[2]), Hex(Expected(true)));
    ASSERT_EQ(engine_.buffers.size(), 3u);
    EXPECT_EQ(engine_.buffers[2], "abc");
}

TEST_F(ScanBridgeProxy, ScannerFlagsAlwaysCarryBit0x10AndActionsOnlyTheirLowByte) {
    // Flags 0 become 0x10 and 0x7 becomes 0x17, while 0x810 already has the bit and stays as it
    // is. For the action, 0x105 is cut to 5 and 0xFF passes whole.
    struct Case {
        LONG flags;
        LONG file;
        ULONG sentFlags;
        CHAR sentFile;
    } cases[] = {{0, 1, 0x10, 1}, {0x7, 0x105, 0x17, 5}, {0x810, 0xFF, 0x810, CHAR(0xFF)}};
    for (const Case& c : cases) {
        scan_params_t p;
        std::memset(&p, 0, sizeof p);
        InitScanParams(p, 0);
        // The load needs the whole set and fails on a missing value, so all are written before the
        // two under test are replaced.
        SetScanner(kOther, kScanner);
        SetScanner(kOther, {{L"Flags", c.flags}, {L"Actions\\File", c.file}});
        LoadProfileScanSettings(p, kOther);
        EXPECT_EQ(p.flags, c.sentFlags) << c.flags;
        EXPECT_EQ(p.actions[0], c.sentFile) << c.file;
    }
}

TEST_F(ScanBridgeProxy, UnreadableScannerSettingFailsTheScanBeforeTheEngineIsCalled) {
    StartEngine();
    SetScanner(kOther, kScanner);
    {
        // The map is changed directly here rather than through Set, so the store's mutex has to be
        // taken by hand.
        std::lock_guard<std::mutex> lock(store_->mutex);
        store_->values.erase({kOther, L"Scanner\\MaxArchLevel"});
    }
    // The other settings are present, so this one missing value is enough to fail the scan. The
    // store's code comes back unchanged.
    EXPECT_EQ(ScanBuffer("abc", L"a.txt", true, kOther).hr, E_INVALIDARG);
    // A property array without a profile name is refused the same way.
    PropertyMap map;
    map[L"PR_SUBJECT"] = CComVariant(L"x");
    Props props(map);
    Bstr in(std::string("abc")), name(std::wstring(L"a")), text;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    EXPECT_EQ(proxy_->ScanBufferForViruses(in.b, name.b, props.p, nullptr, &type, &list, &text.b),
              DISP_E_TYPEMISMATCH);
    // Neither refused call may reach the engine, not even with a partly filled record.
    EXPECT_TRUE(engine_.params.empty());
}

TEST_F(ScanBridgeProxy, ScanWithoutMessagePropertiesReadsNoSetting) {
    StartEngine();
    // Forgets what SetUp and StartEngine did, so the log holds only what the scan itself does.
    store_->log.clear();
    ASSERT_EQ(ScanBuffer("abc", L"a.txt", false).hr, S_OK);
    EXPECT_TRUE(store_->log.empty());
}

// --- result words ------------------------------------------------------------------

TEST_F(ScanBridgeProxy, ResultWordsMapToRegistrationTypeAndText) {
    // Pairs in the table show single bits at work: 0x10 alone is infected, but 0x14, with 0x4
    // added, is suspicious. The word 0x1105 is a bad object when the password switch is 1 and a
    // suspicious archive when it is 0. A null text means that only the comparison with
    // result_flags_text applies.
    struct Case {
        uint32_t flags;
        LONG passwordBad;
        LONG type;
        const wchar_t* text;
    } cases[] = {
        {0x801, 0, rtClean, nullptr},
        {0x1001, 0, rtInfected | rtArchive, L"infected archive"},
        {0x1105, 1, rtBadObject, nullptr},
        {0x1105, 0, rtSuspiciousObject | rtArchive, nullptr},
        {0x1020, 0, rtBadObject, nullptr},
        {0x1080, 0, rtBadObject, nullptr},
        {0x1000, 0, rtClean | rtArchive, nullptr},
        {0x10, 0, rtInfected, L"incurable"},
        {0x14, 0, rtSuspiciousObject, nullptr},
        {0x2, 0, rtInfected, nullptr},
        {0, 0, rtClean, L"(none)"},
    };
    StartEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        engine_.objects = {{L"%path%", c.flags, {}}};
        // Written for each case, because the previous case may have left the switch at 1.
        SetScanner(kDefault, {{L"TreatPswrdArchivesAsBad", c.passwordBad}});
        Outcome o = ScanBuffer("data", L"mail.eml");
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.type, c.type);
        wchar_t expected[kyrix::kResultTextCapacity] = L"(none)";
        // A zero word sets no text at all, so the expected value then stays at the marker for a
        // null string.
        if (c.flags)
            kyrix::result_flags_text(expected, int32_t(c.flags), true);
        EXPECT_EQ(o.text, expected);
        // The literal checks result_flags_text itself; the comparison above would pass even if
        // that function and the proxy were wrong together.
        if (c.text) {
            EXPECT_EQ(o.text, c.text);
        }
        // The objects carry no virus reports, so there is no list even when the type is
        // rtInfected.
        EXPECT_FALSE(o.hasList);
        EXPECT_FALSE(o.hasCured);
    }
}

TEST_F(ScanBridgeProxy, FatalWordsAndFailedScansSetNoOutValue) {
    // Words with the top bit set come back unchanged as the HRESULT, while 0x10000000 is turned
    // into 0x90040000. In the last case the word is harmless and the final code 5 alone makes the
    // call fail with 0xFFFFFFFF.
    struct Case {
        uint32_t flags;
        uint32_t finalCode;
        HRESULT hr;
    } cases[] = {
        {0x10000000, 0, HRESULT(0x90040000)}, {0x80000000, 0, HRESULT(0x80000000)},
        {0xFFFFFFFF, 0, HRESULT(0xFFFFFFFF)}, {0x80000001, 0, HRESULT(0x80000001)},
        {0x1, 5, HRESULT(0xFFFFFFFF)}, // the scan did not complete
    };
    StartEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each object has a virus report, so an empty list below means that the failure suppressed
        // it, not that there was nothing to list.
        engine_.objects = {{L"%path%", c.flags, {{1, L"Virus"}}}};
        engine_.finalCode = c.finalCode;
        Outcome o = ScanBuffer("data", L"f");
        EXPECT_EQ(o.hr, c.hr);
        EXPECT_EQ(o.type, -1);
        EXPECT_EQ(o.text, L"(none)");
        EXPECT_FALSE(o.hasList);
    }
}

TEST_F(ScanBridgeProxy, VirusListKeysFollowTheObjectNames) {
    // The key drops the name up to its first backslash: C:\a\b.exe gives a\b.exe. With the archive
    // bit 0x1000 the mail's file name takes the place of the dropped part, so x\inner\v.com gives
    // mail.eml\inner\v.com. Objects o\same and p\same share the key "same" and appear in the order
    // of their full names, which puts First before Second although it was reported later.
    struct Case {
        const char* name;
        std::vector<fake::Object> objects;
        std::vector<std::pair<std::wstring, std::wstring>> keys;
    } cases[] = {
        {"plain object with a path", {{L"C:\\a\\b.exe", 0x1, {{1, L"V1"}}}}, {{L"a\\b.exe", L"V1"}}},
        {"plain object without backslash", {{L"%path%", 0x1, {{1, L"V1"}}}}, {{L"mail.eml", L"V1"}}},
        {"archive member",
         {{L"x\\inner\\v.com", 0x1001, {{1, L"V2"}}}},
         {{L"mail.eml\\inner\\v.com", L"V2"}}},
        {"two objects under one key, engine name order",
         {{L"p\\same", 0x1, {{1, L"Second"}}}, {L"o\\same", 0x1, {{1, L"First"}}}},
         {{L"same", L"First"}, {L"same", L"Second"}}},
        {"further report of one object is filed as Error",
         {{L"q\\obj", 0x1, {{1, L"A"}, {4, L"B"}}}},
         {{L"mail.eml", L"B"}, {L"obj", L"A"}}},
    };
    StartEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.objects = c.objects;
        Outcome o = ScanBuffer("data", L"mail.eml");
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_TRUE(o.hasList);
        EXPECT_EQ(o.keys, c.keys);
    }
    // Without a backslash the key is the file name alone, with or without the archive bit.
    EXPECT_EQ(VirusListKey(L"noslash", L"f.zip", 0x1000), L"f.zip");
}

// --- cured data --------------------------------------------------------------------

TEST_F(ScanBridgeProxy, CuredBufferComesBackWhole) {
    StartEngine();
    // In this word 0x8 is added to the infected bit 0x1, and the proxy then reports rtCured.
    engine_.objects = {{L"%path%", 0x9, {{1, L"V"}}}};
    engine_.cured = "cured!";
    Outcome o = ScanBuffer("infected data", L"f");
    ASSERT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.type, rtCured);
    EXPECT_EQ(o.cured, "cured!");
    EXPECT_EQ(o.keys.size(), 1u);
    // Cured without data: the type and text are out, the call fails.
    engine_.cured.clear();
    o = ScanBuffer("infected data", L"f");
    EXPECT_EQ(o.hr, E_UNEXPECTED);
    EXPECT_EQ(o.type, rtCured);
    EXPECT_FALSE(o.hasCured);
}

// Checks both directions: a shorter result must cut off the rest of the original, and a longer one
// must extend the stream.
TEST_F(ScanBridgeProxy, CuredStreamHoldsOnlyTheCuredBytes) {
    StartEngine();
    engine_.objects = {{L"%path%", 0x9, {{1, L"V"}}}};
    struct Case {
        std::string original, cured;
    } cases[] = {{"a long infected original", "short"}, {"tiny", "a cured copy longer than it"}};
    for (const Case& c : cases) {
        engine_.cured = c.cured;
        CComPtr<IStream> s = StreamOf(c.original);
        Bstr name(std::wstring(L"att.bin")), profile(kDefault), text;
        RegistrationType type{};
        SAFEARRAY* list = nullptr;
        ASSERT_EQ(proxy_->ScanStreamForViruses(s, name.b, profile.b, &type, &list, &text.b), S_OK);
        // The report makes the proxy return a new list on each pass, and the caller has to destroy
        // it.
        SafeArrayDestroy(list);
        EXPECT_EQ(type, rtCured);
        EXPECT_EQ(StreamBytes(s), c.cured);
    }
}

TEST_F(ScanBridgeProxy, StreamReadsOnlyThePasswordSwitchForArchives) {
    StartEngine();
    CComPtr<IStream> s = StreamOf("");
    Bstr name(std::wstring(L"att")), profile(kDefault), text;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    store_->log.clear();
    ASSERT_EQ(proxy_->ScanStreamForViruses(s, name.b, profile.b, &type, &list, &text.b), S_OK);
    // The result word has no archive bit, so the password switch does not matter and must not be
    // read.
    EXPECT_EQ(store_->Reads(L"Scanner\\TreatPswrdArchivesAsBad"), 0u);
    ASSERT_EQ(engine_.buffers.size(), 1u);
    // An empty stream is not skipped; the engine gets a call with an empty buffer.
    EXPECT_EQ(engine_.buffers[0], "");
    engine_.objects = {{L"x\\y", 0x1105, {}}};
    SetScanner(kDefault, {{L"TreatPswrdArchivesAsBad", 1}});
    CComPtr<IStream> archive = StreamOf("zip");
    ASSERT_EQ(proxy_->ScanStreamForViruses(archive, name.b, profile.b, &type, &list, &text.b), S_OK);
    // The log was not cleared in between, so this is the total of both scans: none for the first
    // and one for the archive.
    EXPECT_EQ(store_->Reads(L"Scanner\\TreatPswrdArchivesAsBad"), 1u);
    EXPECT_EQ(type, rtBadObject);
}

// --- the temporary-file road ----------------------------------------------------------

TEST_F(ScanBridgeProxy, DataAbove1MiBGoesThroughATemporaryFileThatIsGoneAfterwards) {
    StartEngine();
    // The limit itself still travels in memory: 0x100000 bytes go as a buffer, and one byte more
    // switches to a file.
    const std::string exact(0x100000, 'a');
    const std::string above(0x100001, 'b');
    ASSERT_EQ(ScanBuffer(exact, L"f").hr, S_OK);
    EXPECT_EQ(engine_.buffers.size(), 1u);
    EXPECT_TRUE(engine_.paths.empty());

    engine_.objects = {{L"%path%", 0x9, {{1, L"V"}}}};
    engine_.cured = "cured from the file";
    Outcome o = ScanBuffer(above, L"f");
    ASSERT_EQ(o.hr, S_OK);
    ASSERT_EQ(engine_.paths.size(), 1u);
    // Still the one buffer from the first scan, so the larger data was not sent both ways.
    EXPECT_EQ(engine_.buffers.size(), 1u);
    std::string path = platform::ToUtf8(engine_.paths[0]);
    EXPECT_EQ(fs::path(path).filename().string().substr(0, 3), "krx");
    EXPECT_EQ(fs::path(path).extension(), ".tmp");
    // The fake keeps the contents it saw during the call, because the file no longer exists once
    // the scan returns.
    EXPECT_EQ(engine_.fileContents[0], above);
    EXPECT_EQ(o.cured, "cured from the file");
    EXPECT_FALSE(fs::exists(path));

    // A failing scan removes the file as well.
    engine_.finalCode = 7;
    EXPECT_EQ(ScanBuffer(above, L"f").hr, HRESULT(0xFFFFFFFF));
    EXPECT_EQ(engine_.paths.size(), 2u);
    // Looks through the temporary folder for names starting with krx, so a leftover under a name
    // the engine never saw would be found too.
    EXPECT_TRUE(TempScanFiles().empty());
}

TEST_F(ScanBridgeProxy, TemporaryFilesOfConcurrentScansAreDistinct) {
    StartEngine();
    // Ten bytes over the limit, so that each thread's scan needs its own file.
    const std::string big(0x100000 + 10, 'c');
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (ScanBuffer(big, L"f").hr == S_OK)
                ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 4);
    ASSERT_EQ(engine_.paths.size(), 4u);
    std::set<std::wstring> distinct(engine_.paths.begin(), engine_.paths.end());
    // Four calls with fewer than four different paths would mean that two scans had shared a file,
    // and one could have deleted the other's data.
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_TRUE(TempScanFiles().empty());
}

// --- stream readers ----------------------------------------------------------------

TEST_F(ScanBridgeProxy, StreamReadersReadFromTheCurrentPosition) {
    CComPtr<IStream> s = StreamOf("0123456789");
    LARGE_INTEGER four{};
    four.QuadPart = 4;
    s->Seek(four, STREAM_SEEK_SET, nullptr);
    std::vector<uint8_t> bytes;
    // The count is the stream's size; Read stops at the end, and its count is returned.
    EXPECT_EQ(ReadStreamToBytes(s, bytes), 6u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "456789");
    CComPtr<IStream> empty = StreamOf("");
    // Old content must go even when nothing is read; otherwise an empty message would be checked
    // with the previous text.
    std::string text = "old";
    EXPECT_EQ(ReadStreamToText(empty, text), 0u);
    EXPECT_TRUE(text.empty());
}

// --- spam ----------------------------------------------------------------------------

class ScanBridgeSpam : public ScanBridgeProxy {
protected:
    // Writes the file first and raises the changed flag last, so a proxy that sees the flag finds
    // the file, its name and the switch already in place.
    void SetList(const std::string& utf16Bytes, LONG enabled = 1) {
        std::string path = platform::MachinePath("bwl.txt");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its name is published.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << utf16Bytes;
        store_->Set(kListKey, L"GlobalBWLFile", CComVariant(platform::FromUtf8(path).c_str()));
        store_->Set(kListKey, L"GlobalBWLEnabled", CComVariant(enabled));
        store_->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(1)));
    }
    static std::string Utf16(const std::wstring& text) { return platform::ToUtf16LE(text); }
    // The score pointer is passed straight through, so a call that sets no score leaves the
    // caller's number as it was.
    HRESULT CheckBuffer(const std::wstring& message, const PropertyMap& map, LONG enabled, LONG* type,
                        LONG* score, std::wstring* text) {
        Props props(map);
        Bstr in(message), out;
        RegistrationType t = RegistrationType(-1);
        HRESULT hr = proxy_->ScanBufferForSpam(in.b, props.p, &t, score, &out.b, enabled);
        *type = t;
        *text = out.Text();
        return hr;
    }
};

TEST_F(ScanBridgeSpam, SenderDomainsWhiteListedWholeSkipTheEngine) {
    // A line counts only if it starts with +*@ and the rest equals the sender's domain in the same
    // case. A line for one full address, or a star without the plus, excludes nobody.
    struct Case {
        const char* name;
        std::wstring list;
        std::wstring sender;
        bool excluded;
    } cases[] = {
        {"CR LF line", L"+*@white.test\r\n-x\r\n", L"a@white.test", true},
        {"bare line feed loses its last character", L"+*@white.test\n", L"a@white.test", false},
        {"last line without an end", L"-y\r\n+*@white.test", L"a@white.test", true},
        {"case matters", L"+*@white.test\r\n", L"a@White.test", false},
        {"full address is no domain line", L"+a@white.test\r\n", L"a@white.test", false},
        {"star alone", L"*@white.test\r\n", L"a@white.test", false},
        {"sender without @", L"+*@white.test\r\n", L"white.test", false},
        {"empty sender", L"+*@white.test\r\n", L"", false},
        {"byte-order mark is skipped", L"\xFEFF+*@white.test\r\n", L"a@white.test", true},
    };
    StartEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Raises the changed flag for each case; without it the proxy would go on answering from
        // the list of the case before.
        SetList(Utf16(c.list));
        EXPECT_EQ(proxy_->ExcludeSpamSift(c.sender), c.excluded);
    }
}

TEST_F(ScanBridgeSpam, VerdictGivesTypeScoreAndTextAndTheEngineGetsTheProfileValues) {
    StartEngine();
    SetList(Utf16(L"\xFEFF+*@white.test\r\n-black@x.test\r\n"));
    // Only a verdict above zero means spam and brings a text. Zero and negative verdicts are
    // clean, but their score is still handed out: verdict -3 gives 39.
    struct Case {
        LONG verdict;
        LONG type;
        const wchar_t* text;
    } cases[] = {{0, rtClean, L"(none)"},
                 {-3, rtClean, L"(none)"},
                 {1, rtSpam, L"spam reason"},
                 {5, rtSpam, L"spam reason"}};
    for (const Case& c : cases) {
        engine_.verdict = c.verdict;
        engine_.score = 42 + c.verdict;
        PropertyMap map;
        map[L"ProfileName"] = CComVariant(kDefault.c_str());
        map[L"PR_SENDER_EMAIL_ADDRESS"] = CComVariant(L"s@grey.test");
        LONG type = 0, score = 0;
        std::wstring text;
        ASSERT_EQ(CheckBuffer(L"Subject: hi\r\n\r\nbody", map, 1, &type, &score, &text), S_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(score, 42 + c.verdict);
        EXPECT_EQ(text, c.text);
    }
    ASSERT_FALSE(engine_.spamCalls.empty());
    const auto& call = engine_.spamCalls.back();
    EXPECT_EQ(call.options, 5);    // Spam\Flags
    EXPECT_EQ(call.maxZone, 11);   // Spam\MaxTimeZone
    EXPECT_EQ(call.minZone, 11);   // Spam\MinTimeZone
    EXPECT_EQ(call.scoreZone, 13); // Spam\ScoreTimeZone
    // The engine gets the whole list, both signs included, but without the byte-order mark that
    // the file began with.
    EXPECT_EQ(call.list, L"+*@white.test\r\n-black@x.test\r\n");
    EXPECT_EQ(call.text, L"Subject: hi\r\n\r\nbody");
    EXPECT_EQ(call.capacity1, 10000);
    EXPECT_EQ(call.capacity2, 0);
}

TEST_F(ScanBridgeSpam, ExcludedOrSwitchedOffChecksNeverReachTheEngine) {
    StartEngine();
    SetList(Utf16(L"+*@white.test\r\n"));
    PropertyMap map;
    map[L"ProfileName"] = CComVariant(kDefault.c_str());
    map[L"PR_SENDER_EMAIL_ADDRESS"] = CComVariant(L"s@white.test");
    LONG type = 0, score = 77;
    std::wstring text;
    ASSERT_EQ(CheckBuffer(L"m", map, 1, &type, &score, &text), S_OK);
    EXPECT_EQ(type, rtClean);
    // The sender is changed to one that no list line excludes, so from here on only the switch can
    // keep the engine out. The empty log shows that the switch is tested before any setting is
    // read.
    store_->log.clear();
    map[L"PR_SENDER_EMAIL_ADDRESS"] = CComVariant(L"s@grey.test");
    ASSERT_EQ(CheckBuffer(L"m", map, 0, &type, &score, &text), S_OK);
    EXPECT_EQ(type, rtClean);
    EXPECT_TRUE(store_->log.empty());
    // Neither an excluded sender nor a switched-off check writes a score, so the starting number
    // is still there.
    EXPECT_EQ(score, 77);
    EXPECT_TRUE(engine_.spamCalls.empty());

    // The stream is still read when the check is off.
    CComPtr<IStream> s = StreamOf("message");
    Bstr profile(kDefault), sender(std::wstring(L"s@grey.test")), out;
    RegistrationType t{};
    ASSERT_EQ(proxy_->ScanStreamForSpam(s, profile.b, sender.b, 0, &t, &score, &out.b), S_OK);
    STATSTG st{};
    ULARGE_INTEGER pos{};
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_CUR, &pos);
    // The position equals the length of "message", 7 bytes: the stream was read to its end
    // although no check followed.
    EXPECT_EQ(pos.QuadPart, 7u);
    (void)st;
    EXPECT_TRUE(engine_.spamCalls.empty());
}

TEST_F(ScanBridgeSpam, EmptyPropertyArrayUsesTheApplicationsDefaultProfile) {
    StartEngine();
    engine_.verdict = 1;
    LONG type = 0, score = 0;
    std::wstring text;
    // With no profile named, the spam settings must come from somewhere; the zone value 11 below
    // shows that they are those of the default profile.
    ASSERT_EQ(CheckBuffer(L"m", PropertyMap(), 1, &type, &score, &text), S_OK);
    EXPECT_EQ(type, rtSpam);
    ASSERT_EQ(engine_.spamCalls.size(), 1u);
    EXPECT_EQ(engine_.spamCalls[0].maxZone, 11);
    // A profile without the spam settings fails with the store's code.
    PropertyMap map;
    map[L"ProfileName"] = CComVariant(kOther.c_str());
    // SetUp writes Spam values for the default profile only, so the first read for this one fails.
    EXPECT_EQ(CheckBuffer(L"m", map, 1, &type, &score, &text), E_INVALIDARG);
}

TEST_F(ScanBridgeSpam, StreamCheckSendsTheMessageAsTextAndLargeOnesAsAFile) {
    StartEngine();
    engine_.verdict = 1;
    struct Case {
        std::string message;
        // The first message is UTF-8, where the bytes C3 A9 are one character, U+00E9, in the text
        // the engine gets. The second is one byte over 0x100000 and so goes by file.
        bool viaFile;
    } cases[] = {{"Subject: h\xC3\xA9\r\n\r\nx", false}, {std::string(0x100001, 'm'), true}};
    for (const Case& c : cases) {
        CComPtr<IStream> s = StreamOf(c.message);
        Bstr profile(kDefault), sender(std::wstring(L"s@grey.test")), out;
        RegistrationType t{};
        LONG score = 0;
        engine_.spamCalls.clear();
        ASSERT_EQ(proxy_->ScanStreamForSpam(s, profile.b, sender.b, 1, &t, &score, &out.b), S_OK);
        EXPECT_EQ(t, rtSpam);
        ASSERT_EQ(engine_.spamCalls.size(), 1u);
        if (c.viaFile) {
            EXPECT_FALSE(engine_.spamCalls[0].path.empty());
            EXPECT_FALSE(fs::exists(platform::ToUtf8(engine_.spamCalls[0].path)));
        } else {
            EXPECT_EQ(engine_.spamCalls[0].text, L"Subject: h\u00e9\r\n\r\nx");
        }
    }
    EXPECT_TRUE(TempScanFiles().empty());
}

TEST_F(ScanBridgeSpam, ListFileIsLoadedFirstAndAfterEachChangeAndTheFlagClearedBeforeTheRead) {
    StartEngine();
    SetList(Utf16(L"first"));
    // SetList raised the flag; it is lowered again to show that the first load does not depend on
    // it.
    store_->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(0)));
    // The first request loads whatever the flag says.
    EXPECT_EQ(proxy_->GetBWLBuffer(), L"first");
    SetList(Utf16(L"second"));
    store_->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(0)));
    // The file already holds "second", but without the flag the cached text is returned and the
    // file is not looked at.
    EXPECT_EQ(proxy_->GetBWLBuffer(), L"first");
    store_->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(1)));
    store_->log.clear();
    EXPECT_EQ(proxy_->GetBWLBuffer(), L"second");
    EXPECT_EQ(store_->Get(kListKey, L"GlobalBWLFileChanged").lVal, 0);
    // Cleared before the file name is read, so a change written during the load counts.
    std::vector<std::wstring> log = store_->log;
    auto cleared = std::find(log.begin(), log.end(), L"set GlobalBWLFileChanged=0");
    auto fileRead = std::find(log.begin(), log.end(), L"get GlobalBWLFile");
    ASSERT_NE(cleared, log.end());
    ASSERT_NE(fileRead, log.end());
    EXPECT_LT(cleared - log.begin(), fileRead - log.begin());
    // Switched off: the next load gives no text. A missing file too.
    SetList(Utf16(L"third"), 0);
    // SetList raised the flag, so a load took place and replaced "second" with nothing; the old
    // text must not outlive the switch.
    EXPECT_EQ(proxy_->GetBWLBuffer(), L"");
    store_->Set(kListKey, L"GlobalBWLEnabled", CComVariant(LONG(1)));
    store_->Set(kListKey, L"GlobalBWLFile", CComVariant(L"/nonexistent/list.txt"));
    store_->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(1)));
    EXPECT_EQ(proxy_->GetBWLBuffer(), L"");
}

TEST_F(ScanBridgeSpam, ConcurrentChecksLoadTheListOnceAndSeeItWhole) {
    StartEngine();
    std::wstring list;
    for (int i = 0; i < 2000; ++i)
        list += L"-black" + std::to_wstring(i) + L"@x.test\r\n";
    // The white entry stands at the very end, so a thread that saw a partly loaded list would miss
    // it and the count would fall below 8.
    list += L"+*@white.test";
    SetList(Utf16(list));
    store_->log.clear();
    std::atomic<int> excluded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (proxy_->ExcludeSpamSift(L"a@white.test"))
                ++excluded;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(excluded, 8);
    // The first thread loads the list and the others use its result, so the file name is read
    // once. The changed flag is still asked for by each of the 8 checks.
    EXPECT_EQ(store_->Reads(L"GlobalBWLFile"), 1u);
    EXPECT_EQ(store_->Reads(L"GlobalBWLFileChanged"), 8u);
}

TEST_F(ScanBridgeSpam, FailingListReadOnlyMeansNoExclusion) {
    StartEngine();
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        // Removing the value makes the flag unreadable. The sender check turns that failure into
        // "not excluded", so the mail would still be checked for spam.
        store_->values.erase({kListKey, L"GlobalBWLFileChanged"});
    }
    EXPECT_FALSE(proxy_->ExcludeSpamSift(L"a@white.test"));
    // The lock was released: the next request works.
    store_->Set(kListKey, L"GlobalBWLFileChanged", CComVariant(LONG(0)));
    // A lock kept after the failure would block this call for good. The text is empty because the
    // list is switched off in SetUp.
    EXPECT_EQ(proxy_->GetBWLBuffer(), L"");
}

// --- version and reload ----------------------------------------------------------------

TEST_F(ScanBridgeProxy, VersionLineNamesProductScannerEngineRecordsAndBaseDate) {
    // Months count from 0 and years from 1900, so this is 5 March 2012. Noon, with daylight saving
    // left to mktime, keeps the local date clear of the day's edges.
    struct tm t {};
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_year = 112;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    uint32_t march5 = uint32_t(mktime(&t));
    // The counts add up to the 600 records in the line. The date shown is that of the first entry,
    // although the second is 40 days newer.
    engine_.bases = {{march5, 100}, {march5 + 86400 * 40, 200}, {1, 300}};
    StartEngine();
    Bstr av, sv;
    ASSERT_EQ(proxy_->GetVersionString(&av.b, &sv.b), S_OK);
    EXPECT_EQ(av.Text(), L"plugin: 7.1.123, scanner: 5.0.3.2, engine: 1.2.4.3, virus records: 600, "
                         L"updated: 05.03.2012");
    EXPECT_EQ(sv.Text(), L"FakeSpam 1.0");
    // The spam engine's version is asked for through an ordinary spam call with special arguments,
    // which are checked below because nothing else marks it as a version request.
    ASSERT_EQ(engine_.spamCalls.size(), 1u);
    const auto& q = engine_.spamCalls[0];
    EXPECT_EQ(q.options, 0x80701);
    EXPECT_TRUE(q.listIsNull);
    EXPECT_EQ(q.maxZone, -1201);
    EXPECT_EQ(q.minZone, 1200);
    EXPECT_EQ(q.scoreZone, 0);
    EXPECT_EQ(q.textLength, 10);
    // The closing null is part of what is sent: nine characters and the null make the length of
    // 10.
    EXPECT_EQ(q.text, std::wstring(L"\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9) + L'\0');
    EXPECT_EQ(q.capacity1, 259);
    EXPECT_EQ(q.capacity2, 260);
}

TEST_F(ScanBridgeProxy, ProductVersionDropsAbsentPartsWithTheirDots) {
    // A dot stands only between parts that are present: without SubVersion the text is 7.123, and
    // SubVersion alone gives 2 with no dot before it.
    struct Case {
        std::vector<std::pair<const wchar_t*, const wchar_t*>> values;
        const wchar_t* text;
    } cases[] = {{{{L"Version", L"7"}, {L"Build", L"123"}}, L"7.123"},
                 {{{L"Version", L"7"}, {L"SubVersion", L"2"}, {L"Build", L"9"}}, L"7.2.9"},
                 {{{L"SubVersion", L"2"}}, L"2"},
                 {{}, L""}};
    for (const Case& c : cases) {
        PropertyMap map;
        for (const auto& v : c.values)
            map[v.first] = CComVariant(v.second);
        EXPECT_EQ(ProductVersionText(map), c.text);
    }
}

TEST_F(ScanBridgeProxy, VersionFailsWithoutBaseRecordsAndSucceedsWithoutTheSpamEngine) {
    // Set before StartEngine, so that the engine is served without its spam part from the
    // beginning.
    engine_.serveSpam = false;
    StartEngine();
    Bstr av, sv;
    ASSERT_EQ(proxy_->GetVersionString(&av.b, &sv.b), S_OK);
    EXPECT_EQ(sv.Text(), L"");
    engine_.bases.clear();
    Bstr av2, sv2;
    EXPECT_EQ(proxy_->GetVersionString(&av2.b, &sv2.b), HRESULT(0xFFFFFFFF));
    EXPECT_EQ(av2.b, nullptr);
    // Brings one record back, so that the next failure can come only from the store.
    engine_.bases = {{1, 1}};
    store_->enumFailure = E_ACCESSDENIED;
    EXPECT_EQ(proxy_->GetVersionString(&av2.b, &sv2.b), E_ACCESSDENIED);
}

TEST_F(ScanBridgeProxy, ReloadSendsAnEmptyTextAndMapsTheAnswer) {
    StartEngine();
    struct Case {
        const wchar_t* password;
        LONG answer;
        HRESULT hr;
    } cases[] = {{L"secret", 0, S_OK}, {L"", 0, S_OK}, {nullptr, 3, HRESULT(0xFFFFFFFF)}};
    for (const Case& c : cases) {
        engine_.reloadAnswer = c.answer;
        // Stays null for the case without a password, so a null argument is tested as well as an
        // empty one.
        Bstr pwd;
        if (c.password)
            pwd.b = SysAllocString(c.password);
        EXPECT_EQ(proxy_->ReloadBases(pwd.b), c.hr);
    }
    // The password never reaches the engine: "secret", an empty one and a null one all arrive as
    // an empty text.
    EXPECT_EQ(engine_.reloadTexts, (std::vector<std::wstring>{L"", L"", L""}));
}

// Joins whatever files lie in the log folder, so the test need not know the log's file name. A
// missing folder gives an empty text.
std::string LogsText() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::MachinePath("logs"), ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return all;
}

// isText decides which argument is stored, text as REG_SZ or number as REG_DWORD; the other is
// ignored.
void SetLogging(const wchar_t* name, const std::wstring& text, DWORD number, bool isText) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Logging", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (isText)
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       DWORD((text.size() + 1) * sizeof(WCHAR)));
    else
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
}

TEST_F(ScanBridgeProxy, ScanResultsAndFailuresAreLogged) {
    fs::create_directories(platform::MachinePath("logs"));
    // Both settings are written before the proxy is created, so logging is configured by the time
    // of the first scan.
    SetLogging(L"DumpToLog", L"", 3, false);
    SetLogging(L"DebugLogsPath", platform::FromUtf8(platform::MachinePath("logs")), 0, true);
    StartEngine();
    engine_.objects = {{L"%path%", 0x1, {{1, L"V"}}}};
    ASSERT_EQ(ScanBuffer("data", L"f").hr, S_OK);
    // The object's word is still 0x1, so only the final code makes this scan fail. That gives the
    // log one success and one failure to record.
    engine_.finalCode = 5;
    ASSERT_EQ(ScanBuffer("data", L"f").hr, HRESULT(0xFFFFFFFF));
    const char* const wanted[] = {
        "Log started",
        "Entering CKRXScanEngineProxy::ScanBufferForViruses",
        "ScanResult: client: 0 server: 1 retSize: 0",
        "RT = rtInfected ",
        "Client is fail!",
        "Error in CKRXScanEngineProxy::ScanBufferForViruses: -1",
    };
    // The logger writes from its own thread; wait (bounded) for the last line.
    std::string log;
    // Waits at most 200 times 50 ms, 10 seconds. The error of the second scan is the last line
    // expected, so the earlier ones should be there once it appears.
    for (int i = 0; i < 200 && log.find(wanted[5]) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = LogsText();
    }
    for (const char* w : wanted)
        EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
}

TEST_F(ScanBridgeProxy, ErrorInfoIsSupportedForTheProxyInterfaceOnly) {
    StartEngine();
    EXPECT_EQ(proxy_->InterfaceSupportsErrorInfo(IID_IKRXScanEngineProxy), S_OK);
    // S_FALSE is the interface's way to say "not supported"; it counts as success for SUCCEEDED,
    // so the exact value has to be compared.
    EXPECT_EQ(proxy_->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
}

} // namespace
