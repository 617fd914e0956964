// Doubles of the components the host serves, for the tests and the demo, served in
// process from MailHostDoubles.so (the maintenance component among them until the
// statistics database lands). One class does everything a component of the system may do: initialise with an
// application name, shut down, run maintenance. What it does is chosen by the
// application name it is initialised with:
//   "fail"       Initialize fails with E_FAIL
//   "slow"       Initialize takes a while (so that two first requests overlap)
//   "reenter"    Initialize looks up the settings component through the host
//   "self"       Initialize looks up its own id (TestComponentId value) again
//   "crash"      Initialize dereferences a null pointer
// The engine proxy double stands in for the scanning-engine proxy where no engine
// runs (the in-process host tests): it is created at once and scans nothing.
// Counters are kept per process and read through MailHostDoubles_Counters.
#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"

#include "platform/automation/AtlTypes.h"
#include "platform/com/Atl.h"
#include "platform/base/Time.h"
#include "platform/kernel/Thread.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "settings/ConfStore/ConfStore.h"
#include "sharedtypes/SharedTypes.h"

#include <atomic>
#include <csignal>
#include <string>

#include <sys/mman.h>

// {3A1F5B62-7C4D-4E8A-9B1F-2D6E8A4C7B01}
STRATA_DEFINE_GUID(CLSID_HostTestComponent, 0x3A1F5B62, 0x7C4D, 0x4E8A, 0x9B, 0x1F, 0x2D, 0x6E, 0x8A, 0x4C,
                   0x7B, 0x01);

struct TestCounters {
    std::atomic<long> created{0};
    std::atomic<long> initialized{0};
    std::atomic<long> shutdowns{0};
    std::atomic<long> maintenance{0};
    std::atomic<long> reentered{0};
    std::atomic<long> selfResult{0};
};
static TestCounters g_counters;
static std::wstring g_lastAppName;
static std::wstring g_selfId = L"{5D8E1C2B-0A3F-4B6C-8D9E-7F1A2B3C4D5E}";

extern "C" STRATA_EXPORT TestCounters* MailHostDoubles_Counters() {
    return &g_counters;
}
extern "C" STRATA_EXPORT void MailHostDoubles_SetSelfId(const wchar_t* id) {
    g_selfId = id;
}

template <class I> class DispatchStub : public I {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
};

class CHostTestComponent : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHostTestComponent, &CLSID_HostTestComponent>,
                           public DispatchStub<IKRXEInitialize>,
                           public DispatchStub<IKRXEShutdown>,
                           public DispatchStub<IKRXMaintenance> {
public:
    DECLARE_REGISTRY_CLASS(L"Host test component", L"HostTest.Component.1", L"HostTest.Component", L"Free",
                           nullptr, false)
    BEGIN_COM_MAP(CHostTestComponent)
    COM_INTERFACE_ENTRY(IKRXEInitialize)
    COM_INTERFACE_ENTRY(IKRXEShutdown)
    COM_INTERFACE_ENTRY(IKRXMaintenance)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        ++g_counters.created;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Initialize(BSTR appName) override {
        std::wstring name = appName ? appName : L"";
        g_lastAppName = name;
        if (name == L"fail")
            return E_FAIL;
        if (name == L"slow")
            Sleep(300);
        if (name == L"crash") {
            volatile int* p = static_cast<volatile int*>(
                mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            *p = 1;
        }
        if (name == L"reenter") {
            CComPtr<IConfStore> settings;
            try {
                ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, settings);
                ++g_counters.reentered;
            } catch (const HRXEx& e) {
                return e.GetHr();
            }
        }
        if (name == L"self") {
            CComPtr<IKRXEInitialize> me;
            try {
                ServiceUtils::GetInterface<IKRXEInitialize>(g_selfId, me);
            } catch (const HRXEx& e) {
                g_counters.selfResult = e.GetHr();
            }
        }
        ++g_counters.initialized;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        ++g_counters.shutdowns;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start(BSTR appName) override {
        ++g_counters.maintenance;
        std::wstring name = appName ? appName : L"";
        return name.empty() ? E_INVALIDARG : S_OK;
    }
};
OBJECT_ENTRY_AUTO(CLSID_HostTestComponent, CHostTestComponent)

// {3A1F5B62-7C4D-4E8A-9B1F-2D6E8A4C7B02}
STRATA_DEFINE_GUID(CLSID_HostTestEngine, 0x3A1F5B62, 0x7C4D, 0x4E8A, 0x9B, 0x1F, 0x2D, 0x6E, 0x8A, 0x4C, 0x7B,
                   0x02);

class CHostTestEngine : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHostTestEngine, &CLSID_HostTestEngine>,
                        public DispatchStub<IKRXScanEngineProxy> {
public:
    DECLARE_REGISTRY_CLASS(L"Host test engine proxy", L"HostTest.Engine.1", L"HostTest.Engine", L"Free",
                           nullptr, false)
    BEGIN_COM_MAP(CHostTestEngine)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR, BSTR, SAFEARRAY*, BSTR*, RegistrationType*,
                                                   SAFEARRAY**, BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR, SAFEARRAY*, RegistrationType*, LONG*, BSTR*,
                                                LONG) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream*, BSTR, BSTR, RegistrationType*, SAFEARRAY**,
                                                   BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream*, BSTR, BSTR, LONG, RegistrationType*, LONG*,
                                                BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR*, BSTR*) override { return E_NOTIMPL; }
};
OBJECT_ENTRY_AUTO(CLSID_HostTestEngine, CHostTestEngine)

class CMailHostDoublesModule : public CAtlDllModuleT<CMailHostDoublesModule> {};
STRATA_DLL_MODULE(CMailHostDoublesModule, _AtlModule)
