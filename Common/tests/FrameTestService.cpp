// A program built on the service frame, for the frame's tests and the demo: one
// local-server class and the frame's switches. Its service name is "Strata Frame
// Test" unless STRATA_FRAME_SERVICE_NAME names another (so tests can run side by
// side); the exit status follows the 8-bit rule, the full code goes to standard
// output as "exit code 0x...".
#include "Common/AtlModuleFix.h"

#include <cstdio>
#include <cstdlib>

// The three ids differ only in the last digit of their first part: 61 for the interface, 62 for
// the class, 63 for the application. They have to stay distinct.
STRATA_DEFINE_GUID(IID_IFrameProbe, 0x5b0b6a61, 0x3c1e, 0x4f7a, 0x9a, 0x52, 0x1d, 0x2e, 0x61, 0x0c, 0x7a,
                   0x11);
STRATA_DEFINE_GUID(CLSID_FrameProbe, 0x5b0b6a62, 0x3c1e, 0x4f7a, 0x9a, 0x52, 0x1d, 0x2e, 0x61, 0x0c, 0x7a,
                   0x11);
STRATA_DEFINE_GUID(APPID_FrameTest, 0x5b0b6a63, 0x3c1e, 0x4f7a, 0x9a, 0x52, 0x1d, 0x2e, 0x61, 0x0c, 0x7a,
                   0x11);

// The order of virtual methods is the binary contract with clients, so a new method belongs after
// Probe.
struct IFrameProbe : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Probe(LONG* value) = 0;
};
template <> struct InterfaceId<IFrameProbe> { static constexpr const IID& value = IID_IFrameProbe; };

class CFrameProbe : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CFrameProbe, &CLSID_FrameProbe>,
                    public IFrameProbe {
public:
    BEGIN_COM_MAP(CFrameProbe)
    COM_INTERFACE_ENTRY(IFrameProbe)
    END_COM_MAP()
    static const ::platform::com::ClassRegistration* GetRegistration() {
        // Static, so the returned pointer stays valid for as long as the program runs; the same
        // holds for the application registration below.
        static const ::platform::com::ClassRegistration r = {&CLSID_FrameProbe,
                                                             L"FrameProbe Class",
                                                             L"StrataFrameTest.FrameProbe.1",
                                                             L"StrataFrameTest.FrameProbe",
                                                             nullptr,
                                                             true,
                                                             false,
                                                             nullptr,
                                                             nullptr};
        return &r;
    }
    // A fixed answer lets a client tell that the call really reached the object. The caller has to
    // pass a valid pointer.
    HRESULT STDMETHODCALLTYPE Probe(LONG* value) override {
        *value = 42;
        return S_OK;
    }
};
OBJECT_ENTRY_AUTO(CLSID_FrameProbe, CFrameProbe)

class CFrameTestModule : public KRXE::CAtlServiceModuleT<CFrameTestModule, 100> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        static const platform::com::AppIdRegistration r = {&APPID_FrameTest, L"FrameTestService",
                                                           L"FrameTestService.EXE"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return nullptr; }
    static const char* ModuleClassName() { return "CFrameTestModule"; }
    // Id 100, the number also given to the base template, yields the service name, and 101 the
    // longer text. For other ids it returns false and leaves the caller's text untouched.
    static bool LoadModuleString(UINT id, std::wstring* text) {
        // Null when the variable is not set. An unset and an empty variable both lead to the
        // default name.
        const char* name = std::getenv("STRATA_FRAME_SERVICE_NAME");
        switch (id) {
        case 100:
            *text = name && *name ? platform::FromUtf8(name) : L"Strata Frame Test";
            return true;
        case 101:
            *text = L"Strata frame test service";
            return true;
        default:
            return false;
        }
    }
};

// Defines the _AtlModule object that main runs.
KRXE_SERVICE_MODULE(CFrameTestModule, _AtlModule)

int main() {
    int code = _AtlModule.WinMain(SW_HIDE);
    // Printed before the return because the exit status has room for 8 bits only: a code such as
    // 0x80070005 would not survive there.
    std::printf("exit code 0x%x\n", (unsigned)code);
    return platform::ExitStatusFromCode((DWORD)code);
}
