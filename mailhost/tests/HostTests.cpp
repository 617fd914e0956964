// The component host in process: shared and non-shared components, the internal
// creator, reloads and shutdown, concurrent first requests and re-entrance, failures;
// the start-up loader and the maintainer over the same component table.
#include "mailhost/HostImpl.h"
#include "mailhost/InternalClassFactory.h"
#include "mailhost/Maintainer.h"
#include "mailhost/StandInParts.h"
#include "mailhost/StartupLoader.h"
#include "mailhost/ThreadPoolEx.h"
#include "mailhost/productinfo/EngineInfo.h"
#include "mailhost/productinfo/HMConnector.h"
#include "mailhost/productinfo/UpdaterWatcherImpl.h"
#include "mailhost/productinfo/UpdaterWatcherObj.h"
#include "mailhost/registration/StatCounters.h"
#include "mailhost/tests/HostTestSupport.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"

#include "platform/com/Com.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

using namespace hosttest;

namespace {

// The update watcher's first check runs inside the start sequence; this engine
// answers at once (no engine service runs in the test machine).
class CEngineDouble : public ProductInfo::IEngineInfoSource {
public:
    uint32_t GetBaseInfo(ProductInfo::EngineAnswer& answer) override {
        answer.scanner.parts[0] = 8, answer.scanner.parts[3] = 2;
        answer.engine.parts[0] = 9, answer.engine.parts[3] = 7;
        answer.bases.push_back({L"daily.cvd", 1766016000u, 1200u});
        return 1766016000u;
    }
    std::wstring GetSpamSiftVersion() override { return L"3.1"; }
};
CEngineDouble g_engine;

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        ASSERT_TRUE(InstallWithDoubles(&out)) << out;
        // No engine runs here: the scan components' holder gets an engine proxy that
        // is created at once.
        AddComponent(CID_SCAN_ENGINE_PROXY, L"{460E9B36-50E1-4F04-8BF6-DDEFB8454ED5}", 1,
                     L"{3A1F5B62-7C4D-4E8A-9B1F-2D6E8A4C7B02}");
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        stdex::singleton<CFileLogger>::Instance().Init(L"MailHostTests.log");
        ProductInfo::SetEngineInfoSource(&g_engine);
        // Modules loaded by the host find the host's class as MailHost's own.
        IUnknown* factory = nullptr;
        ASSERT_EQ(S_OK, CComClassFactory::Make(&CKREHost::_CreatorClass::CreateInstance, IID_IUnknown,
                                               reinterpret_cast<void**>(&factory)));
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_KREHost, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                              &cookie));
        factory->Release();
    }
    void TearDown() override {
        stdex::singleton<CUpdaterWatcherImpl>::Instance().Stop();
        // As the service's stop does: the holder lets go of the scan components before
        // the modules and this process's module object go away.
        stdex::singleton<ScanUtils::CComponentsHost>::Instance().Release();
        host().ShutdownAll();
        CoRevokeClassObject(cookie);
        if (watcherCookie)
            CoRevokeClassObject(watcherCookie);
    }
    // MailHost's product-information class, registered as the module registers it.
    void RegisterUpdaterWatcher() {
        IUnknown* factory = nullptr;
        ASSERT_EQ(S_OK, CComClassFactory::Make(&CUpdaterWatcherObj::_CreatorClass::CreateInstance,
                                               IID_IUnknown, reinterpret_cast<void**>(&factory)));
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_UpdaterWatcher, factory, CLSCTX_LOCAL_SERVER,
                                              REGCLS_MULTIPLEUSE, &watcherCookie));
        factory->Release();
    }
    CHostImpl& host() { return stdex::singleton<CHostImpl>::Instance(); }
    std::string Log() { return ReadFile(platform::MachineRoot() + "/logs/MailHostTests.log"); }
    bool LogHas(const std::string& text) {
        return WaitFor([&] { return Log().find(text) != std::string::npos; });
    }
    // Looks the id up the way every component does.
    template <class T> HRESULT Lookup(const wchar_t* id, CComPtr<T>& out) {
        try {
            ServiceUtils::GetInterface<T>(id, out);
            return S_OK;
        } catch (const HRXEx& e) {
            return e.GetHr();
        }
    }
    DWORD cookie = 0;
    DWORD watcherCookie = 0;
};

// The identity of an object: its IUnknown.
IUnknown* Identity(IUnknown* p) {
    IUnknown* u = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u));
    u->Release();
    return u;
}

TEST_F(HostTest, SharedAndNotSharedComponents) {
    struct Case {
        const wchar_t* id;
        bool same;
        long creations;
    } cases[] = {{kShared, true, 1}, {kNotShared, false, 2}};
    for (const Case& c : cases) {
        long created = std::max(0L, Count(kCreated)), initialized = std::max(0L, Count(kInitialized));
        CComPtr<IKRXEInitialize> a, b;
        ASSERT_EQ(S_OK, Lookup(c.id, a));
        ASSERT_EQ(S_OK, Lookup(c.id, b));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(c.same, Identity(a) == Identity(b));
        EXPECT_EQ(created + c.creations, Count(kCreated));
        EXPECT_EQ(initialized + c.creations, Count(kInitialized));
    }
    // The cache holds the settings component (the host's own) and the shared one.
    EXPECT_EQ(std::wstring(kShared) + L";" + CID_SETTINGS, host().CachedIds());
}

TEST_F(HostTest, ReloadDropsSharedComponentAndShutsItDown) {
    CComPtr<IKRXEInitialize> first, second;
    ASSERT_EQ(S_OK, Lookup(kShared, first));
    ServiceUtils::ReloadComponent(kShared);
    EXPECT_EQ(1, Count(kShutdowns));
    EXPECT_TRUE(LogHas("Component is founded."));
    ASSERT_EQ(S_OK, Lookup(kShared, second));
    EXPECT_NE(Identity(first), Identity(second));
    EXPECT_EQ(2, Count(kCreated));

    // A component that is not shared is never cached: nothing is shut down.
    CComPtr<IKRXEInitialize> loose;
    ASSERT_EQ(S_OK, Lookup(kNotShared, loose));
    ServiceUtils::ReloadComponent(kNotShared);
    EXPECT_EQ(1, Count(kShutdowns));
    EXPECT_TRUE(LogHas("Component is not founded."));
}

TEST_F(HostTest, ShutdownAllAsksEveryCachedComponent) {
    CComPtr<IKRXEInitialize> shared;
    ASSERT_EQ(S_OK, Lookup(kShared, shared));
    host().ShutdownAll();
    EXPECT_EQ(1, Count(kShutdowns));
    EXPECT_EQ(L"", host().CachedIds());
    EXPECT_TRUE(LogHas("Trying to shutdown: {5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}"));
    EXPECT_TRUE(LogHas("Shutdown result: 0"));
    EXPECT_TRUE(LogHas("Shutdown for {7E6B2FF8-E0E5-497c-88B2-85EABE54DC91} is not required."));
    // The host is usable again afterwards.
    CComPtr<IKRXEInitialize> again;
    EXPECT_EQ(S_OK, Lookup(kShared, again));
}

TEST_F(HostTest, InternalCreatorServesTheRegistrator) {
    AddComponent(CID_INFECTION_REGISTRATOR, L"{0AB6CCBE-9734-4FC5-891E-989E8C86894E}", 1, L"");
    CComPtr<IInfectionRegistrator> a, b;
    ASSERT_EQ(S_OK, Lookup(CID_INFECTION_REGISTRATOR, a));
    ASSERT_EQ(S_OK, Lookup(CID_INFECTION_REGISTRATOR, b));
    EXPECT_EQ(Identity(a), Identity(b));
    SAFEARRAY* updated = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(S_OK, a->RegisterInfection(rtClean, nullptr, nullptr, nullptr, &updated));
    EXPECT_EQ(nullptr, updated);
}

TEST_F(HostTest, FailingRequests) {
    std::wstring lower = kShared;
    for (auto& ch : lower)
        ch = towlower(ch);
    AddComponent(L"{BADCLSID-0000-0000-0000-000000000000}", kIidInitialize, 0, L"{not a guid}");
    struct Case {
        std::wstring id;
        bool expectFailure;
        HRESULT hr; // S_OK: any failure
    } cases[] = {
        {L"{00000000-1111-2222-3333-444444444444}", true, S_OK}, // not in the table
        {kNoCreator, true, E_INVALIDARG},                        // empty CLSID, no creator
        {lower, true, S_OK},                                     // another letter case: another id
        {L"{BADCLSID-0000-0000-0000-000000000000}", true, S_OK}, // unparsable CLSID
    };
    for (const Case& c : cases) {
        CComPtr<IKRXEInitialize> out;
        HRESULT hr = Lookup(c.id.c_str(), out);
        EXPECT_TRUE(FAILED(hr)) << platform::ToUtf8(c.id);
        if (c.hr != S_OK) {
            EXPECT_EQ(c.hr, hr);
        }
        EXPECT_FALSE(out);
    }
    EXPECT_TRUE(LogHas("Error in ServiceUtils::GetInterface: -2147024809"));
}

TEST_F(HostTest, FailingInitializeLeavesNothingCached) {
    CComPtr<IUnknown> stream;
    EXPECT_THROW(host().GetInterface(CComBSTR(kShared), &stream.p, CComBSTR(L"fail")), HRXEx);
    EXPECT_EQ(std::wstring(CID_SETTINGS), host().CachedIds());
    stream.Release();
    EXPECT_NO_THROW(host().GetInterface(CComBSTR(kShared), &stream.p, CComBSTR(L"fine")));
    EXPECT_EQ(2, Count(kCreated));
}

TEST_F(HostTest, ConcurrentFirstRequestsCreateOneSharedInstance) {
    // The first creation takes a while, so the other threads ask while it runs.
    std::vector<std::thread> threads;
    std::vector<IUnknown*> identities(6, nullptr);
    for (size_t i = 0; i < identities.size(); ++i) {
        threads.emplace_back([&, i] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            CComPtr<IUnknown> stream;
            host().GetInterface(CComBSTR(kShared), &stream.p, CComBSTR(L"slow"));
            CComPtr<IStream> s;
            stream->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s.p));
            CComPtr<IKRXEInitialize> itf;
            CoUnmarshalInterface(s, IID_IKRXEInitialize, reinterpret_cast<void**>(&itf.p));
            identities[i] = Identity(itf);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1, Count(kCreated));
    EXPECT_EQ(1, Count(kInitialized));
    for (IUnknown* u : identities)
        EXPECT_EQ(identities[0], u);
}

TEST_F(HostTest, InitializeMayReenterTheHost) {
    CComPtr<IUnknown> stream;
    // Through the module's own lookup client, which finds the host's class object.
    ASSERT_NO_THROW(host().GetInterface(CComBSTR(kShared), &stream.p, CComBSTR(L"reenter")));
    EXPECT_EQ(1, Count(kReentered));
    // Asking for the id that is being created on the same thread fails instead of
    // waiting for itself.
    host().ReloadComponent(CComBSTR(kShared));
    stream.Release();
    ASSERT_NO_THROW(host().GetInterface(CComBSTR(kShared), &stream.p, CComBSTR(L"self")));
    EXPECT_EQ(HRESULT_FROM_WIN32(1131L), Count(kSelfResult));
}

TEST_F(HostTest, KREHostReportsTheHostsResult) {
    CComPtr<IKREHost> kreHost;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KREHost, nullptr, CLSCTX_INPROC_SERVER, IID_IKREHost,
                                     reinterpret_cast<void**>(&kreHost.p)));
    CComPtr<IUnknown> answer;
    EXPECT_EQ(E_INVALIDARG, kreHost->GetInterface(CComBSTR(kNoCreator), &answer.p));
    EXPECT_EQ(S_OK, kreHost->GetInterface(CComBSTR(kShared), &answer.p));
    EXPECT_EQ(S_OK, kreHost->ReloadComponent(CComBSTR(kShared)));
    CComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, kreHost->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support.p)));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IKREHost));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
}

TEST(InternalClassFactory, UnknownIdsAndFirstCreatorWins) {
    auto& factory = stdex::singleton<CInternalClassFactoryImpl>::Instance();
    struct Creator : IClassCreator {
        void Create(IUnknown** out) override {
            *out = nullptr;
            throw HRXEx(E_ACCESSDENIED);
        }
    } other;
    factory.RegisterCreator(CID_INFECTION_REGISTRATOR, &other); // ignored: one is there
    std::wstring lower = CID_INFECTION_REGISTRATOR;
    for (auto& ch : lower)
        ch = towlower(ch);
    struct Case {
        std::wstring id;
        HRESULT hr;
    } cases[] = {{CID_INFECTION_REGISTRATOR, S_OK}, {lower, E_INVALIDARG}, {L"", E_INVALIDARG}};
    for (const Case& c : cases) {
        CComPtr<IUnknown> out;
        HRESULT hr = S_OK;
        try {
            factory.CreateComponent(c.id.c_str(), &out.p);
        } catch (const HRXEx& e) {
            hr = e.GetHr();
        }
        EXPECT_EQ(c.hr, hr) << platform::ToUtf8(c.id);
        EXPECT_EQ(c.hr == S_OK, out != nullptr);
    }
}

// ---------------------------------------------------------------- start-up loader

TEST_F(HostTest, LoaderStartsListedComponentsThenTheParts) {
    AddStartup(L"first", kShared, L"Startup App");
    AddStartup(L"second", kNotShared, L"Other App");
    CStartupLoader loader;
    ASSERT_NO_THROW(loader.LoadStartups());
    EXPECT_EQ(2, Count(kInitialized));
    // The shared one is cached and is shut down at stop; the other is not kept. The
    // scan components' holder fetched the shared engine proxy, registrator and
    // directory link as well.
    EXPECT_EQ(std::wstring(kShared) + L";" + CID_SCAN_ENGINE_PROXY + L";" + CID_SETTINGS + L";" +
                  CID_INFECTION_REGISTRATOR + L";" + CID_DIRECTORY_LINK,
              host().CachedIds());
    EXPECT_TRUE(stdex::singleton<CHMConnector>::Instance().Started());
    // The holder has all five scan components, so a job can take its references.
    ScanUtils::ScanComponents held;
    EXPECT_TRUE(stdex::singleton<ScanUtils::CComponentsHost>::Instance().Acquire(held));
    EXPECT_TRUE(held.Ready());
    EXPECT_TRUE(stdex::singleton<CUpdaterWatcherImpl>::Instance().Started());
    EXPECT_TRUE(LogHas("In while. CLSID = {6E9F2D3C-1B4A-4C7D-9E0F-8A2B3C4D5E6F}"));
    std::string log = Log();
    EXPECT_LT(log.find("Before while..."), log.find("In while. CLSID = {5D8E"));
    stdex::singleton<CMaintainerImpl>::Instance().Stop();
    stdex::singleton<CThreadPoolEx>::Instance().Shutdown();
}

TEST_F(HostTest, ProductInfoAfterTheStartComesThroughItsComponentId) {
    RegisterUpdaterWatcher();
    AddStartup(L"first", kShared, L"Startup App");
    CStartupLoader loader;
    ASSERT_NO_THROW(loader.LoadStartups());
    CComPtr<IUpdaterWatcher> watcher;
    ASSERT_EQ(S_OK, Lookup<IUpdaterWatcher>(CID_PRODUCT_INFO, watcher));
    SAFEARRAY* pairs = nullptr;
    ASSERT_EQ(S_OK, watcher->GetProductInfo(&pairs));
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(pairs, map);
    SafeArrayDestroy(pairs);
    // The first check ran inside the start with the engine's answer.
    auto text = [&](const wchar_t* name) {
        auto it = map.find(name);
        return it == map.end() || it->second.vt != VT_BSTR ? std::wstring(L"<none>")
                                                           : std::wstring(it->second.bstrVal);
    };
    EXPECT_EQ(L"9.0.0.7", text(L"ScanEngine"));
    EXPECT_EQ(L"8.0.0.2", text(L"ScanClient"));
    EXPECT_EQ(L"3.1", text(L"SpamSift"));
    EXPECT_EQ(L"1200", text(L"Virus records"));
    EXPECT_NE(L"<none>", text(L"OS"));
    EXPECT_NE(L"<none>", text(L"Build"));
    // Names in ordinal order, as the map hands them out.
    std::vector<std::wstring> names;
    for (const auto& entry : map)
        names.push_back(entry.first);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    stdex::singleton<CMaintainerImpl>::Instance().Stop();
    stdex::singleton<CThreadPoolEx>::Instance().Shutdown();
}

TEST_F(HostTest, ConnectorJobsAndCountsGoThroughThePool) {
    SetDword(std::wstring(kSuite) + L"\\Settings", L"HMMode", 1);
    AddStartup(L"first", kShared, L"Startup App");
    CStartupLoader loader;
    ASSERT_NO_THROW(loader.LoadStartups());
    // A registration's count, named by a string that is gone before the job runs.
    {
        StatCounters counters;
        std::wstring name = L"InfectedObjects";
        IncrementCounter(name.c_str(), counters);
        name.assign(name.size(), L'x');
    }
    std::string hmLog = platform::MachineRoot() + "/logs/HMConnector.log";
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(hmLog).find("Category: InfectedObjects; ScanResult: srInfected") != std::string::npos;
    })) << ReadFile(hmLog);
    stdex::singleton<CMaintainerImpl>::Instance().Stop();
    stdex::singleton<CThreadPoolEx>::Instance().Shutdown();
}

TEST_F(HostTest, LoaderStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"unknown id", [] { AddStartup(L"a", L"{00000000-1111-2222-3333-444444444444}", L"App"); }},
        {"missing AppName",
         [] { SetString(std::wstring(kSuite) + L"\\Startup\\Components\\a", L"CID", kNotShared); }},
        {"failing Initialize", [] { AddStartup(L"a", kNotShared, L"fail"); }},
    };
    for (const Case& c : cases) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kSuite) + L"\\Startup\\Components\\a").c_str());
        c.arrange();
        AddStartup(L"b", kShared, L"App"); // enumerated after "a": never reached
        CStartupLoader loader;
        EXPECT_THROW(loader.LoadStartups(), HRXEx) << c.name;
        EXPECT_EQ(std::wstring(CID_SETTINGS), host().CachedIds()) << c.name;
        EXPECT_FALSE(stdex::singleton<CHMConnector>::Instance().Started()) << c.name;
    }
}

TEST_F(HostTest, LoaderWithoutTheListStartsNothing) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kSuite) + L"\\Startup").c_str());
    CStartupLoader loader;
    try {
        loader.LoadStartups();
        FAIL() << "no exception";
    } catch (const HRXEx& e) {
        EXPECT_EQ(HRESULT(0x80070002), e.GetHr());
    }
    EXPECT_FALSE(stdex::singleton<CUpdaterWatcherImpl>::Instance().Started());
}

// ---------------------------------------------------------------- maintainer

TEST_F(HostTest, MaintainerCallsTheComponentEachPeriod) {
    AddComponent(CID_MAINTENANCE, kIidMaintenance, 0, kDoubleClsid);
    SetDword(std::wstring(kSuite) + L"\\Maintainers", L"CallPeriod", 0);
    auto& maintainer = stdex::singleton<CMaintainerImpl>::Instance();
    maintainer.Start();
    EXPECT_TRUE(WaitFor([&] { return Count(kMaintenance) >= 3; }));
    maintainer.Stop();
    long calls = Count(kMaintenance);
    // Each call asks the host anew: a new object every time.
    EXPECT_EQ(calls, Count(kCreated));
    maintainer.Stop(); // harmless twice
}

TEST_F(HostTest, MaintainerFailures) {
    auto& maintainer = stdex::singleton<CMaintainerImpl>::Instance();
    // Without a period nothing starts.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kSuite) + L"\\Maintainers").c_str());
    EXPECT_THROW(maintainer.Start(), HRXEx);
    maintainer.Stop(); // harmless after a failed start
    // A maintenance component that cannot be created costs one line per period. (The
    // settings see the new values once their cache has caught up.)
    AddComponent(CID_MAINTENANCE, kIidMaintenance, 0, L"{00000000-0000-0000-0000-0000000000AA}");
    SetDword(std::wstring(kSuite) + L"\\Maintainers", L"CallPeriod", 1);
    EXPECT_TRUE(WaitFor([&] {
        try {
            maintainer.Start();
            return true;
        } catch (const HRXEx&) {
            return false;
        }
    }));
    EXPECT_TRUE(LogHas("Maintainer error: "));
    maintainer.Stop();
}

TEST_F(HostTest, MaintainerWithAnEndlessPeriodNeverCalls) {
    AddComponent(CID_MAINTENANCE, kIidMaintenance, 0, kDoubleClsid);
    SetDword(std::wstring(kSuite) + L"\\Maintainers", L"CallPeriod", 0xFFFFFFFF);
    auto& maintainer = stdex::singleton<CMaintainerImpl>::Instance();
    maintainer.Start();
    maintainer.Stop();
    EXPECT_LE(Count(kMaintenance), 0);
}

} // namespace
