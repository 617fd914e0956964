// The in-process runtime: apartments, the class-object table and activation, marshal
// streams, the global interface table, and the object framework's lifetimes.
#include "platform/com/Atl.h"
#include "platform/idl/tests/data/Sample.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <thread>

// Drives the COM runtime and the object framework with one small class, CPing, whose Ping answers
// its argument plus one. NewFactory builds a class factory without any registration; a test uses
// it directly, or publishes it and comes back through CoCreateInstance with TryCreate and
// PingThrough, where 42 shows that a real object answered. Tests on the ComTest fixture run inside
// a multithreaded apartment, while the plain ones that need an apartment set it up themselves.
// CPing::live, CPing::failConstruct and the module's lock count are shared by the whole process,
// so checks for zero live objects rely on earlier tests having released theirs.
STRATA_EXE_MODULE(_AtlModule)

namespace {

class CPing : public CComObjectRootEx<CComMultiThreadModel>,
              public CComCoClass<CPing, &CLSID_Sample>,
              public ISampleBase {
public:
    BEGIN_COM_MAP(CPing)
    COM_INTERFACE_ENTRY(ISampleBase)
    END_COM_MAP()
    static inline int live = 0;
    // FinalConstruct returns this, so a test can make creation fail after the constructor has run.
    // It is static and must go back to S_OK, or later creations fail too.
    static inline HRESULT failConstruct = S_OK;
    // live is a plain int, so objects are created and destroyed on the test's own thread; the
    // helper threads only take references.
    CPing() { ++live; }
    ~CPing() { --live; }
    HRESULT FinalConstruct() { return failConstruct; }
    HRESULT STDMETHODCALLTYPE Ping(LONG v, LONG* out) override {
        *out = v + 1;
        return S_OK;
    }
};

// Gives 42 for a working object (41 + 1), -1 when ISampleBase is refused, and 0 when Ping never
// writes its result. The caller keeps its own reference to unk.
LONG PingThrough(IUnknown* unk) {
    CComPtr<ISampleBase> p;
    if (FAILED(unk->QueryInterface(IID_ISampleBase, (void**)&p.p)))
        return -1;
    LONG out = 0;
    p->Ping(41, &out);
    return out;
}

CComPtr<IClassFactory> NewFactory() {
    CComPtr<IClassFactory> f;
    // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(CComClassFactory::Make(&CPing::_CreatorClass::CreateInstance, IID_IClassFactory, (void**)&f.p),
              S_OK);
    return f;
}

// Not on the fixture: the first check needs a thread that has not initialised COM yet.
TEST(Apartments, InitialisationRules) {
    IUnknown* unk = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               (void**)&unk),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // S_FALSE still counts as an initialisation and the refused call below does not, so this
    // thread owes exactly two CoUninitialize calls.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // A thread that never initialises belongs to the existing multithreaded apartment.
    HRESULT other = E_FAIL;
    std::thread([&] {
        IUnknown* git = nullptr;
        other = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 (void**)&git);
        if (git)
            git->Release();
    }).join();
    EXPECT_EQ(other, S_OK);
    // The console's thread may ask for an apartment first; the other model is then refused.
    HRESULT sta = E_FAIL, mta = E_FAIL;
    // A fresh thread, because the model is fixed per thread by its first initialisation. Only the
    // successful call needs balancing, hence one CoUninitialize.
    std::thread([&] {
        sta = CoInitialize(nullptr);
        mta = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(sta, S_OK);
    EXPECT_EQ(mta, RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    // With both initialisations undone the apartment is gone, and activation fails as it did at
    // the start.
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               (void**)&unk),
              CO_E_NOTINITIALIZED);
}

class ComTest : public ::testing::Test {
protected:
    // Insists on S_OK, so a test that leaves this thread initialised shows up here as S_FALSE in
    // the next one.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    // Runs after the test body has returned, so the body's smart pointers have released their
    // objects while the apartment still exists.
    void TearDown() override { CoUninitialize(); }
};

// Writes *answer only when creation succeeds; callers that check it across several calls must
// reset it first.
HRESULT TryCreate(DWORD ctx, LONG* answer) {
    IUnknown* unk = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Sample, nullptr, ctx, IID_IUnknown, (void**)&unk);
    if (SUCCEEDED(hr)) {
        *answer = PingThrough(unk);
        unk->Release();
    }
    return hr;
}

TEST_F(ComTest, RegisteredClassObjectsAnswerOnceResumed) {
    CComPtr<IClassFactory> f = NewFactory();
    DWORD cookie = 0;
    // Suspended, the class object is in the table but not served: the request below fails as if
    // the class were unknown until CoResumeClassObjects.
    ASSERT_EQ(CoRegisterClassObject(CLSID_Sample, f, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    LONG answer = 0;
    EXPECT_EQ(TryCreate(CLSCTX_LOCAL_SERVER, &answer), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    // A class object registered as a multiple-use local server also answers in-process requests
    // from its own process, so all three contexts reach the same factory.
    for (DWORD ctx : {DWORD(CLSCTX_LOCAL_SERVER), DWORD(CLSCTX_INPROC_SERVER), DWORD(CLSCTX_ALL)}) {
        answer = 0;
        EXPECT_EQ(TryCreate(ctx, &answer), S_OK) << ctx;
        EXPECT_EQ(answer, 42);
    }
    CComPtr<IUnknown> served;
    EXPECT_EQ(platform::com::GetRegisteredClassObject(CLSID_Sample, &served.p), S_OK);
    EXPECT_EQ(CoSuspendClassObjects(), S_OK);
    EXPECT_EQ(TryCreate(CLSCTX_ALL, &answer), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The first revocation uses up the cookie, so a second one finds nothing.
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(TryCreate(CLSCTX_ALL, &answer), REGDB_E_CLASSNOTREG);
}

// Stands in for launching a server: whatever the class, it hands back a factory, not an object,
// and the runtime then creates from it. The queried reference keeps the factory alive once f goes.
HRESULT ActivateWith(REFCLSID, REFIID riid, void** ppv) {
    CComPtr<IClassFactory> f = NewFactory();
    return f->QueryInterface(riid, ppv);
}

TEST_F(ComTest, LocalServerRequestsWithoutAClassObject) {
    LONG answer = 0;
    EXPECT_EQ(TryCreate(CLSCTX_LOCAL_SERVER, &answer), REGDB_E_CLASSNOTREG);
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT,
                        (L"CLSID\\" + platform::com::GuidString(CLSID_Sample) + L"\\LocalServer32").c_str(),
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
    // The key alone changes the error: the class now counts as registered, but nothing can start
    // its server until an activator is set.
    EXPECT_EQ(TryCreate(CLSCTX_LOCAL_SERVER, &answer), CO_E_SERVER_EXEC_FAILURE);
    platform::com::SetLocalServerActivator(&ActivateWith);
    EXPECT_EQ(TryCreate(CLSCTX_LOCAL_SERVER, &answer), S_OK);
    EXPECT_EQ(answer, 42);
    // The activator is a process-wide setting and would otherwise serve later tests as well.
    platform::com::SetLocalServerActivator(nullptr);
}

TEST_F(ComTest, InprocServerLookupFailures) {
    LONG answer = 0;
    HKEY key = nullptr;
    const std::wstring path = L"CLSID\\" + platform::com::GuidString(CLSID_Sample) + L"\\InprocServer32";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    struct Case {
        const wchar_t* module;
        HRESULT expected;
    } cases[] = {
        {L"/nonexistent/Missing.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {L"libplatform_base.so", CO_E_ERRORINDLL}, // relative to the installation folder; no entry point
        {L"com_loadprobe.so", CO_E_ERRORINDLL},    // calls the runtime while it loads
    };
    for (const Case& c : cases) {
        std::wstring v = c.module;
        // The size is in bytes and includes the terminator: "com_loadprobe.so" has 16 characters,
        // so 17 times the size of WCHAR is written. Each round overwrites the same default value,
        // so the lookup has to read it afresh.
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE*)v.c_str(),
                                 DWORD((v.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        EXPECT_EQ(TryCreate(CLSCTX_INPROC_SERVER, &answer), c.expected);
    }
    RegCloseKey(key);
}

TEST_F(ComTest, MarshalStreamsWithinTheProcess) {
    CComPtr<IClassFactory> f = NewFactory();
    CComPtr<IUnknown> obj;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, (void**)&obj.p), S_OK);

    // A raw pointer on purpose: CoGetInterfaceAndReleaseStream releases the stream, and a smart
    // pointer would release it a second time.
    IStream* stm = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_ISampleBase, obj, &stm), S_OK);
    CComPtr<ISampleBase> back;
    HRESULT hr = E_FAIL;
    std::thread([&] { hr = CoGetInterfaceAndReleaseStream(stm, IID_ISampleBase, (void**)&back.p); }).join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(PingThrough(back), 42);

    // Normal data unmarshals once; table data until released.
    CComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s.p), S_OK);
    ASSERT_EQ(CoMarshalInterface(s, IID_ISampleBase, obj, MSHCTX_INPROC, nullptr, MSHLFLAGS_TABLESTRONG),
              S_OK);
    LARGE_INTEGER zero{};
    for (int i = 0; i < 2; ++i) {
        // Marshalling and unmarshalling both leave the position after the data, so each read has
        // to rewind first.
        s->Seek(zero, STREAM_SEEK_SET, nullptr);
        CComPtr<IUnknown> again;
        EXPECT_EQ(CoUnmarshalInterface(s, IID_IUnknown, (void**)&again.p), S_OK);
        // Inside one apartment unmarshalling yields the object itself rather than a proxy, so the
        // IUnknown pointers are equal.
        EXPECT_TRUE(again.p == obj.p);
    }
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(CoReleaseMarshalData(s), S_OK);
    // The bytes are still in the stream after the release; reading them again shows that they no
    // longer lead to an object.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    CComPtr<IUnknown> gone;
    EXPECT_EQ(CoUnmarshalInterface(s, IID_IUnknown, (void**)&gone.p), CO_E_OBJNOTCONNECTED);

    // Bytes that are not marshal data are refused.
    CComPtr<IStream> junk;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &junk.p), S_OK);
    // Eight characters four times over make 32 bytes, without the terminator.
    junk->Write("garbage-garbage-garbage-garbage-", 32, nullptr);
    junk->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_TRUE(FAILED(CoUnmarshalInterface(junk, IID_IUnknown, (void**)&gone.p)));
    EXPECT_EQ(gone.p, nullptr);
}

TEST_F(ComTest, GlobalInterfaceTable) {
    CComPtr<IGlobalInterfaceTable> git;
    ASSERT_EQ(git.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<IClassFactory> f = NewFactory();
    CComPtr<IUnknown> obj;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, (void**)&obj.p), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(obj, IID_ISampleBase, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // Drops the test's last reference, so the object survives only through the table's own.
    obj.Release();
    EXPECT_EQ(CPing::live, 1); // the table holds it
    CComPtr<ISampleBase> got;
    HRESULT hr = E_FAIL;
    std::thread([&] { hr = git->GetInterfaceFromGlobal(cookie, IID_ISampleBase, (void**)&got.p); }).join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(PingThrough(got), 42);
    // Must come before the revocation: live reaches 0 below only if the table held the last
    // reference.
    got.Release();
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(CPing::live, 0);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, (void**)&got.p), E_INVALIDARG);
}

// An outer object that aggregates CPing and forwards its interface.
struct Outer : IUnknown {
    LONG refs = 1;
    IUnknown* inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // The outer object answers IUnknown itself, which makes it the identity of the whole
        // aggregate; every other interface comes from the inner object.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    // Never deletes, as the object lives on the test's stack; refs is there to be inspected.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
};

// At a process's end its static objects (the module among them) go while other
// threads may still release objects: an object's count must not reach the module
// object, here taken away as the end takes it.
TEST_F(ComTest, ObjectsOutliveTheModuleObjectWithoutTouchingIt) {
    CComPtr<IClassFactory> f = NewFactory();
    // Counts are compared with this starting value, not with zero, because other holders may
    // already have locked the module.
    LONG base = _AtlModule.GetLockCount();
    CComPtr<IUnknown> obj;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_ISampleBase, (void**)&obj.p), S_OK);
    CAtlModule* module = _pAtlModule;
    _pAtlModule = nullptr;
    obj.Release();
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    _pAtlModule = module;
    EXPECT_EQ(CPing::live, 0);
    // Creation had raised the count by one, and the release happened while _pAtlModule was null.
    // Being back at base shows that the lock was still given back, without going through that
    // pointer.
    EXPECT_EQ(_AtlModule.GetLockCount(), base);
}

TEST_F(ComTest, FrameworkLifetimesAggregationAndLocks) {
    CComPtr<IClassFactory> f = NewFactory();
    LONG base = _AtlModule.GetLockCount();
    {
        CComPtr<IUnknown> obj;
        ASSERT_EQ(f->CreateInstance(nullptr, IID_ISampleBase, (void**)&obj.p), S_OK);
        EXPECT_EQ(CPing::live, 1);
        // Each live object holds one lock on the module, in the same count that LockServer changes
        // below.
        EXPECT_EQ(_AtlModule.GetLockCount(), base + 1);
    }
    EXPECT_EQ(CPing::live, 0);
    EXPECT_EQ(_AtlModule.GetLockCount(), base);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(_AtlModule.GetLockCount(), base + 1);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);

    CPing::failConstruct = E_ACCESSDENIED;
    CComPtr<IUnknown> failed;
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, (void**)&failed.p), E_ACCESSDENIED);
    EXPECT_EQ(failed.p, nullptr);
    // The object was constructed before FinalConstruct failed, so the creator has to destroy it
    // again.
    EXPECT_EQ(CPing::live, 0);
    CPing::failConstruct = S_OK;

    Outer outer;
    // An aggregated object may only be asked for IUnknown at creation, because the outer object
    // needs the inner one's own, non-delegating IUnknown to control its lifetime.
    EXPECT_EQ(f->CreateInstance(&outer, IID_ISampleBase, (void**)&outer.inner), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, (void**)&outer.inner), S_OK);
    ISampleBase* viaOuter = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ISampleBase, (void**)&viaOuter), S_OK);
    EXPECT_EQ(outer.refs, 2); // the inner object's interface counts on the outer one
    IUnknown* identity = nullptr;
    // The query goes from the inner interface back to outer, taking refs from 2 to 3 until
    // identity is released.
    ASSERT_EQ(viaOuter->QueryInterface(IID_IUnknown, (void**)&identity), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    LONG out = 0;
    viaOuter->Ping(1, &out);
    EXPECT_EQ(out, 2);
    // Comes before the inner release, since viaOuter points into the inner object. It lowers only
    // outer.refs; the next line drops the inner object's own count and destroys it.
    viaOuter->Release();
    outer.inner->Release();
    EXPECT_EQ(CPing::live, 0);
}

TEST(ComSecurity, RecordsOnce) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
              S_OK);
    auto s = platform::com::GetSecuritySettings();
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.authnLevel, DWORD(RPC_C_AUTHN_LEVEL_PKT_PRIVACY));
    // Refused although the arguments differ: the settings from the first call stand.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr), RPC_E_TOO_LATE);
    CoUninitialize();
}

TEST(Guids, FormatAndParse) {
    GUID g{};
    EXPECT_EQ(platform::com::GuidString(CLSID_Sample), L"{5B1C0B6E-1D1F-4C43-9E0F-3A2B7C1D0E06}");
    EXPECT_TRUE(platform::com::ParseGuid(L"{5b1c0b6e-1d1f-4c43-9e0f-3a2b7c1d0e06}", &g));
    EXPECT_TRUE(IsEqualGUID(g, CLSID_Sample));
    // Braces missing, one digit short, a trailing character and an underscore for a hyphen: the
    // text must match the form exactly, to its end. Only the case of the digits is free.
    for (const wchar_t* bad :
         {L"", L"5B1C0B6E-1D1F-4C43-9E0F-3A2B7C1D0E06", L"{5B1C0B6E-1D1F-4C43-9E0F-3A2B7C1D0E0}",
          L"{5B1C0B6E-1D1F-4C43-9E0F-3A2B7C1D0E06}x", L"{5B1C0B6E_1D1F-4C43-9E0F-3A2B7C1D0E06}"})
        EXPECT_FALSE(platform::com::ParseGuid(bad, &g));
}

} // namespace

TEST_F(ComTest, SmartPointerMovesHandOverTheReference) {
    CComPtr<IClassFactory> f = NewFactory();
    CComPtr<IUnknown> a;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, (void**)&a.p), S_OK);
    CComPtr<IUnknown> b;
    b = std::move(a);
    EXPECT_EQ(a.p, nullptr);
    EXPECT_EQ(CPing::live, 1);
    // Moving through a second name keeps compilers from warning about a plain self-move.
    CComPtr<IUnknown>& self = b;
    b = std::move(self); // a move onto itself keeps the reference
    EXPECT_NE(b.p, nullptr);
    // One Release destroys the object, so neither move added a reference.
    b.Release();
    EXPECT_EQ(CPing::live, 0);
}
