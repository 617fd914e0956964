// COM in process: apartments, activation, class objects, marshal streams, the
// global interface table.
//
// Provides: CoInitialize, CoInitializeEx, CoUninitialize, CoInitializeSecurity,
// CoCreateInstance, CoGetClassObject, CoRegisterClassObject, CoResumeClassObjects,
// CoSuspendClassObjects, CoRevokeClassObject, CLSIDFromProgID, ProgIDFromCLSID,
// CoMarshalInterface, CoUnmarshalInterface, CoReleaseMarshalData,
// CoMarshalInterThreadInterfaceInStream, CoGetInterfaceAndReleaseStream,
// IClassFactory, IGlobalInterfaceTable (CLSID_StdGlobalInterfaceTable).
//
// What a caller may rely on, and where this differs from Windows:
// - One multithreaded apartment per process. Once any thread has joined it, every
//   thread that never initialised belongs to it; before that, calls that need COM
//   fail with CO_E_NOTINITIALIZED. A thread that asks for an apartment-threaded
//   start first (the console's thread) is accepted and then treated as free-threaded
//   (no message pump, no marshalling to it); asking it afterwards for the other model
//   gives RPC_E_CHANGED_MODE, either way round.
// - CLSCTX_INPROC_SERVER reads HKCR\CLSID\{clsid}\InprocServer32 (a path, absolute or
//   relative to the installation folder), loads the module and calls its
//   DllGetClassObject. Modules stay loaded for the life of the process.
// - Class objects registered by this process answer CLSCTX_INPROC_SERVER and
//   CLSCTX_LOCAL_SERVER requests of the same process directly, once resumed.
//   Otherwise CLSCTX_LOCAL_SERVER goes to the activator set with
//   platform::com::SetLocalServerActivator; without one the answer is
//   CO_E_SERVER_EXEC_FAILURE when the class has a LocalServer32 key, else
//   REGDB_E_CLASSNOTREG.
// - A marshal stream starts with a tag (see platform::com::MarshalHooks). Within the
//   process the unmarshalled pointer is the object itself; another process needs the
//   hooks that a cross-process marshaller installs.
// - CoInitializeSecurity only records its arguments (access checks live in the
//   cross-process layer); a second call gives RPC_E_TOO_LATE.
#pragma once

#include "platform/automation/OAIdl.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Unknwn.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

// Symbols a loadable module hands to the loader.
#define STRATA_EXPORT __attribute__((visibility("default")))

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
};
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

enum MSHCTX : DWORD {
    MSHCTX_LOCAL = 0,
    MSHCTX_NOSHAREDMEM = 1,
    MSHCTX_DIFFERENTMACHINE = 2,
    MSHCTX_INPROC = 3,
};

enum MSHLFLAGS : DWORD {
    MSHLFLAGS_NORMAL = 0,
    MSHLFLAGS_TABLESTRONG = 1,
    MSHLFLAGS_TABLEWEAK = 2,
    MSHLFLAGS_NOPING = 4,
};

// Authentication and impersonation levels as CoInitializeSecurity takes them.
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4
#define EOAC_NONE 0

// {00000001-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);
// {00000146-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IGlobalInterfaceTable, 0x00000146, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x46);
// {00000323-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(CLSID_StdGlobalInterfaceTable, 0x00000323, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x46);
// The automation marshaller that registered type libraries name for their interfaces.
// {00020424-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(CLSID_PSOAInterface, 0x00020424, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x46);

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};
typedef IClassFactory* LPCLASSFACTORY;

struct IGlobalInterfaceTable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid,
                                                                DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;

protected:
    ~IGlobalInterfaceTable() = default;
};

template <> struct InterfaceId<IClassFactory> { static constexpr const IID& value = IID_IClassFactory; };
template <> struct InterfaceId<IGlobalInterfaceTable> {
    static constexpr const IID& value = IID_IGlobalInterfaceTable;
};

struct COSERVERINFO;
struct SOLE_AUTHENTICATION_SERVICE;
typedef void* PSECURITY_DESCRIPTOR;

HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                             SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1, DWORD dwAuthnLevel,
                             DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities, void* pReserved3);

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                         LPVOID* ppv);
HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
// The text is allocated with CoTaskMemAlloc (malloc) and freed by the caller.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

HRESULT CoMarshalInterface(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD dwDestContext,
                           LPVOID pvDestContext, DWORD mshlflags);
HRESULT CoUnmarshalInterface(IStream* pStm, REFIID riid, LPVOID* ppv);
HRESULT CoReleaseMarshalData(IStream* pStm);
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm);
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv);

// Module entry points as the loader looks them up.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*LPFNCANUNLOADNOW)();

namespace platform::com {

// Called for CLSCTX_LOCAL_SERVER requests that no class object of this process
// answers; the cross-process layer plugs in here. Returns the class object.
typedef HRESULT (*LocalServerActivator)(REFCLSID clsid, REFIID riid, void** ppv);
void SetLocalServerActivator(LocalServerActivator activator);

// Called, outside the runtime's lock, after this process's table of class objects
// changes (register, revoke, resume, suspend), so the cross-process layer can
// publish them. RegisteredClasses gives the resumed ones that serve
// CLSCTX_LOCAL_SERVER.
typedef void (*ClassTableObserver)();
void SetClassTableObserver(ClassTableObserver observer);
std::vector<CLSID> RegisteredClasses();

// Marshal stream layout: "SCOM" magic, a 32-bit tag, the IID, then the tag's data.
// Tag 1 (MARSHAL_TAG_INPROC) is this process's own form: process id and a cookie in
// the process's table of marshalled references. A cross-process marshaller installs
// hooks that write and read its own tag (an object reference).
enum : DWORD { MARSHAL_TAG_INPROC = 1 };
struct MarshalHooks {
    // Writes the tag and data for a destination outside the process. Returning
    // E_NOTIMPL leaves the in-process form.
    HRESULT (*marshal)(IStream* stm, REFIID riid, IUnknown* unk, DWORD destContext, DWORD mshlflags);
    // Reads data of a tag this layer does not know, or of the in-process tag made by
    // another process; the stream stands after the IID.
    HRESULT (*unmarshal)(IStream* stm, DWORD tag, REFIID riid, void** ppv);
    HRESULT (*releaseMarshalData)(IStream* stm, DWORD tag, REFIID riid);
};
void SetMarshalHooks(const MarshalHooks* hooks);

// What CoInitializeSecurity recorded.
struct SecuritySettings {
    bool initialized;
    DWORD authnLevel;
    DWORD impLevel;
    DWORD capabilities;
    bool hasSecurityDescriptor;
};
SecuritySettings GetSecuritySettings();

// The class object this process registered and resumed for clsid (AddRef'd), for
// the cross-process layer that serves it to others.
HRESULT GetRegisteredClassObject(REFCLSID clsid, IUnknown** ppUnk);

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} in upper case, as registry keys spell it, and
// back (braces required, hex in either case).
std::wstring GuidString(REFGUID guid);
bool ParseGuid(const wchar_t* text, GUID* guid);

} // namespace platform::com
