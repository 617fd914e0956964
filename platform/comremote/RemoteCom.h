// Components across processes: object references, the exporter, proxies and stubs,
// remote reference counting, activation of local servers, and access checks.
//
// What a caller may rely on:
// - Loading this library (link platform_comremote) installs the marshal hooks and
//   the local-server activator of the in-process runtime. CoMarshalInterface with a
//   context other than MSHCTX_INPROC writes an object reference (tag 2): the
//   exporter endpoint of this process, the object's id and the IID. It can be
//   unmarshalled in any process of the machine; in the exporting process it gives the
//   object itself. In-process data (tag 1) made by another process is resolved
//   through that process's exporter, so the stream of CoMarshalInterThreadInterface
//   InStream travels too.
// - One exporter per process: an ncalrpc endpoint "com-<pid>" of the RPC runtime
//   (a Unix socket in the machine root), started when the process first marshals an
//   interface out or publishes a class object. Calls are served concurrently, one
//   thread per connection; a thread waiting in an outgoing call never blocks calls
//   into its process (they arrive on other connections). The process's RPC server
//   listens from then on (RpcServerListen gives RPC_S_ALREADY_LISTENING to others).
// - Proxies and stubs come from the type information: the interface compiler's
//   "proxy" backend (strata_idl_proxy) writes a proxy class per object interface and
//   registers it with its descriptor; stubs interpret the descriptor and call the
//   object through its invoke thunk. IUnknown, IClassFactory, ISequentialStream and
//   IStream have built-in proxies, and so has IDispatch for objects none of whose
//   interfaces has a proxy here (names and calls go to the object; byref arguments
//   are not written back; GetTypeInfo gives E_NOTIMPL). A proxy and its interfaces
//   of one remote object share one identity. Every automation type crosses exactly (see
//   platform/rpc/NdrAutomation.h); interface pointers travel as object references in
//   arguments and inside VARIANTs and SAFEARRAYs. Failed calls bring the server's
//   error object along.
// - MSHLFLAGS_TABLESTRONG (and TABLEWEAK, kept strong) references serve any number of
//   unmarshals until CoReleaseMarshalData.
// - Reference counting: each client process holds its references in a session with
//   the exporter; when the connection closes (the client ended or died) the exporter
//   releases them. A reference in the answer to a call is counted into the caller's
//   session as it is sent (clients that offer it when their session begins), so taking
//   it costs the caller no call of its own; other references are claimed by the
//   receiver. A proxy whose exporter is gone fails every call with
//   RPC_E_DISCONNECTED (or 0x800706BA when the endpoint does not answer at all), and
//   QueryInterface(IID_NULL) asks the server (E_NOINTERFACE while it lives).
// - Activation (CLSCTX_LOCAL_SERVER): the class object of a running process that
//   registered and resumed it (run/com/classes/{CLSID} in the machine root, checked
//   for life), else the server is started: through the service manager when the
//   class's AppID names a LocalService, else from LocalServer32 with "-Embedding";
//   it must publish the class within kActivationWaitMs. REGDB_E_CLASSNOTREG when the
//   class has neither, CO_E_SERVER_EXEC_FAILURE when the server does not come up.
// - Access: activation checks the caller's uid (peer credentials) against the AppID's
//   LaunchPermission, calls against its AccessPermission (self-relative security
//   descriptors, REG_BINARY); without a descriptor only the exporter's own uid and
//   root are let in. Refused callers get E_ACCESSDENIED.
#pragma once

#include "platform/com/Com.h"
#include "platform/com/TypeDesc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::com {

constexpr DWORD MARSHAL_TAG_REMOTE = 2;
constexpr DWORD kActivationWaitMs = 30000;

class ProxyManager;

// What a generated or built-in proxy is made of: the manager of the remote object
// and the interface it stands for. Generated classes forward IUnknown and every
// method to it.
class ProxyLink {
public:
    ProxyLink(ProxyManager* manager, const IID& iid) : manager_(manager), iid_(iid) {}
    HRESULT QueryInterface(REFIID riid, void** ppv);
    ULONG AddRef();
    ULONG Release();
    // Calls method `index` of `declaring` (the interface that declares it, this one or
    // a base) with argv as the invoke thunks take it.
    HRESULT Call(const InterfaceDesc& declaring, unsigned index, void** argv);
    // Built-in proxies marshal by hand: method is the vtable slot; the answer
    // starts after the HRESULT.
    HRESULT CallRaw(unsigned slot, const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
    ProxyManager* Manager() const { return manager_; }
    const IID& Iid() const { return iid_; }

private:
    ProxyManager* manager_;
    IID iid_;
};

// A proxy of one interface: the pointer handed out (of the interface's type) and how
// to delete it.
struct InterfaceProxy {
    IUnknown* itf;
    void (*destroy)(IUnknown* itf);
};
typedef InterfaceProxy (*ProxyFactory)(ProxyManager* manager);
// A hand-written stub: decodes the arguments of vtable slot `slot`, calls, encodes the
// results. Returns the method's HRESULT (raises RpcException on bad data).
typedef HRESULT (*RawStub)(IUnknown* itf, unsigned slot, const uint8_t* in, size_t inSize,
                           std::vector<uint8_t>* out);

// Makes an interface marshallable across processes (idempotent). Generated proxy
// files call it from a static initialiser.
void RegisterInterfaceProxy(const IID& iid, const InterfaceDesc* (*desc)(), ProxyFactory factory);
void RegisterRawInterfaceProxy(const IID& iid, ProxyFactory factory, RawStub stub);

// Object references as bytes (what travels after the tag in a stream, and inside stub
// data for interface pointers).
HRESULT MarshalObjectReference(IUnknown* unk, REFIID iid, std::vector<uint8_t>* reference);
HRESULT UnmarshalObjectReference(std::vector<uint8_t> reference, REFIID iid, void** ppv);

namespace remote {

// Starts the exporter when it does not run yet; returns its endpoint name.
HRESULT EnsureExporter(std::wstring* endpoint);
// References the exporter holds for other processes (objects with a count > 0), for
// tests and diagnostics.
size_t ExportedObjectCount();
// True when unk is a proxy of an object in another process.
bool IsProxy(IUnknown* unk);
// A stream to hand to another process that reads it: `inner` with every IStream call
// passed to it, except that a reference to it in the answer of a call carries a copy of
// its content (up to 64 MB), so the receiving process reads, seeks and stats it without
// calling back. Its first call that could change the stream (Write, SetSize, CopyTo,
// Commit, Revert, a lock, Clone, or passing it on) goes to `inner`, after moving inner
// to the position the receiver had reached. The owner must not change inner while
// another process holds it: what the receiver reads is the content at hand-over.
// Reads from the copy go on working when the owner has gone; the first call that
// reaches the owner then fails as any other. Receivers that do not know the form, and
// requests, get a plain reference.
HRESULT CreateHandOverStream(IStream* inner, IStream** out);

} // namespace remote
} // namespace platform::com

// Told by the exporter when other processes start and stop holding an object: one
// strong connection while the object is exported (references handed out to or held
// by other processes), released when the last of them goes or the object is cut off.
// {00000019-0000-0000-C000-000000000046}
STRATA_DEFINE_GUID(IID_IExternalConnection, 0x00000019, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x46);
#define EXTCONN_STRONG 0x0001
#define EXTCONN_WEAK 0x0002
#define EXTCONN_CALLABLE 0x0004
struct IExternalConnection : public IUnknown {
    virtual DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) = 0;
    virtual DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved,
                                                      BOOL lastReleaseCloses) = 0;

protected:
    ~IExternalConnection() = default;
};
template <> struct InterfaceId<IExternalConnection> {
    static constexpr const IID& value = IID_IExternalConnection;
};

// Cuts every other process off the object: the exporter drops its references at once,
// later calls from other processes fail with CO_E_OBJNOTCONNECTED. S_OK also for an
// object that was never exported.
HRESULT CoDisconnectObject(IUnknown* unk, DWORD reserved);
