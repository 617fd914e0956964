// The RPC runtime: string bindings, client calls, servers, endpoints, time-outs,
// authentication and context handles, with Windows names and RPC_STATUS codes.
//
// Protocol sequences and where they lead:
//   ncalrpc       endpoint NAME        Unix socket <machine>/run/rpc/lrpc/NAME
//   ncacn_np      endpoint \pipe\NAME  Unix socket <machine>/run/rpc/np/NAME (local only)
//   ncacn_ip_tcp  host, endpoint PORT  TCP inside TLS; the caller's name and password are
//                                      checked by PAM on the server
// A binding does not connect; the first call does, so a server that is not there shows
// as 1722 on the call. Local sockets authenticate the peer by its uid (SO_PEERCRED);
// nothing is served over TCP without a checked user, whatever the level asked for.
//
// Interfaces are described by RPC_INTERFACE_SPEC: the interface id, the routines the
// server serves (by opnum) and the callbacks the client serves while it waits for the
// answer of one of its calls. Routines read their arguments with NdrDecoder and write
// their results with NdrEncoder (Ndr.h); a routine fails by RpcRaiseException(code),
// which the client receives as that code.
//
// Differences from Windows: no endpoint mapper (RpcEpRegister/Unregister do nothing);
// the binding handle of a server call is only valid during that call; remote named
// pipes are not supported (1703 on the call).
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef LONG RPC_STATUS;
typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef WCHAR* RPC_WSTR;
typedef unsigned char* RPC_CSTR;
typedef void* RPC_AUTHZ_HANDLE;
typedef void* RPC_AUTH_IDENTITY_HANDLE;
typedef void* RPC_MGR_EPV;
typedef void* RPC_IF_HANDLE;

#define RPC_ENTRY
#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234
#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10

#define RPC_C_BINDING_INFINITE_TIMEOUT 10
#define RPC_C_BINDING_MIN_TIMEOUT 0
#define RPC_C_BINDING_DEFAULT_TIMEOUT 5
#define RPC_C_BINDING_MAX_TIMEOUT 9

// RpcBindingSetOption options.
#define RPC_C_OPT_CALL_TIMEOUT 12
#define RPC_C_OPT_DONT_LINGER 13

#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_GSS_NEGOTIATE 9
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFL

#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHZ_NAME 1

#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4

#define RPC_C_QOS_IDENTITY_STATIC 0
#define RPC_C_QOS_IDENTITY_DYNAMIC 1
#define RPC_C_QOS_CAPABILITIES_DEFAULT 0
#define RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH 1
#define RPC_C_SECURITY_QOS_VERSION 1L

#define RPC_IF_AUTOLISTEN 0x0001
#define RPC_IF_OLE 0x0002
#define RPC_IF_ALLOW_UNKNOWN_AUTHORITY 0x0004
#define RPC_IF_ALLOW_SECURE_ONLY 0x0008
#define RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH 0x0010
#define RPC_IF_ALLOW_LOCAL_ONLY 0x0020

#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

// A context handle the server does not know.
#define RPC_X_SS_CONTEXT_MISMATCH ERROR_INVALID_HANDLE

struct RPC_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
};

struct RPC_SYNTAX_IDENTIFIER {
    GUID SyntaxGUID;
    RPC_VERSION SyntaxVersion;
};

// The text fields are wide (WCHAR, 32-bit here); with SEC_WINNT_AUTH_IDENTITY_ANSI
// they hold UTF-8 bytes instead. Lengths count characters, without a terminator.
struct SEC_WINNT_AUTH_IDENTITY_W {
    WCHAR* User;
    ULONG UserLength;
    WCHAR* Domain;
    ULONG DomainLength;
    WCHAR* Password;
    ULONG PasswordLength;
    ULONG Flags;
};

struct RPC_SECURITY_QOS {
    ULONG Version;
    ULONG Capabilities;
    ULONG IdentityTracking;
    ULONG ImpersonationType;
};

typedef RPC_STATUS RPC_IF_CALLBACK_FN(RPC_IF_HANDLE InterfaceUuid, void* Context);
typedef void (*RPC_AUTH_KEY_RETRIEVAL_FN)(void* Arg, RPC_WSTR ServerPrincName, ULONG KeyVer, void** Key,
                                          RPC_STATUS* Status);

namespace platform::rpc {

class NdrDecoder;
class NdrEncoder;
class ServerCall;

// The status a failed call or a server routine carries (RpcRaiseException).
class RpcException {
public:
    explicit RpcException(RPC_STATUS status) : status_(status) {}
    RPC_STATUS Status() const { return status_; }

private:
    RPC_STATUS status_;
};

// A server routine or a client callback: reads the arguments, writes the results.
typedef void (*RpcRoutine)(ServerCall& call, NdrDecoder& in, NdrEncoder& out);

} // namespace platform::rpc

// What stubs describe an interface with; RPC_IF_HANDLE points at one.
struct RPC_INTERFACE_SPEC {
    RPC_SYNTAX_IDENTIFIER InterfaceId;
    unsigned RoutineCount;
    const platform::rpc::RpcRoutine* Routines;
    unsigned CallbackCount;
    const platform::rpc::RpcRoutine* Callbacks;
};

// Context handles: the wire form is 20 bytes, all zeros for a null handle.
struct NDR_CONTEXT_WIRE {
    ULONG Attributes;
    GUID Uuid;
};
typedef void* NDR_CCONTEXT;
typedef void (*NDR_RUNDOWN)(void* context);

// --- String bindings and binding handles --------------------------------------------
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                    RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding);
RPC_STATUS RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq, RPC_CSTR NetworkAddr,
                                    RPC_CSTR Endpoint, RPC_CSTR Options, RPC_CSTR* StringBinding);
RPC_STATUS RpcStringBindingParseW(RPC_WSTR StringBinding, RPC_WSTR* ObjUuid, RPC_WSTR* ProtSeq,
                                  RPC_WSTR* NetworkAddr, RPC_WSTR* Endpoint, RPC_WSTR* NetworkOptions);
RPC_STATUS RpcStringFreeW(RPC_WSTR* String);
RPC_STATUS RpcStringFreeA(RPC_CSTR* String);
RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding);
RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR StringBinding, RPC_BINDING_HANDLE* Binding);
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* Binding);
// The copy shares the original's connections, so context handles stay valid through it.
RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE SourceBinding, RPC_BINDING_HANDLE* DestinationBinding);
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE Binding, ULONG Option, ULONG_PTR OptionValue);
RPC_STATUS RpcBindingInqOption(RPC_BINDING_HANDLE Binding, ULONG Option, ULONG_PTR* OptionValue);
RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE Binding, unsigned int Timeout);
RPC_STATUS RpcMgmtEnableIdleCleanup();
RPC_STATUS RpcBindingSetAuthInfoW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName, ULONG AuthnLevel,
                                  ULONG AuthnSvc, RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG AuthzSvc);
RPC_STATUS RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName, ULONG AuthnLevel,
                                    ULONG AuthnSvc, RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG AuthzSvc,
                                    RPC_SECURITY_QOS* SecurityQOS);
RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE Binding, RPC_IF_HANDLE IfSpec);

// --- Server --------------------------------------------------------------------------
RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR Protseq, unsigned int MaxCalls, RPC_WSTR Endpoint,
                                  void* SecurityDescriptor);
RPC_STATUS RpcServerUseProtseqEpA(RPC_CSTR Protseq, unsigned int MaxCalls, RPC_CSTR Endpoint,
                                  void* SecurityDescriptor);
// A dynamic endpoint: a free TCP port on loopback or a fresh socket name; see
// platform::rpc::ServerEndpoints() for what was chosen.
RPC_STATUS RpcServerUseProtseqW(RPC_WSTR Protseq, unsigned int MaxCalls, void* SecurityDescriptor);
RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv);
RPC_STATUS RpcServerRegisterIfEx(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv,
                                 unsigned int Flags, unsigned int MaxCalls, RPC_IF_CALLBACK_FN* IfCallback);
RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv,
                                unsigned int Flags, unsigned int MaxCalls, unsigned int MaxRpcSize,
                                RPC_IF_CALLBACK_FN* IfCallbackFn);
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                 unsigned int WaitForCallsToComplete);
RPC_STATUS RpcServerRegisterAuthInfoW(RPC_WSTR ServerPrincName, ULONG AuthnSvc,
                                      RPC_AUTH_KEY_RETRIEVAL_FN GetKeyFn, void* Arg);
RPC_STATUS RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls, unsigned int DontWait);
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding);
RPC_STATUS RpcMgmtWaitServerListen();
RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE Binding);
RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE IfSpec, void* BindingVector, void* UuidVector, RPC_WSTR Annotation);
RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE IfSpec, void* BindingVector, void* UuidVector);

// The caller of the current server call (Binding null or the call's binding handle).
RPC_STATUS RpcBindingInqAuthClientW(RPC_BINDING_HANDLE ClientBinding, RPC_AUTHZ_HANDLE* Privs,
                                    RPC_WSTR* ServerPrincName, ULONG* AuthnLevel, ULONG* AuthnSvc,
                                    ULONG* AuthzSvc);
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle);
RPC_STATUS RpcRevertToSelf();
// RPC_S_OK when the current call counts as cancelled: here, when its client has closed
// the connection; RPC_S_CALL_IN_PROGRESS otherwise. Binding null or the call's handle.
RPC_STATUS RpcServerTestCancel(RPC_BINDING_HANDLE BindingHandle);

// What RpcServerInqCallAttributesW tells of the current call (version 2, the fields
// this runtime knows; principal names are not offered, so Flags must be 0).
struct RPC_CALL_ATTRIBUTES_V2_W {
    unsigned int Version;
    ULONG Flags;
    ULONG ServerPrincipalNameBufferLength;
    WCHAR* ServerPrincipalName;
    ULONG ClientPrincipalNameBufferLength;
    WCHAR* ClientPrincipalName;
    ULONG AuthenticationLevel;
    ULONG AuthenticationService;
    BOOL NullSession;
    BOOL KernelModeCaller;
    ULONG ProtocolSequence; // RPC_PROTSEQ_*
    ULONG IsClientLocal;    // RpcCallClientLocality
    HANDLE ClientPID;
    ULONG CallStatus;
    ULONG CallType;
    void* CallLocalAddress;
    unsigned short OpNum;
    UUID InterfaceUuid;
};
typedef RPC_CALL_ATTRIBUTES_V2_W RPC_CALL_ATTRIBUTES;
#define RPC_CALL_ATTRIBUTES_VERSION 2
#define RPC_PROTSEQ_TCP 1
#define RPC_PROTSEQ_NMP 2
#define RPC_PROTSEQ_LRPC 3
#define rcclLocal 1
#define rcclRemote 2
RPC_STATUS RpcServerInqCallAttributesW(RPC_BINDING_HANDLE ClientBinding, void* RpcCallAttributes);

// --- Exceptions and context handles ---------------------------------------------------
[[noreturn]] void RpcRaiseException(RPC_STATUS exception);
int I_RpcExceptionFilter(ULONG ExceptionCode);
// Frees the client's side of a context handle without telling the server.
RPC_STATUS RpcSsDestroyClientContext(void** ContextHandle);

#define RpcTryExcept try {
#define RpcExcept(filter)                                                                                    \
    }                                                                                                        \
    catch (const ::platform::rpc::RpcException& rpcCaughtException_) {                                       \
        if (!(filter))                                                                                       \
            throw;
#define RpcEndExcept }
#define RpcExceptionCode() (rpcCaughtException_.Status())

namespace platform::rpc {

// Who is calling: the peer's account on local sockets, the PAM-checked user over TCP.
struct ClientIdentity {
    std::wstring name;  // "user" or "DOMAIN\\user"
    uint32_t uid = 0;   // the local account's uid (peer credentials or the checked user's)
    bool local = false; // came over a local socket
    // The association group of the caller's binding: the connections of one client
    // binding (and its copies) share it, other clients never do.
    uint32_t association = 0;
    std::string peer; // the peer's address over TCP
};

// The identity RpcImpersonateClient put on this thread, or null.
const ClientIdentity* CurrentClientIdentity();

// A call being served: given to server routines and to client callbacks.
class ServerCall {
public:
    virtual ~ServerCall() = default;
    virtual unsigned Opnum() const = 0;
    virtual const std::optional<GUID>& ObjectUuid() const = 0;
    // The manager entry-point vector given at registration (null for callbacks).
    virtual RPC_MGR_EPV* ManagerEpv() const = 0;
    virtual const ClientIdentity& Identity() const = 0;
    // The binding handle of this call (RpcBindingInqAuthClientW, RpcImpersonateClient).
    virtual RPC_BINDING_HANDLE Binding() = 0;
    // Calls the client back on the same connection while this call is in progress; the
    // client serves it from the callback table of the interface. Server side only.
    virtual RPC_STATUS Callback(unsigned opnum, const std::vector<uint8_t>& in,
                                std::vector<uint8_t>* out) = 0;
    // Server-side context handles: the value behind a wire handle (null for a null
    // handle; RPC_X_SS_CONTEXT_MISMATCH raised for a handle this client does not own),
    // and the wire handle for the value the routine leaves (a null value closes it).
    virtual void* LookupContext(const NDR_CONTEXT_WIRE& wire) = 0;
    virtual NDR_CONTEXT_WIRE UpdateContext(const NDR_CONTEXT_WIRE& wire, void* value,
                                           NDR_RUNDOWN rundown) = 0;
};

struct CallOptions {
    std::optional<GUID> objectUuid;
    DWORD timeoutMs = 0; // 0: the binding's time-out
};

// Sends one request (stub data in) on a connection of the binding and returns the answer
// (stub data out), serving the interface's callbacks meanwhile. The status is the
// transport's or the server's fault code.
RPC_STATUS ClientCall(RPC_BINDING_HANDLE binding, const RPC_INTERFACE_SPEC* spec, unsigned opnum,
                      const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                      const CallOptions* options = nullptr);

// Runs on the calling thread before a call of the binding (or of a copy of it) opens a
// new connection; calls over a kept connection do not run it. A status other than
// RPC_S_OK fails that call with it before anything is connected or sent. An empty
// check removes it.
RPC_STATUS SetConnectCheck(RPC_BINDING_HANDLE binding, std::function<RPC_STATUS()> check);

// Client context handles: the binding a context travels on, its wire form, and the
// update from an answer (all zeros frees the client side and sets it null).
RPC_BINDING_HANDLE ContextBinding(NDR_CCONTEXT context);
NDR_CONTEXT_WIRE ContextToWire(NDR_CCONTEXT context);
void ContextFromWire(NDR_CCONTEXT* context, const NDR_CONTEXT_WIRE& wire, RPC_BINDING_HANDLE binding);

// Endpoints the server uses, as "protseq:endpoint" (dynamic endpoints show their value).
std::vector<std::wstring> ServerEndpoints();

// How this process's server treats TCP peers. Connections over the limits are closed at
// once; a peer has logonTimeoutMs from its connection to the end of its TLS handshake
// and logon. After a failed logon the next attempt from the same peer address, and for
// the same account, is refused unchecked until a delay has passed: logonDelayBaseMs,
// doubled with every further failure up to logonDelayMaxMs; failures are forgotten
// after a quiet logonDelayMaxMs, and a logon of the account ends its run.
struct ServerLimits {
    unsigned maxConnections = 128;
    unsigned maxConnectionsPerPeer = 16;
    unsigned logonTimeoutMs = 10000;
    unsigned logonDelayBaseMs = 1000;
    unsigned logonDelayMaxMs = 5 * 60 * 1000;
    bool rootLogon = true; // false: accounts with uid 0 never log on over TCP
};
// Setting the limits also forgets the failed logons counted so far.
void SetServerLimits(const ServerLimits& limits);
ServerLimits GetServerLimits();

// A TCP logon the server refused or accepted. user is the name as the peer sent it and
// may hold any character; the password is never handed on.
struct LogonEvent {
    std::wstring user;
    std::string peer;
    bool accepted = false;
    const char* reason = ""; // why it was refused
};
// Called on the connection's thread for every TCP logon; null removes it.
void SetLogonAuditor(std::function<void(const LogonEvent&)> auditor);

// The PAM service (and folder of its configuration, empty for the system's) that checks
// TCP callers. Default "strata".
void SetPamService(const std::string& service, const std::string& configFolder = std::string());

// Creates, once per machine, the server's TLS key (keys/rpc-server.key, mode 0600), its
// self-signed certificate (keys/rpc-server.crt) and the trust file clients verify the
// server against (keys/rpc-trust.pem). Returns false when they cannot be made.
bool EnsureMachineTlsIdentity();

} // namespace platform::rpc
