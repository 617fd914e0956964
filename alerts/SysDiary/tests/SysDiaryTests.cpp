// The event-log alerter: the source's registry values, events of every type with
// their category, id and strings as the event log stores them, failures returned as
// HRESULTs, one source handle per object, and the module's registration.
#include "Common/HRX.h"
#include "alerts/SysDiary/KRXELAlerter.h"
#include "alerts/SysDiary/KRXELAlerterObj.h"
#include "platform/base/Handle.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

// Drives the alerter both through COM, as a registered module loaded into this process, and
// directly as a CKRXELAlerterObj linked into the test. Calls go in through Initialize and Alert,
// and results are read back from the registry, the Application log and the module's own log file.
// Alert needs a successful Initialize on the same object first, because that call opens the handle
// it reports through. Record counts are absolute, so a test relies on an Application log with no
// records from before it.
STRATA_EXE_MODULE(_AtlModule)

namespace {

using platform::eventlog::EventRecord;

// The component ignores the application name, so this default only stands for a plausible caller
// and no expected value depends on it.
const wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

// A SAFEARRAY(BSTR) the test owns.
struct Strings {
    SAFEARRAY* array = nullptr;
    explicit Strings(const std::vector<std::wstring>& texts) {
        // An empty list still creates an array, of one dimension with zero elements, which is a
        // different input to Alert than a null pointer.
        array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
        for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
            BSTR b = SysAllocStringLen(texts[i].data(), static_cast<UINT>(texts[i].size()));
            // SafeArrayPutElement stores its own copy of a BSTR, so the local one is freed in each
            // round and the array's copies go with SafeArrayDestroy.
            SafeArrayPutElement(array, &i, b);
            SysFreeString(b);
        }
    }
    ~Strings() { SafeArrayDestroy(array); }
};

// Reads the whole log anew on each call and does not filter by source, so every readable record
// counts. The tests take back() as the newest one.
std::vector<EventRecord> Events() {
    return platform::eventlog::ReadRecords(L"Application");
}

// The raw lines of the Application log (records whose type the reader does not know
// are only there).
std::vector<std::string> RawLines() {
    std::vector<std::string> lines;
    // If the log file does not exist the stream fails to open, getline stops at once and the
    // result is an empty list, the same as for a log without records.
    std::ifstream in(platform::eventlog::LogFilePath(L"Application"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Value {
    DWORD type = 0;
    std::vector<BYTE> data;
    // Set only when the data was really read, which tells a missing value from one that exists
    // with no data.
    bool found = false;
};

Value ReadValue(HKEY root, const std::wstring& key, const wchar_t* name) {
    Value v;
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return v;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size; the second fetches the data. The
    // last resize then fits the vector to the byte count the second query gave back.
    if (RegQueryValueExW(k, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
        v.data.resize(size);
        v.found = RegQueryValueExW(k, name, nullptr, &v.type, v.data.data(), &size) == ERROR_SUCCESS;
        v.data.resize(size);
    }
    RegCloseKey(k);
    return v;
}

std::wstring TextOf(const Value& v) {
    // A missing value or one of another type becomes a marker text, so the comparison fails with a
    // readable message instead of matching an empty string.
    if (!v.found || (v.type != REG_SZ && v.type != REG_EXPAND_SZ))
        return L"<no text>";
    std::wstring s(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(WCHAR));
    // Going through c_str() cuts at the first zero: "ab" stored with its terminator is three
    // characters and comes back as two. The stored length is therefore lost here and has to be
    // checked on the data itself.
    return s.c_str();
}

DWORD DwordOf(const Value& v) {
    // The marker for a missing or malformed value must differ from the numbers the tests expect,
    // here 7 and 9.
    if (!v.found || v.type != REG_DWORD || v.data.size() != sizeof(DWORD))
        return 0xFFFFFFFF;
    DWORD d = 0;
    memcpy(&d, v.data.data(), sizeof d);
    return d;
}

// The built module, registered in the test's machine and created through COM, as the
// component host creates it.
class AlerterModule : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        // Registration has to come first, since CoCreateInstance finds the module through the
        // class keys that regsvr writes.
        ASSERT_EQ(0, testsupport::RunCommand(testsupport::BinPath("regsvr") + " " +
                                                 testsupport::BinPath("SysDiary.so") + " 2>&1",
                                             &out))
            << out;
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(S_OK, alerter.CoCreateInstance(CLSID_KRXELAlerter, nullptr, CLSCTX_INPROC_SERVER));
        // The second interface is asked of the same object, not of a new one, so the handle opened
        // by Initialize is the one Alert reports through.
        ASSERT_EQ(S_OK, alerter->QueryInterface(IID_IKRXEInitialize, reinterpret_cast<void**>(&init.p)));
    }
    void TearDown() override {
        // Both references must be gone before CoUninitialize, because releasing an object after
        // its library has been shut down could call into unloaded code.
        init.Release();
        alerter.Release();
        CoUninitialize();
    }
    HRESULT Initialize(const wchar_t* app = kAppRoot) {
        CComBSTR name(app);
        // A null app arrives as a null BSTR and an empty one as an allocated BSTR of length zero,
        // so the two are separate inputs. The BSTR belongs to this function and is freed when it
        // returns.
        return init->Initialize(app ? name.m_str : nullptr);
    }
    CComPtr<IKRXELAlerter> alerter;
    CComPtr<IKRXEInitialize> init;
};

TEST_F(AlerterModule, InitializeWritesTheSourceValuesBesideTheModule) {
    ASSERT_EQ(S_OK, Initialize());
    // The library name is spelled out instead of taken from SYSDIARY_MESSAGE_FILE, so a change of
    // the macro shows up here.
    const std::wstring messageFile = platform::FromUtf8(testsupport::BinDir()) + L"/kvmsgs.dll";
    Value types = ReadValue(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, L"TypesSupported");
    Value events = ReadValue(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, L"EventMessageFile");
    Value categories = ReadValue(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, L"CategoryMessageFile");
    Value count = ReadValue(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, L"CategoryCount");
    // 7 is error (1), warning (2) and information (4) combined. The audit types are not in the
    // mask.
    EXPECT_EQ(7u, DwordOf(types));
    EXPECT_EQ(9u, DwordOf(count));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), events.type);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), categories.type);
    EXPECT_EQ(messageFile, TextOf(events));
    EXPECT_EQ(messageFile, TextOf(categories));
    // The data counts the terminating zero and nothing more.
    EXPECT_EQ((messageFile.size() + 1) * sizeof(WCHAR), events.data.size());
    // The source writes to the Application log.
    EXPECT_EQ(L"Application", platform::eventlog::LogOfSource(SYSDIARY_EVENT_SOURCE));
}

TEST_F(AlerterModule, EveryApplicationNameRegistersTheOneSource) {
    // Each round registers again on the same object, which closes the previous handle and opens
    // the existing key instead of failing on it.
    for (const wchar_t* app : {kAppRoot, L"", static_cast<const wchar_t*>(nullptr), L"Other App"}) {
        SCOPED_TRACE(app ? platform::ToUtf8(app) : "<null>");
        ASSERT_EQ(S_OK, Initialize(app));
        EXPECT_EQ(7u, DwordOf(ReadValue(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, L"TypesSupported")));
        Strings s({L"from the app"});
        ASSERT_EQ(S_OK, alerter->Alert(elInformation, 1, 1, s.array));
        ASSERT_FALSE(Events().empty());
        EXPECT_EQ(SYSDIARY_EVENT_SOURCE, Events().back().source);
    }
    // The log is not emptied between rounds: one record from each of the four names is still
    // there.
    EXPECT_EQ(4u, Events().size());
}

TEST_F(AlerterModule, AlertOfEveryTypeReachesTheApplicationLog) {
    ASSERT_EQ(S_OK, Initialize());
    // Alert casts the enumerator straight to the log's type word without a mapping, so the numbers
    // of _elType must equal the EVENTLOG values. This table holds them together.
    struct Case {
        _elType type;
        WORD logType;
    } cases[] = {
        {elSuccess, EVENTLOG_SUCCESS},
        {elError, EVENTLOG_ERROR_TYPE},
        {elWarning, EVENTLOG_WARNING_TYPE},
        {elInformation, EVENTLOG_INFORMATION_TYPE},
        {elAuditSuccess, EVENTLOG_AUDIT_SUCCESS},
        {elAuditFailure, EVENTLOG_AUDIT_FAILURE},
    };
    // A line break, an empty text in the middle and a tab are the hard cases for a log kept as
    // lines with tabs between fields. Comparing the whole vector shows that no text is split,
    // dropped or merged.
    const std::vector<std::wstring> texts = {L"Context\r\nScan: 0x80004005 - failed", L"", L"third\tpart"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        {
            // The array is destroyed at the end of the inner block, before the log is read, so the
            // record cannot depend on the caller's memory.
            Strings s(texts);
            ASSERT_EQ(S_OK, alerter->Alert(c.type, 2, 1002, s.array));
            // The array is still the caller's, whole.
            LONG index = 2;
            BSTR back = nullptr;
            ASSERT_EQ(S_OK, SafeArrayGetElement(s.array, &index, &back));
            EXPECT_STREQ(L"third\tpart", back);
            SysFreeString(back);
        }
        auto events = Events();
        ASSERT_FALSE(events.empty());
        const EventRecord& r = events.back();
        EXPECT_EQ(c.logType, r.type);
        EXPECT_EQ(2u, r.category);
        EXPECT_EQ(1002u, r.eventId);
        EXPECT_EQ(SYSDIARY_EVENT_SOURCE, r.source);
        EXPECT_EQ(texts, r.strings);
        // The server runs inside the calling process, so the record carries the test's own process
        // id.
        EXPECT_EQ(static_cast<DWORD>(getpid()), r.processId);
    }
    EXPECT_EQ(6u, Events().size());
}

TEST_F(AlerterModule, EventTextComesFromTheMessageTable) {
    ASSERT_EQ(S_OK, Initialize());
    Strings s({L"MailHost: scan failed"});
    ASSERT_EQ(S_OK, alerter->Alert(elError, 2, 1002, s.array));
    // The same array serves both calls, because Alert copies the texts and leaves the array
    // unchanged.
    ASSERT_EQ(S_OK, alerter->Alert(elWarning, 0, 4711, s.array));
    auto events = Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(L"Kyrix Strata Suite error: MailHost: scan failed", platform::eventlog::MessageText(events[0]));
    // An id the table lacks shows its strings.
    EXPECT_EQ(L"MailHost: scan failed", platform::eventlog::MessageText(events[1]));
}

TEST_F(AlerterModule, NullOrEmptyStringsReportNoInsertionStrings) {
    ASSERT_EQ(S_OK, Initialize());
    Strings empty({});
    // Null skips the element type check, while the empty array passes it as VT_BSTR with a count
    // of 0. Both then reach ReportEventW with no string table.
    ASSERT_EQ(S_OK, alerter->Alert(elWarning, 5, 77, nullptr));
    ASSERT_EQ(S_OK, alerter->Alert(elWarning, 5, 78, empty.array));
    auto events = Events();
    ASSERT_EQ(2u, events.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(77u + i, events[i].eventId);
        EXPECT_TRUE(events[i].strings.empty());
    }
}

TEST_F(AlerterModule, CategoryKeepsItsLowSixteenBitsAndTheIdAllThirtyTwo) {
    ASSERT_EQ(S_OK, Initialize());
    // The category is narrowed to a WORD, so 0x12345 is stored as 0x2345 and -1 as 0xFFFF. The id
    // only changes from signed to unsigned: 0xC0001002 is negative as a LONG but returns with the
    // same bits, and 65536 is not cut to 0.
    struct Case {
        LONG category;
        LONG id;
        WORD category16;
        DWORD id32;
    } cases[] = {
        {0, 0, 0, 0},
        {65535, 65536, 65535, 65536},
        {0x12345, static_cast<LONG>(0xC0001002), 0x2345, 0xC0001002},
        {-1, -1, 0xFFFF, 0xFFFFFFFF},
    };
    Strings s({L"x"});
    for (const auto& c : cases)
        ASSERT_EQ(S_OK, alerter->Alert(elInformation, c.category, c.id, s.array));
    auto events = Events();
    ASSERT_EQ(std::size(cases), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(cases[i].category16, events[i].category) << i;
        EXPECT_EQ(cases[i].id32, events[i].eventId) << i;
    }
}

TEST_F(AlerterModule, TypeOutsideTheEnumerationIsPassedUnchanged) {
    ASSERT_EQ(S_OK, Initialize());
    Strings s({L"odd"});
    // 3 has the error and warning bits set together and equals neither type. Alert does no range
    // check on the type, so the call succeeds.
    ASSERT_EQ(S_OK, alerter->Alert(static_cast<_elType>(3), 6, 4242, s.array));
    // The log keeps the record under a type word of its own; category, id and the
    // string are there as given.
    auto lines = RawLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("\tUnknown\t6\t4242\tKyrix Strata Suite\t")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("\t1\todd")) << lines[0];
}

TEST_F(AlerterModule, FailuresAreReturned) {
    Strings s({L"x"});
    // Before Initialize there is no source handle.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), alerter->Alert(elError, 2, 1002, s.array));
    ASSERT_EQ(S_OK, Initialize());
    // An array of another element type holds no texts.
    SAFEARRAY* variants = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    // The element type is checked before anything is reported, so this fails although the source
    // is now open.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, alerter->Alert(elError, 2, 1002, variants));
    SafeArrayDestroy(variants);
    // Neither failed call may leave a record. The raw lines are used because Events() could miss
    // one with an unknown type.
    EXPECT_TRUE(RawLines().empty());
}

TEST_F(AlerterModule, ErrorInformationIsClaimedForTheAlerterOnly) {
    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(S_OK, alerter->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info.p)));
    EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(IID_IKRXELAlerter));
    // Implementing an interface is not enough: the object supports IKRXEInitialize too, but the
    // answer is S_OK for the one compared IID.
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IKRXEInitialize));
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IUnknown));
}

TEST_F(AlerterModule, AlertThroughDispatch) {
    ASSERT_EQ(S_OK, Initialize());
    CComPtr<IDispatch> dispatch;
    // The class derives from two dispatch interfaces, and its COM map answers IDispatch with the
    // one of IKRXELAlerter. Otherwise the name Alert would not be found here.
    ASSERT_EQ(S_OK, alerter->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)));
    LPOLESTR name = const_cast<LPOLESTR>(L"Alert");
    DISPID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    // A caller may keep this number instead of asking by name, so moving the method within the
    // interface would break it.
    EXPECT_EQ(0x60020000, id);
    Strings s({L"late bound"});
    // Arguments go in reverse order.
    VARIANT args[4];
    for (auto& a : args)
        VariantInit(&a);
    args[3].vt = VT_I4;
    args[3].lVal = elWarning;
    args[2].vt = VT_I4;
    args[2].lVal = 3;
    args[1].vt = VT_I4;
    args[1].lVal = 1234;
    args[0].vt = VT_ARRAY | VT_BSTR;
    // The array is only lent to the argument. VariantClear must not be called on it, because s
    // destroys the array at the end of the test.
    args[0].parray = s.array;
    DISPPARAMS params = {args, nullptr, 4, 0};
    ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
    auto events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, events[0].type);
    EXPECT_EQ(3u, events[0].category);
    EXPECT_EQ(1234u, events[0].eventId);
    EXPECT_EQ(std::vector<std::wstring>{L"late bound"}, events[0].strings);
}

void SetLogging(const wchar_t* name, const std::wstring& text, DWORD number, bool isText) {
    HKEY key = nullptr;
    // An ASSERT in a helper leaves only the helper, so a failure here is recorded while the
    // calling test goes on.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Logging",
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (isText)
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    else
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    RegCloseKey(key);
}

std::string ModuleLog() {
    std::ifstream in(platform::MachinePath("logs") + "/SysDiary.log", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Dropping the zero bytes lets a narrow search text also match ASCII characters that were
    // written as wide ones. A missing file gives an empty string, which the waiting loop treats as
    // not ready.
    log.erase(std::remove(log.begin(), log.end(), '\0'), log.end());
    return log;
}

// The module's own log: the banner of a new object and the trace lines, but no error
// line for a failed call.
TEST(AlerterLog, BannerAndTracesWithoutErrorLines) {
    std::filesystem::create_directories(platform::MachinePath("logs"));
    // The settings must be in place before the object is created, since FinalConstruct initialises
    // the logger and writes the banner at once.
    SetLogging(L"DumpToLog", L"", 3, false);
    SetLogging(L"DebugLogsPath", platform::FromUtf8(platform::MachinePath("logs")), 0, true);
    std::string out;
    ASSERT_EQ(0,
              testsupport::RunCommand(
                  testsupport::BinPath("regsvr") + " " + testsupport::BinPath("SysDiary.so") + " 2>&1", &out))
        << out;
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        CComPtr<IKRXELAlerter> alerter;
        ASSERT_EQ(S_OK, alerter.CoCreateInstance(CLSID_KRXELAlerter, nullptr, CLSCTX_INPROC_SERVER));
        // Before Initialize the report fails.
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), alerter->Alert(elError, 0, 1, nullptr));
        CComPtr<IKRXEInitialize> init;
        ASSERT_EQ(S_OK, alerter->QueryInterface(IID_IKRXEInitialize, reinterpret_cast<void**>(&init.p)));
        ASSERT_EQ(S_OK, init->Initialize(nullptr));
    }
    CoUninitialize();
    // The order follows the calls above: the banner at creation, then the failing Alert, then the
    // registration. Alert's exit line is expected even though it throws, because the tracer is a
    // local object and is destroyed while the exception passes.
    const char* const wanted[] = {
        "*************************** Log started ***************************",
        "Entering CKRXELAlerterObj::Alert",
        "Exiting CKRXELAlerterObj::Alert",
        "Entering CKRXELAlerterObj::RegisterEventSourceW",
        "Exiting CKRXELAlerterObj::RegisterEventSourceW",
    };
    // The logger writes from its own thread: wait, bounded, for the last line.
    std::string log;
    // At most 200 rounds of 50 ms, about ten seconds. After that the checks below run on whatever
    // was read and report what is missing.
    for (int i = 0; i < 200 && log.find(wanted[4]) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = ModuleLog();
    }
    size_t at = 0;
    // Each search starts at the previous hit, which also proves the order. A missing line leaves
    // the position as it was, so the remaining ones are still checked.
    for (const char* w : wanted) {
        size_t found = log.find(w, at);
        EXPECT_NE(std::string::npos, found) << "missing or out of order: " << w << "\n" << log;
        if (found != std::string::npos)
            at = found;
    }
    EXPECT_EQ(std::string::npos, log.find("Error")) << log;
}

TEST(AlerterRegistration, ClassAndAppIdKeys) {
    std::string out;
    ASSERT_EQ(0,
              testsupport::RunCommand(
                  testsupport::BinPath("regsvr") + " " + testsupport::BinPath("SysDiary.so") + " 2>&1", &out))
        << out;
    const std::wstring clsid = L"CLSID\\{66533B88-C27B-494E-A153-DF1181194DFF}";
    const std::wstring appId = L"{E3DD1AA8-9094-4CBF-98AC-3757011A9ACB}";
    // A null value name reads the key's default value. The expected texts repeat those in
    // DECLARE_REGISTRY_CLASS and in the module's AppID registration, so a change there has to be
    // made here as well.
    struct Case {
        std::wstring key;
        const wchar_t* value;
        std::wstring expected;
    } cases[] = {
        {clsid, nullptr, L"KRXELAlerter Class"},
        {clsid, L"AppID", appId},
        {clsid + L"\\ProgID", nullptr, L"SysDiary.KRXELAlerter.1"},
        {clsid + L"\\VersionIndependentProgID", nullptr, L"SysDiary.KRXELAlerter"},
        {clsid + L"\\InprocServer32", L"ThreadingModel", L"Free"},
        {clsid + L"\\InprocServer32", nullptr, platform::FromUtf8(testsupport::BinPath("SysDiary.so"))},
        {clsid + L"\\TypeLib", nullptr, L"{8F0E10CB-18E5-48FD-AFF4-B39BF5E7F8B7}"},
        {L"SysDiary.KRXELAlerter\\CurVer", nullptr, L"SysDiary.KRXELAlerter.1"},
        {L"AppID\\" + appId, nullptr, L"SysDiary"},
        {L"AppID\\SysDiary.DLL", L"AppID", appId},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, TextOf(ReadValue(HKEY_CLASSES_ROOT, c.key, c.value)))
            << platform::ToUtf8(c.key) << " " << (c.value ? platform::ToUtf8(c.value) : "(default)");
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CLASSES_ROOT, (clsid + L"\\Programmable").c_str(), 0, KEY_READ, &k));
    // The key's existence is the whole check; k stays null when opening fails, and then there is
    // nothing to close.
    if (k)
        RegCloseKey(k);
}

// The event source object itself, linked into the test.
TEST(AlerterSource, MessageFileIsBesideTheModule) {
    // The cut is after the last separator of either kind. For "/SysDiary.so" that is position 0,
    // which keeps "/"; in "/opt/a\b/SysDiary.so" the last one is '/', so the backslash stays part
    // of the folder.
    struct Case {
        const wchar_t* module;
        const wchar_t* file; // null: E_FAIL
    } cases[] = {
        {L"/opt/strata/bin/SysDiary.so", L"/opt/strata/bin/kvmsgs.dll"},
        {L"/SysDiary.so", L"/kvmsgs.dll"},
        {L"C:\\Program Files\\Strata\\SysDiary.dll", L"C:\\Program Files\\Strata\\kvmsgs.dll"},
        {L"/opt/a\\b/SysDiary.so", L"/opt/a\\b/kvmsgs.dll"},
        {L"SysDiary.so", nullptr},
        {L"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.module));
        if (c.file) {
            EXPECT_EQ(c.file, CKRXELAlerterObj::MessageFileForModule(c.module));
            continue;
        }
        try {
            CKRXELAlerterObj::MessageFileForModule(c.module);
            ADD_FAILURE() << "no failure";
        } catch (const HRXEx& e) {
            EXPECT_EQ(E_FAIL, e.GetHr());
        }
    }
}

TEST(AlerterSource, RegisteringAgainKeepsOneHandleAndDestructionClosesIt) {
    size_t before = 0;
    {
        CKRXELAlerterObj source;
        EXPECT_EQ(nullptr, source.SourceHandle());
        source.RegisterEventSourceW();
        ASSERT_NE(nullptr, source.SourceHandle());
        // Counted after the first registration: what the process opens once (the
        // logger's state) is then open already.
        before = platform::OpenHandleCount();
        source.RegisterEventSourceW();
        source.RegisterEventSourceW();
        // Each registration closes the old handle before it opens a new one and also closes its
        // registry key. A leak of either would raise this count.
        EXPECT_EQ(before, platform::OpenHandleCount());
        ASSERT_NE(nullptr, source.SourceHandle());
        std::wstring file =
            TextOf(ReadValue(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, L"EventMessageFile"));
        // Linked into the test, the code takes the test program as its own module, so the folder
        // is not compared.
        EXPECT_NE(std::wstring::npos, file.rfind(L"/kvmsgs.dll")) << platform::ToUtf8(file);
        Strings s({L"once"});
        source.Alert(elInformation, 0, 1, s.array);
        EXPECT_EQ(1u, Events().size());
    }
    // The count was taken with one source open, so the destructor must bring it down by exactly
    // one.
    EXPECT_EQ(before - 1, platform::OpenHandleCount());
}

TEST(AlerterSource, ObjectsKeepTheirOwnHandles) {
    CKRXELAlerterObj a, b;
    a.RegisterEventSourceW();
    b.RegisterEventSourceW();
    ASSERT_NE(nullptr, a.SourceHandle());
    ASSERT_NE(nullptr, b.SourceHandle());
    EXPECT_NE(a.SourceHandle(), b.SourceHandle());
    Strings s({L"a"});
    // This object reports after the other one has registered, which would fail if the second
    // registration had closed or replaced the first handle.
    a.Alert(elInformation, 0, 1, s.array);
    b.Alert(elInformation, 0, 2, s.array);
    EXPECT_EQ(2u, Events().size());
}

} // namespace
