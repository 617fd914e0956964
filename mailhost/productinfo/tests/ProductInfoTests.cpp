/*
 * Runs the one CUpdaterWatcherImpl with an engine double, a settings store over a map and a COM
 * alerter double, and checks what comes out in three places: the map handed out by the COM object,
 * the log and the recorded events. The fixture prepares the inputs before Start, which returns
 * with the first check done; later checks go on in the background until Stop. A changed engine
 * stamp is what makes a later check report again. Engine double, event list and watcher are shared
 * by the whole process, so stamps are atomic and events are locked. The remaining tests cover
 * static helpers, late-bound calls, stream and text helpers, and the engine client without an
 * engine.
 */
#include "mailhost/productinfo/EngineInfo.h"
#include "mailhost/productinfo/StreamUtils.h"
#include "mailhost/productinfo/UpdaterWatcherImpl.h"
#include "mailhost/productinfo/UpdaterWatcherObj.h"
#include "mailhost/productinfo/tests/TestSupport.h"

#include "Common/HRX.h"

#include "platform/automation/ObjIdl.h"
#include "sharedtypes/SharedTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

using namespace pitest;

namespace {

class CEngineDouble : public ProductInfo::IEngineInfoSource {
public:
    std::atomic<uint32_t> stamp{1000};
    uint32_t GetBaseInfo(ProductInfo::EngineAnswer& answer) override {
        // Loaded once, so the stamp of daily.cvd and the returned stamp agree even if a test
        // changes the value during the call.
        uint32_t s = stamp.load();
        if (s == 0)
            return 0;
        answer.scanner.parts[0] = 8, answer.scanner.parts[1] = 1, answer.scanner.parts[2] = 2;
        answer.scanner.parts[3] = 3;
        answer.engine.parts[0] = 9, answer.engine.parts[3] = 7;
        answer.bases = {{L"daily.cvd", s, 100}, {L"main.cvd", 50, 23}};
        return s;
    }
    std::wstring GetSpamSiftVersion() override { return L"3.1"; }
};

CEngineDouble g_engine;

// One recorded alert. In these tests type 2 is the warning about an outdated file and type 4 the
// version report.
struct Event {
    long type, category, id;
    std::wstring text;
};
std::mutex g_eventsLock;
// Grows for the life of the process and is not cleared by the fixture, so a test that expects an
// exact count must start with it empty.
std::vector<Event> g_events;
std::atomic<long> g_initialized{0};

// The same id in two forms: as text for the settings entry that names the alerter's class, and as
// a GUID for registering the class object. They must change together, or the lookup no longer
// leads to the double.
const wchar_t kAlerterClsid[] = L"{6F3A2B1C-4D5E-4F60-9A7B-8C9D0E1F2A3B}";
STRATA_DEFINE_GUID(CLSID_AlerterDouble, 0x6F3A2B1C, 0x4D5E, 0x4F60, 0x9A, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F, 0x2A,
                   0x3B);

// The event-log alerter as the watcher uses it: initialise, then one alert.
class CAlerterDouble : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<IKRXEInitialize>,
                       public IKRXELAlerter {
public:
    BEGIN_COM_MAP(CAlerterDouble)
    COM_INTERFACE_ENTRY(IKRXEInitialize)
    COM_INTERFACE_ENTRY(IKRXELAlerter)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE Initialize(BSTR) override {
        ++g_initialized;
        return S_OK;
    }
    // These four forward to the IDispatchImpl base, so a call gets the same answer whichever of
    // the two interface bases it comes through.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        return IDispatchImpl::GetTypeInfoCount(n);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override {
        return IDispatchImpl::GetTypeInfo(i, l, t);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override {
        return IDispatchImpl::GetIDsOfNames(r, n, c, l, d);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v,
                                     EXCEPINFO* e, UINT* a) override {
        return IDispatchImpl::Invoke(d, r, l, f, p, v, e, a);
    }
    HRESULT STDMETHODCALLTYPE Alert(_elType type, LONG category, LONG id, SAFEARRAY* strings) override {
        LONG i = 0;
        BSTR text = nullptr;
        // SafeArrayGetElement hands out a copy of the first BSTR, which is why it is freed below.
        // If the call fails, text stays null, an empty string is recorded and SysFreeString
        // ignores the null.
        SafeArrayGetElement(strings, &i, &text);
        // An alert can arrive from a background check while a test reads the list.
        std::lock_guard<std::mutex> g(g_eventsLock);
        g_events.push_back({type, category, id, text ? std::wstring(text) : std::wstring()});
        SysFreeString(text);
        return S_OK;
    }
};

// Creator function for the class factory. An activation gets a new CAlerterDouble, so whatever
// must outlive one alert is kept in the globals above.
HRESULT CreateAlerter(void* outer, REFIID riid, void** ppv) {
    return CComCreator<CComObject<CAlerterDouble>>::CreateInstance(outer, riid, ppv);
}

// Returns a copy taken under the lock, so a test can walk it while checks go on.
std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(g_eventsLock);
    return g_events;
}

class ProductInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs = EnableLogs();
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        InstallFakeStore();
        ProductInfo::SetEngineInfoSource(&g_engine);
        CComPtr<IClassFactory> factory;
        ASSERT_EQ(S_OK, CComClassFactory::Make(&CreateAlerter, IID_IClassFactory,
                                               reinterpret_cast<void**>(&factory.p)));
        // Registered before Start, because the first check can already raise an alert. The
        // Components entry put below, under an empty profile, leads from the component id to this
        // class.
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_AlerterDouble, factory, CLSCTX_LOCAL_SERVER,
                                              REGCLS_MULTIPLEUSE, &cookie));
        Put(L"", std::wstring(L"Components\\") + CID_EVENT_LOG_ALERTER + L"\\CLSID",
            CComVariant(kAlerterClsid));
        Put(kApp, L"Version", CComVariant(L"5"));
        Put(kApp, L"SubVersion", CComVariant(L"0"));
        Put(kApp, L"Build", CComVariant(L"1.456"));
        Put(kApp, L"InstallPath", CComVariant(L"/opt/app"));
        Put(kSuite, L"InstallPath", CComVariant(L"/opt/suite"));
        Put(kApp, L"UpdaterPath", CComVariant(L"/opt/updater"));
        // Gives versions without real files. ConfStore.dll is one build off, 457 against 456, and
        // causes the warning; Keeper.exe has no version; the others repeat their folder, which
        // shows where each was looked up.
        Watcher().SetVersionReader([](const std::wstring& folder, const std::wstring& file) -> std::wstring {
            if (file == L"ConfStore.dll")
                return L"1.0.0 (build 457)";
            if (file == L"Keeper.exe")
                return std::wstring();
            return folder + L"/" + file + L" 1.0.0 (build 456)";
        });
    }
    void TearDown() override {
        // Stop comes first, since a running check could still activate the alerter whose class is
        // revoked next. It has to accept a watcher that is already stopped or whose Start failed,
        // as some tests leave it.
        Watcher().Stop();
        CoRevokeClassObject(cookie);
    }
    static CUpdaterWatcherImpl& Watcher() { return stdex::singleton<CUpdaterWatcherImpl>::Instance(); }
    std::string LogPath() const { return logs + "/UpdaterWatcher.log"; }

    std::string logs;
    DWORD cookie = 0;
};

// Names come in the order of the map, not of the array. Values, if asked for, are filled in step,
// so one index serves both vectors. The array stays the caller's to destroy.
std::vector<std::wstring> Names(SAFEARRAY* array, std::vector<std::wstring>* values = nullptr) {
    std::vector<std::wstring> names;
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(array, map);
    for (const auto& e : map) {
        names.push_back(e.first);
        if (values)
            values->push_back(e.second.vt == VT_BSTR ? std::wstring(e.second.bstrVal) : L"<not text>");
    }
    return names;
}

TEST_F(ProductInfoTest, ObjectAnswersEmptyBeforeStartAndFullMapAfter) {
    CComObject<CUpdaterWatcherObj>* obj = nullptr;
    ASSERT_EQ(S_OK, CComObject<CUpdaterWatcherObj>::CreateInstance(&obj));
    CComPtr<IUpdaterWatcher> watcher(obj);
    // Starts as a bad pointer, so the null expected below proves that the method wrote to it.
    SAFEARRAY* array = reinterpret_cast<SAFEARRAY*>(1);
    ASSERT_EQ(S_OK, watcher->GetProductInfo(&array));
    EXPECT_EQ(nullptr, array) << "no check yet: a null array";
    EXPECT_EQ(E_POINTER, watcher->GetProductInfo(nullptr));

    Watcher().Start(kApp, kSuite);
    ASSERT_EQ(S_OK, watcher->GetProductInfo(&array));
    ASSERT_NE(nullptr, array);
    std::vector<std::wstring> values;
    std::vector<std::wstring> names = Names(array, &values);
    SafeArrayDestroy(array);

    // 30 names: 21 product files, the count that ProductFileNames gives, and nine more, namely
    // Build, OS, Updater, ScanClient, ScanEngine, SpamSift, Virus records, Bases updated and Bases
    // info.
    std::vector<std::wstring> expected = {
        L"AdminGate",  L"AdminLink",   L"AttachRules",   L"Bases info",   L"Bases updated", L"Build",
        L"ConfMirror", L"ConfPorter",  L"ConfStore",     L"ConsolePanel", L"CrashSnap",     L"DirectoryLink",
        L"FooterSink", L"GatewaySink", L"JournalUnpack", L"Keeper",       L"MailHost",      L"OS",
        L"RelayAlert", L"ScanBridge",  L"ScanClient",    L"ScanEngine",   L"SharedTypes",   L"SpamSift",
        L"StatsStore", L"StoreAlert",  L"StoreScan",     L"SysDiary",     L"Updater",       L"Virus records"};
    EXPECT_EQ(expected, names);
    // Tells a missing name from a present one with an empty value, which is what Keeper has.
    auto value = [&](const std::wstring& name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return values[i];
        return std::wstring(L"<missing>");
    };
    EXPECT_EQ(L"5.0.1.456", value(L"Build"));
    EXPECT_EQ(L"8.1.2.3", value(L"ScanClient"));
    EXPECT_EQ(L"9.0.0.7", value(L"ScanEngine"));
    EXPECT_EQ(L"3.1", value(L"SpamSift"));
    EXPECT_EQ(L"123", value(L"Virus records")) << "the sum of both bases";
    EXPECT_EQ(CUpdaterWatcherImpl::LocalTimeText(1000, false), value(L"Bases updated"));
    // LocalTimeText with true ends in a newline and one more follows it, so a blank line closes
    // each base.
    EXPECT_EQ(L"daily.cvd - 100 virus records\n" + CUpdaterWatcherImpl::LocalTimeText(1000, true) +
                  L"\nmain.cvd - 23 virus records\n" + CUpdaterWatcherImpl::LocalTimeText(50, true) + L"\n",
              value(L"Bases info"));
    EXPECT_EQ(L"/opt/app/FooterSink.dll 1.0.0 (build 456)", value(L"FooterSink")) << "product folder";
    EXPECT_EQ(L"/opt/suite/AdminGate.dll 1.0.0 (build 456)", value(L"AdminGate")) << "line folder";
    EXPECT_EQ(L"", value(L"Keeper")) << "a file without a version";
}

TEST_F(ProductInfoTest, FirstCheckDumpsBlockAndReportsOutdatedFile) {
    Put(kApp, L"Settings\\VersionControl\\Enabled", CComVariant(LONG(1)));
    // EventID becomes the id of the version report, here 7001, while the warning keeps id 0. A
    // later test leaves it out and gets no report.
    Put(kApp, L"Settings\\VersionControl\\EventID", CComVariant(LONG(7001)));
    Watcher().Start(kApp, kSuite);
    // JournalUnpack is the last name of the block, so once it shows, the lines before it are there
    // too.
    ASSERT_TRUE(WaitForText(LogPath(), "JournalUnpack: ")) << ReadFile(LogPath());
    std::string log = ReadFile(LogPath());
    EXPECT_EQ(std::string::npos, log.find("Antivirus bases were updated!")) << "not on the first pass";
    const char* order[] = {"-----------------------------------------",
                           "Build: 5.0.1.456",
                           "OS: ",
                           "ScanClient: 8.1.2.3",
                           "ScanEngine: 9.0.0.7",
                           "Updater: ",
                           "SpamSift: 3.1",
                           "Virus records: 123",
                           "Bases updated: ",
                           "Bases info: daily.cvd",
                           "FooterSink: ",
                           "ConfStore: 1.0.0 (build 457)",
                           "Keeper: ",
                           "JournalUnpack: "};
    size_t at = 0;
    // Each search starts at the previous hit, so a line that is present but too early fails as
    // well.
    for (const char* line : order) {
        size_t next = log.find(line, at);
        ASSERT_NE(std::string::npos, next) << "missing or out of order: " << line << "\n" << log;
        at = next;
    }
    size_t keeper = log.find("| Keeper: ");
    ASSERT_NE(std::string::npos, keeper);
    // If nothing follows the name, this reads index size(), where std::string holds a zero
    // character; hence the first of the three cases below.
    char after = log[keeper + std::strlen("| Keeper: ")];
    EXPECT_TRUE(after == '\0' || after == '\r' || after == '\n') << "a file without a version prints nothing";
    EXPECT_NE(
        std::string::npos,
        log.find(
            "ConfStore.dll version: 1.0.0 (build 457) is nonrelevant for this product build: 5.0.1.456"));

    std::vector<Event> events = Events();
    // One warning for ConfStore.dll and one version report.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(2, events[0].type) << "the warning comes first, during the collection";
    EXPECT_EQ(0, events[0].category);
    EXPECT_EQ(0, events[0].id);
    EXPECT_EQ(4, events[1].type);
    EXPECT_EQ(0, events[1].category);
    EXPECT_EQ(7001, events[1].id);
    EXPECT_EQ(
        L"Product Build: 5.0.1.456\r\n\r\nScanEngine: 9.0.0.7\r\nScanClient: 8.1.2.3\r\nSpamSift: 3.1\r\n"
        L"Updater: /opt/updater/KyrixUpW.exe 1.0.0 (build 456)\r\n\r\nVirus Records: 123\r\nLast Update: " +
            CUpdaterWatcherImpl::LocalTimeText(1000, false),
        events[1].text);
}

TEST_F(ProductInfoTest, BaseUpdateIsNoticedWithinOnePeriodAndReported) {
    Put(kApp, L"Settings\\VersionControl\\Enabled", CComVariant(LONG(1)));
    Put(kApp, L"Settings\\VersionControl\\EventID", CComVariant(LONG(12)));
    Watcher().SetWatchPeriod(30);
    Watcher().Start(kApp, kSuite);
    // Waits until supervision has begun, so the first check has seen the old stamp and the 2000
    // set below counts as a change.
    ASSERT_TRUE(WaitForText(LogPath(), "Updater supervisor: Started supervision over updater."));
    size_t before = Events().size();
    g_engine.stamp = 2000;
    ASSERT_TRUE(WaitForText(LogPath(), "Updater supervisor: Antivirus bases were updated!"));
    // A pass that finds new bases adds two events, the ConfStore.dll warning and then the report.
    // Stop comes before the list is read, so no further check can add to it and back() is the
    // report.
    ASSERT_TRUE(WaitFor([&] { return Events().size() >= before + 2; }));
    Watcher().Stop();
    std::vector<Event> events = Events();
    EXPECT_EQ(12, events.back().id);
    EXPECT_NE(std::wstring::npos, events.back().text.find(CUpdaterWatcherImpl::LocalTimeText(2000, false)));
    EXPECT_FALSE(Watcher().Started());
}

TEST_F(ProductInfoTest, EngineDownOrEventOffWritesNoEvent) {
    // EventID absent: the block is still written, no event but the warning.
    Put(kApp, L"Settings\\VersionControl\\Enabled", CComVariant(LONG(1)));
    // Set before Start, so the first check already finds the engine down and collects nothing.
    g_engine.stamp = 0;
    Watcher().Start(kApp, kSuite);
    PropertyMap map;
    Watcher().GetProductInfo(map);
    EXPECT_EQ(6u, map.size()) << "only the engine names, looked up empty";
    ASSERT_TRUE(WaitForText(LogPath(), "Updater watcher: Error while getting info from engine"));
    // Any stamp other than 0 brings the engine back. The check is then called directly, so the
    // test does not depend on the watch period.
    g_engine.stamp = 5;
    Watcher().WriteLogIfNeeded();
    ASSERT_TRUE(WaitForText(LogPath(), "JournalUnpack: "));
    for (const Event& e : Events())
        EXPECT_EQ(2, e.type) << "only warnings";
}

TEST_F(ProductInfoTest, StartWithoutSettingsFailsAndStopReturns) {
    // Replaces the lookup that SetUp installed, so settings cannot be reached. Start must let the
    // exception out and leave the watcher not started, and Stop must still return.
    ServiceUtils::SetInProcessHost([](const wchar_t*, IUnknown**) { throw HRXEx(E_FAIL); }, nullptr);
    EXPECT_THROW(Watcher().Start(kApp, kSuite), HRXEx);
    EXPECT_FALSE(Watcher().Started());
    Watcher().Stop();
}

// An engine that holds each call until it is let go, to stop the watcher mid-check.
class CHeldEngine : public ProductInfo::IEngineInfoSource {
public:
    // Both events are manual-reset: once release is set it stays set, so later calls in the same
    // run pass straight through.
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> held{false};
    std::atomic<int> finished{0};
    std::atomic<uint32_t> stamp{10};
    uint32_t GetBaseInfo(ProductInfo::EngineAnswer& answer) override {
        if (held) {
            SetEvent(inside);
            WaitForSingleObject(release, INFINITE);
        }
        answer.bases = {{L"b", stamp, 1}};
        ++finished;
        return stamp;
    }
    std::wstring GetSpamSiftVersion() override { return std::wstring(); }
};

TEST_F(ProductInfoTest, StopWaitsForTheCheckInProgress) {
    CHeldEngine engine;
    ProductInfo::SetEngineInfoSource(&engine);
    Watcher().SetWatchPeriod(10);
    Watcher().Start(kApp, kSuite);
    // Set only after Start has returned. The first check runs before that and would otherwise wait
    // for a release that this thread could not give.
    engine.held = true;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(engine.inside, 30000));
    // Read while the check is held, so that check is not yet counted. With 4 finished before, at
    // least 5 must be finished when Stop returns.
    int before = engine.finished;
    std::atomic<bool> stopped{false};
    std::atomic<int> finishedAtStop{-1};
    std::thread stopper([&] {
        Watcher().Stop();
        // Taken on the stopping thread straight after Stop, so it shows what had finished by then.
        finishedAtStop = engine.finished.load();
        stopped = true;
    });
    // Stop cannot return while the check is held.
    Sleep(50);
    // The pause gives the other thread time to enter Stop; a return that does not wait for the
    // held check would show here.
    EXPECT_FALSE(stopped);
    SetEvent(engine.release);
    stopper.join();
    EXPECT_TRUE(stopped);
    // One more periodic check may finish before Stop takes effect (the release stays set).
    EXPECT_LE(before + 1, finishedAtStop.load()) << "the held check ended before Stop returned";
    // The held engine is a local variable, so the source goes back to the global one before it is
    // destroyed. The watcher has stopped by now and is no longer inside it.
    ProductInfo::SetEngineInfoSource(&g_engine);
    CloseHandle(engine.inside);
    CloseHandle(engine.release);
}

TEST_F(ProductInfoTest, ReadersMeetRunningChecksSafely) {
    Watcher().SetWatchPeriod(1);
    Watcher().Start(kApp, kSuite);
    std::atomic<bool> done{false};
    // Changes the stamp 200 times, about once a millisecond, so that checks keep collecting while
    // the readers run. Setting done is what ends the readers.
    std::thread changer([&] {
        for (uint32_t s = 2000; s < 2200; ++s)
            g_engine.stamp = s, Sleep(1);
        done = true;
    });
    CComObject<CUpdaterWatcherObj>* a = nullptr;
    CComObject<CUpdaterWatcherObj>* b = nullptr;
    ASSERT_EQ(S_OK, CComObject<CUpdaterWatcherObj>::CreateInstance(&a));
    ASSERT_EQ(S_OK, CComObject<CUpdaterWatcherObj>::CreateInstance(&b));
    // These pointers take the first reference, as CreateInstance returns objects with none. Two
    // objects are used because both must give the answer of the same watcher.
    CComPtr<IUpdaterWatcher> first(a), second(b);
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    // t is captured by value because the loop goes on changing it; odd and even threads read
    // through different objects.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!done) {
                SAFEARRAY* array = nullptr;
                // A reader must get S_OK and the complete map of 30 names at any moment, not one
                // that a check is still filling. Failures are only counted here and checked once
                // after the joins.
                if ((t % 2 ? first : second)->GetProductInfo(&array) != S_OK || !array)
                    ++failures;
                else if (Names(array).size() != 30)
                    ++failures;
                if (array)
                    SafeArrayDestroy(array);
            }
        });
    changer.join();
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(0, failures.load());
    // The stamp is global, so the value that the exact comparisons expect is put back.
    g_engine.stamp = 1000;
}

TEST(ProductInfoPure, OsNamesRelevanceAndErrorInfo) {
    EXPECT_EQ(L"Windows Server 2003 R2", CUpdaterWatcherImpl::OSName(30));
    EXPECT_EQ(L"Windows Server 2008 R2 Standard", CUpdaterWatcherImpl::OSName(66));
    EXPECT_EQ(L"", CUpdaterWatcherImpl::OSName(67));
    EXPECT_EQ(L"", CUpdaterWatcherImpl::OSName(0));
    struct {
        const wchar_t* version;
        const wchar_t* build;
        bool relevant;
    } cases[] = {
        {L"1.0.0 (build 456)", L"5.0.1.456", true},
        {L"1.0.0 (build 457)", L"5.0.1.456", false},
        {L"1.0.0", L"5.0.1.456", true},
        {L"1.0 (build 45)", L"5.0.1.456", true},
        {L"1.0 build 456 (x) (y)", L"5.0.1.456", false},
        {L"(build 1)", L"1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.relevant, CUpdaterWatcherImpl::IsRelevant(c.version, c.build)) << c.version;
    // Text such as "Thu Jan  1 00:00:01 1970" has 24 characters; with true it ends in a newline.
    EXPECT_EQ(24u, CUpdaterWatcherImpl::LocalTimeText(1, false).size()) << "the asctime form";
    EXPECT_EQ(L'\n', CUpdaterWatcherImpl::LocalTimeText(1, true).back());
    EXPECT_EQ(21u, CUpdaterWatcherImpl::ProductFileNames().size());
}

TEST(ProductInfoPure, ErrorInfoOnlyForItsInterface) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    CComObject<CUpdaterWatcherObj>* obj = nullptr;
    ASSERT_EQ(S_OK, CComObject<CUpdaterWatcherObj>::CreateInstance(&obj));
    // A new object has no references. Without this one, the release of a later interface pointer
    // would delete it while obj is still in use.
    CComPtr<IUnknown> keep(obj->GetUnknown());
    EXPECT_EQ(S_OK, obj->InterfaceSupportsErrorInfo(IID_IUpdaterWatcher));
    EXPECT_EQ(S_FALSE, obj->InterfaceSupportsErrorInfo(IID_IDispatch));
    // Late-bound callers find the method by name and call it through Invoke.
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, keep->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)));
    wchar_t name[] = L"GetProductInfo";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
    EXPECT_EQ(0x60020000, id);
    SAFEARRAY* array = reinterpret_cast<SAFEARRAY*>(1);
    // The out parameter travels as a by-reference variant: pparray points at array, so Invoke
    // stores the result there. The bad start value again makes a null result proof of a write.
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
    out.pparray = &array;
    DISPPARAMS params = {&out, nullptr, 1, 0};
    EXPECT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, array) << "nothing collected in this process";
}

TEST(StreamAndVariantText, AppendsTextAndMeasuresStreams) {
    struct {
        CComVariant value;
        const wchar_t* expected;
    } cases[] = {
        {CComVariant(true), L"x True"}, {CComVariant(false), L"x False"}, {CComVariant(LONG(42)), L"x 42"},
        {CComVariant(), L"x "},         {CComVariant(L"ab"), L"x ab"},
    };
    // Text already in the string is kept and the value is added behind it; an empty variant adds
    // nothing.
    for (auto& c : cases) {
        std::wstring text = L"x ";
        EXPECT_EQ(c.expected, AppendVariantToString(text, &c.value));
    }
    CComVariant embedded;
    embedded.vt = VT_BSTR;
    // Five characters with a zero in the middle, of which only the two before it are appended.
    // With vt set by hand, the CComVariant owns the BSTR and frees it.
    embedded.bstrVal = SysAllocStringLen(L"ab\0cd", 5);
    std::wstring text;
    EXPECT_EQ(L"ab", AppendVariantToString(text, &embedded)) << "up to the first zero";
    CComVariant array;
    // An array has no text form here and leaves the string as it was.
    array.vt = VT_ARRAY | VT_VARIANT;
    array.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    std::wstring unchanged = L"keep";
    EXPECT_EQ(L"keep", AppendVariantToString(unchanged, &array));

    CComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream.p));
    EXPECT_EQ(0u, GetStreamSize(stream));
    ULONG written = 0;
    ASSERT_EQ(S_OK, stream->Write("hello", 5, &written));
    // The write left the position at the end, yet the answer is 5: the whole stream is measured,
    // not what remains to be read.
    EXPECT_EQ(5u, GetStreamSize(stream));
    EXPECT_THROW(GetStreamSize(nullptr), HRXEx);
}

} // namespace

namespace {

// With no engine running the engine client answers 0: the check sees no change.
TEST(EngineClientSource, UnreachableEngineGivesNoStamp) {
    // Null brings back the engine client and does not leave the source empty, as EngineInfoSource
    // is used right after.
    ProductInfo::SetEngineInfoSource(nullptr);
    ProductInfo::EngineAnswer answer;
    EXPECT_EQ(0u, ProductInfo::EngineInfoSource().GetBaseInfo(answer));
    EXPECT_TRUE(answer.bases.empty());
    EXPECT_EQ(L"", ProductInfo::EngineInfoSource().GetSpamSiftVersion());
}

} // namespace
