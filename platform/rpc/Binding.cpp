// String bindings, binding handles and their options, exceptions, client context
// handles, and what a server routine may ask about its caller.
#include "platform/base/Text.h"
#include "platform/rpc/Ndr.h"
#include "platform/rpc/RpcInternal.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <unordered_set>

using namespace platform::rpc;
using namespace platform::rpc::detail;

namespace platform::rpc::detail {

namespace {

// Guards the set of live bindings, not the fields of a binding. A pointer obtained from the set is
// used after the lock is released, so the caller must not free a handle while another thread is
// using it.
std::mutex g_bindingsMutex;
// Allocated once and never deleted, so the set still exists while static objects are being
// destroyed at exit.
std::unordered_set<ClientBinding*>& LiveBindings() {
    static auto* set = new std::unordered_set<ClientBinding*>;
    return *set;
}

// Points into the identity of the call running on this thread; null while the routine is not
// impersonating.
thread_local const ClientIdentity* t_impersonated = nullptr;
thread_local ServerCallBase* t_call = nullptr;

// clear() alone would leave the characters in memory, so they are overwritten first with a
// function the compiler may not drop.
void Wipe(std::wstring& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

} // namespace

// Each binding holds its own copy of the password, so each one wipes its own.
ClientBinding::~ClientBinding() {
    Wipe(password);
}

ServerCallBase*& CurrentCall() {
    return t_call;
}

// The handle is only compared by address and not read through, so an unknown pointer or one
// already freed gives null instead of a bad memory access.
ClientBinding* LiveClientBinding(RPC_BINDING_HANDLE handle) {
    auto* binding = static_cast<ClientBinding*>(handle);
    std::lock_guard<std::mutex> lock(g_bindingsMutex);
    return handle && LiveBindings().count(binding) ? binding : nullptr;
}

// The magic is set before the binding enters the set, so whoever finds it there sees it complete.
void RegisterClientBinding(ClientBinding* binding) {
    binding->magic = kClientBindingMagic;
    std::lock_guard<std::mutex> lock(g_bindingsMutex);
    LiveBindings().insert(binding);
}

// Must run before the binding is deleted, or the set would keep a dangling address that still
// counts as live.
void UnregisterClientBinding(ClientBinding* binding) {
    std::lock_guard<std::mutex> lock(g_bindingsMutex);
    LiveBindings().erase(binding);
    binding->magic = 0;
}

// The key is the 16 bytes of the GUID followed by 4 bytes of version, so two versions of one
// interface get different keys.
std::vector<uint8_t> InterfaceKey(const RPC_SYNTAX_IDENTIFIER& id) {
    std::vector<uint8_t> key(sizeof(GUID) + 4);
    std::memcpy(key.data(), &id.SyntaxGUID, sizeof(GUID));
    std::memcpy(key.data() + sizeof(GUID), &id.SyntaxVersion, 4);
    return key;
}

// Runs a server routine with this call as the thread's current one and turns exceptions into a
// status. The encoder writes to *out, so out must not be null.
RPC_STATUS RunRoutine(RpcRoutine routine, ServerCallBase& call, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out) {
    // A routine can itself lead to another call on the same thread; the outer call and its
    // impersonation are saved here and put back at the end.
    ServerCallBase* previous = t_call;
    const ClientIdentity* previousIdentity = t_impersonated;
    t_call = &call;
    // Each routine starts without impersonation, even when the routine around it was
    // impersonating.
    t_impersonated = nullptr;
    RPC_STATUS status = RPC_S_OK;
    try {
        NdrDecoder decoder(in);
        // Only a call from a client that is not local is marked as coming from the network.
        decoder.SetFromNetwork(!call.Identity().local);
        NdrEncoder encoder(out);
        routine(call, decoder, encoder);
    } catch (const RpcException& e) {
        // A raised status of 0 would look like success to the caller, so it is reported as an
        // internal error.
        status = e.Status() ? e.Status() : RPC_S_INTERNAL_ERROR;
    } catch (const std::bad_alloc&) {
        status = ERROR_OUTOFMEMORY;
    } catch (...) {
        status = RPC_S_INTERNAL_ERROR;
    }
    // Reached after success and after every exception, since the last handler catches whatever the
    // others do not.
    t_call = previous;
    t_impersonated = previousIdentity;
    // A routine may fail after writing part of its results; the partial output is dropped.
    if (status != RPC_S_OK)
        out->clear();
    return status;
}

} // namespace platform::rpc::detail

namespace {

// Allocates with new[] to match the delete[] in RpcStringFreeW. Empty text gives an allocated
// empty string, not null.
RPC_WSTR CopyString(const std::wstring& text) {
    auto* out = new wchar_t[text.size() + 1];
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// The narrow counterpart, to be released by RpcStringFreeA.
RPC_CSTR CopyStringA(const std::string& text) {
    auto* out = new unsigned char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::wstring Text(RPC_WSTR s) {
    return s ? std::wstring(s) : std::wstring();
}
std::wstring TextA(RPC_CSTR s) {
    return s ? platform::FromUtf8(reinterpret_cast<const char*>(s)) : std::wstring();
}

// Accepts exactly 36 characters in the form 8-4-4-4-12, hex digits in either case. *guid is
// written only on success.
bool ParseUuid(const std::wstring& text, GUID* guid) {
    if (text.size() != 36)
        return false;
    unsigned char bytes[16];
    size_t b = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != L'-')
                return false;
            ++i;
            continue;
        }
        auto hex = [](wchar_t c) -> int {
            if (c >= L'0' && c <= L'9')
                return c - L'0';
            if (c >= L'a' && c <= L'f')
                return c - L'a' + 10;
            if (c >= L'A' && c <= L'F')
                return c - L'A' + 10;
            return -1;
        };
        // Each group has an even number of digits, so the pair never runs into a dash or past the
        // end.
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[b++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    // The first three fields are built from the digits as written, whatever the host's byte order:
    // "12345678" gives Data1 0x12345678. The last eight bytes are kept in text order.
    guid->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    guid->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return true;
}

struct Parsed {
    std::wstring uuid, protseq, netaddr, endpoint, options;
};

// Splits "uuid@protseq:netaddr[endpoint,options]". For "ncacn_ip_tcp:host[5000,x=1]" the uuid is
// empty, the address "host", the endpoint "5000" and the options "x=1". On failure *out may
// already be partly filled.
RPC_STATUS Parse(const std::wstring& text, Parsed* out) {
    // The first colon ends the protocol sequence; later ones, as in an IPv6 address, stay in the
    // network address.
    size_t colon = text.find(L':');
    if (colon == std::wstring::npos)
        return RPC_S_INVALID_STRING_BINDING;
    std::wstring head = text.substr(0, colon);
    size_t at = head.find(L'@');
    if (at != std::wstring::npos) {
        out->uuid = head.substr(0, at);
        head = head.substr(at + 1);
    }
    out->protseq = head;
    if (out->protseq.empty())
        return RPC_S_INVALID_STRING_BINDING;
    std::wstring rest = text.substr(colon + 1);
    size_t open = rest.find(L'[');
    if (open == std::wstring::npos) {
        // A closing bracket without an opening one is malformed.
        if (rest.find(L']') != std::wstring::npos)
            return RPC_S_INVALID_STRING_BINDING;
        out->netaddr = rest;
        return RPC_S_OK;
    }
    out->netaddr = rest.substr(0, open);
    // The closing bracket must be the last character, so "host[5000]x" is refused.
    size_t close = rest.find(L']', open);
    if (close == std::wstring::npos || close + 1 != rest.size())
        return RPC_S_INVALID_STRING_BINDING;
    std::wstring inside = rest.substr(open + 1, close - open - 1);
    // Only the first comma splits; further ones remain in the options. Without a comma everything
    // inside the brackets is the endpoint.
    size_t comma = inside.find(L',');
    out->endpoint = inside.substr(0, comma);
    if (comma != std::wstring::npos)
        out->options = inside.substr(comma + 1);
    // "endpoint=5000" and plain "5000" mean the same.
    if (out->endpoint.compare(0, 9, L"endpoint=") == 0)
        out->endpoint = out->endpoint.substr(9);
    return RPC_S_OK;
}

// *binding is cleared before parsing, so after a later failure it holds null and not an old
// handle.
RPC_STATUS FromString(const std::wstring& text, RPC_BINDING_HANDLE* binding) {
    if (!binding)
        return ERROR_INVALID_PARAMETER;
    *binding = nullptr;
    Parsed p;
    if (RPC_STATUS s = Parse(text, &p))
        return s;
    // The parsed GUID only serves to validate the text; the binding keeps the string form.
    GUID uuid;
    if (!p.uuid.empty() && !ParseUuid(p.uuid, &uuid))
        return RPC_S_INVALID_STRING_UUID;
    Protseq protseq;
    // An unknown name that starts with "nca" is reported as a protocol sequence that is not
    // supported, others as invalid.
    if (!ParseProtseq(p.protseq, &protseq))
        return p.protseq.compare(0, 3, L"nca") == 0 ? RPC_S_PROTSEQ_NOT_SUPPORTED : RPC_S_INVALID_RPC_PROTSEQ;
    auto* b = new ClientBinding;
    b->objectUuid = p.uuid;
    b->protseqName = p.protseq;
    b->protseq = protseq;
    b->netaddr = p.netaddr;
    b->endpoint = p.endpoint;
    b->options = p.options;
    // Registered before the handle is handed out, because the functions that take it look it up in
    // the live set.
    RegisterClientBinding(b);
    *binding = b;
    return RPC_S_OK;
}

} // namespace

// Null and empty parts are treated alike. No part is validated here; Parse does that when the
// string is used.
RPC_STATUS RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                    RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding) {
    if (!StringBinding)
        return ERROR_INVALID_PARAMETER;
    std::wstring out;
    if (ObjUuid && *ObjUuid)
        out += Text(ObjUuid) + L"@";
    out += Text(ProtSeq) + L":" + Text(NetworkAddr);
    // Options without an endpoint produce "[,options]", which Parse reads back as an empty
    // endpoint.
    if ((Endpoint && *Endpoint) || (Options && *Options)) {
        out += L"[" + Text(Endpoint);
        if (Options && *Options)
            out += L"," + Text(Options);
        out += L"]";
    }
    *StringBinding = CopyString(out);
    return RPC_S_OK;
}

// Converts the parts to wide text, composes them there and converts the result back, so both forms
// share one set of rules. Null parts become empty strings, which count as absent.
RPC_STATUS RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq, RPC_CSTR NetworkAddr,
                                    RPC_CSTR Endpoint, RPC_CSTR Options, RPC_CSTR* StringBinding) {
    if (!StringBinding)
        return ERROR_INVALID_PARAMETER;
    std::wstring u = TextA(ObjUuid), p = TextA(ProtSeq), n = TextA(NetworkAddr), e = TextA(Endpoint),
                 o = TextA(Options);
    RPC_WSTR wide = nullptr;
    RpcStringBindingComposeW(u.data(), p.data(), n.data(), e.data(), o.data(), &wide);
    *StringBinding = CopyStringA(platform::ToUtf8(wide));
    // The wide result is only an intermediate copy and must be freed here.
    RpcStringFreeW(&wide);
    return RPC_S_OK;
}

// Outputs the caller does not want may be null. Each one requested receives its own string, empty
// for a missing part, to be released with RpcStringFreeW. A string that does not parse leaves the
// outputs unchanged.
RPC_STATUS RpcStringBindingParseW(RPC_WSTR StringBinding, RPC_WSTR* ObjUuid, RPC_WSTR* ProtSeq,
                                  RPC_WSTR* NetworkAddr, RPC_WSTR* Endpoint, RPC_WSTR* NetworkOptions) {
    if (!StringBinding)
        return RPC_S_INVALID_STRING_BINDING;
    Parsed p;
    if (RPC_STATUS s = Parse(StringBinding, &p))
        return s;
    if (ObjUuid)
        *ObjUuid = CopyString(p.uuid);
    if (ProtSeq)
        *ProtSeq = CopyString(p.protseq);
    if (NetworkAddr)
        *NetworkAddr = CopyString(p.netaddr);
    if (Endpoint)
        *Endpoint = CopyString(p.endpoint);
    if (NetworkOptions)
        *NetworkOptions = CopyString(p.options);
    return RPC_S_OK;
}

// Clearing the caller's pointer makes a second call harmless, since delete[] of null does nothing.
RPC_STATUS RpcStringFreeW(RPC_WSTR* String) {
    if (String) {
        delete[] * String;
        *String = nullptr;
    }
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
    if (String) {
        delete[] * String;
        *String = nullptr;
    }
    return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding) {
    // Handled apart because a std::wstring cannot be built from null; the output is still cleared,
    // as FromString would do.
    if (!StringBinding) {
        if (Binding)
            *Binding = nullptr;
        return RPC_S_INVALID_STRING_BINDING;
    }
    return FromString(StringBinding, Binding);
}

RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR StringBinding, RPC_BINDING_HANDLE* Binding) {
    if (!StringBinding) {
        if (Binding)
            *Binding = nullptr;
        return RPC_S_INVALID_STRING_BINDING;
    }
    return FromString(TextA(StringBinding), Binding);
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* Binding) {
    if (!Binding)
        return RPC_S_INVALID_BINDING;
    // An unknown or already freed handle is refused here, before anything is deleted.
    ClientBinding* b = LiveClientBinding(*Binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    // Unregistering comes first, so other threads can no longer look the binding up while it is
    // being destroyed.
    UnregisterClientBinding(b);
    delete b;
    *Binding = nullptr;
    return RPC_S_OK;
}

// The copy is a separate live handle with its own lifetime and its own settings; freeing either
// one leaves the other usable.
RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE SourceBinding, RPC_BINDING_HANDLE* DestinationBinding) {
    ClientBinding* source = LiveClientBinding(SourceBinding);
    if (!source || !DestinationBinding)
        return RPC_S_INVALID_BINDING;
    auto* copy = new ClientBinding;
    copy->objectUuid = source->objectUuid;
    copy->protseqName = source->protseqName;
    copy->netaddr = source->netaddr;
    copy->endpoint = source->endpoint;
    copy->options = source->options;
    copy->protseq = source->protseq;
    copy->callTimeoutMs = source->callTimeoutMs;
    copy->comTimeout = source->comTimeout;
    copy->authnLevel = source->authnLevel;
    copy->authnSvc = source->authnSvc;
    copy->hasIdentity = source->hasIdentity;
    copy->user = source->user;
    copy->domain = source->domain;
    copy->password = source->password;
    copy->connectCheck = source->connectCheck;
    // Source and copy share one association until RpcBindingSetAuthInfoExW gives one of them a new
    // one.
    copy->association = source->association;
    RegisterClientBinding(copy);
    *DestinationBinding = copy;
    return RPC_S_OK;
}

// Replaces the earlier check on this binding only; copies made before keep the one they had.
RPC_STATUS platform::rpc::SetConnectCheck(RPC_BINDING_HANDLE binding, std::function<RPC_STATUS()> check) {
    ClientBinding* b = LiveClientBinding(binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    b->connectCheck = std::move(check);
    return RPC_S_OK;
}

RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE Binding, ULONG Option, ULONG_PTR OptionValue) {
    ClientBinding* b = LiveClientBinding(Binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    switch (Option) {
    case RPC_C_OPT_CALL_TIMEOUT:
        b->callTimeoutMs = DWORD(OptionValue);
        return RPC_S_OK;
    // Accepted without effect, so callers that set this option still succeed.
    case RPC_C_OPT_DONT_LINGER:
        return RPC_S_OK;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

RPC_STATUS RpcBindingInqOption(RPC_BINDING_HANDLE Binding, ULONG Option, ULONG_PTR* OptionValue) {
    ClientBinding* b = LiveClientBinding(Binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    // The call timeout is the one option that can be read back.
    if (Option != RPC_C_OPT_CALL_TIMEOUT || !OptionValue)
        return ERROR_INVALID_PARAMETER;
    *OptionValue = b->callTimeoutMs;
    return RPC_S_OK;
}

RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE Binding, unsigned int Timeout) {
    ClientBinding* b = LiveClientBinding(Binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    // The infinite setting is the largest value accepted.
    if (Timeout > RPC_C_BINDING_INFINITE_TIMEOUT)
        return RPC_S_INVALID_TIMEOUT;
    b->comTimeout = Timeout;
    return RPC_S_OK;
}

RPC_STATUS RpcMgmtEnableIdleCleanup() {
    return RPC_S_OK;
}

// All arguments are checked before the binding changes, so a refused call keeps the old
// credentials. The principal name and the authorization service are ignored.
RPC_STATUS RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE Binding, RPC_WSTR, ULONG AuthnLevel, ULONG AuthnSvc,
                                    RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG,
                                    RPC_SECURITY_QOS* SecurityQOS) {
    ClientBinding* b = LiveClientBinding(Binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    if (AuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
        return RPC_S_UNKNOWN_AUTHN_LEVEL;
    if (AuthnSvc != RPC_C_AUTHN_NONE && AuthnSvc != RPC_C_AUTHN_WINNT &&
        AuthnSvc != RPC_C_AUTHN_GSS_NEGOTIATE && AuthnSvc != ULONG(RPC_C_AUTHN_DEFAULT))
        return RPC_S_UNKNOWN_AUTHN_SERVICE;
    if (SecurityQOS && (SecurityQOS->Version != RPC_C_SECURITY_QOS_VERSION ||
                        SecurityQOS->ImpersonationType > RPC_C_IMP_LEVEL_DELEGATE))
        return ERROR_INVALID_PARAMETER;
    // The default level is stored as the connect level, so later readers see a definite one.
    b->authnLevel = AuthnLevel == RPC_C_AUTHN_LEVEL_DEFAULT ? RPC_C_AUTHN_LEVEL_CONNECT : AuthnLevel;
    b->authnSvc = AuthnSvc;
    // The old password is wiped and the old names are cleared first, so nothing of them remains
    // when the new identity is null.
    Wipe(b->password);
    b->user.clear();
    b->domain.clear();
    b->hasIdentity = false;
    if (auto* id = static_cast<SEC_WINNT_AUTH_IDENTITY_W*>(AuthIdentity)) {
        // The lengths are explicit, so the fields need no terminator. They count bytes when the
        // ANSI flag is set and wide characters otherwise; a null field becomes empty.
        auto field = [&](const void* p, ULONG length) -> std::wstring {
            if (!p)
                return std::wstring();
            if (id->Flags & SEC_WINNT_AUTH_IDENTITY_ANSI)
                return platform::FromUtf8(std::string(static_cast<const char*>(p), length));
            return std::wstring(static_cast<const wchar_t*>(p), length);
        };
        b->user = field(id->User, id->UserLength);
        b->domain = field(id->Domain, id->DomainLength);
        b->password = field(id->Password, id->PasswordLength);
        b->hasIdentity = true;
    }
    // A binding whose connections were made under other credentials must not reuse them.
    b->association = std::make_shared<Association>();
    return RPC_S_OK;
}

RPC_STATUS RpcBindingSetAuthInfoW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName, ULONG AuthnLevel,
                                  ULONG AuthnSvc, RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG AuthzSvc) {
    return RpcBindingSetAuthInfoExW(Binding, ServerPrincName, AuthnLevel, AuthnSvc, AuthIdentity, AuthzSvc,
                                    nullptr);
}

// No endpoint mapper is asked: a binding that already names an endpoint passes, one without is
// reported as not registered.
RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE Binding, RPC_IF_HANDLE) {
    ClientBinding* b = LiveClientBinding(Binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    return b->endpoint.empty() ? EPT_S_NOT_REGISTERED : RPC_S_OK;
}

// --- exceptions ------------------------------------------------------------------------

void RpcRaiseException(RPC_STATUS exception) {
    throw RpcException(exception);
}

// Whatever the exception code, the handler is to run.
int I_RpcExceptionFilter(ULONG) {
    return EXCEPTION_EXECUTE_HANDLER;
}

// --- caller identity ---------------------------------------------------------------------

namespace {

// A null handle means the call now running on this thread. Another handle is accepted only if it
// is that call's own binding, so a routine cannot ask about a call on a different thread.
ServerCallBase* CallOf(RPC_BINDING_HANDLE handle) {
    ServerCallBase* current = CurrentCall();
    if (!handle)
        return current;
    auto* base = static_cast<BindingBase*>(handle);
    // The address is compared before the magic is read, so a foreign pointer is not read through.
    if (!current || current->Binding() != handle || base->magic != kCallBindingMagic)
        return nullptr;
    return current;
}

} // namespace

RPC_STATUS RpcBindingInqAuthClientW(RPC_BINDING_HANDLE ClientBinding, RPC_AUTHZ_HANDLE* Privs,
                                    RPC_WSTR* ServerPrincName, ULONG* AuthnLevel, ULONG* AuthnSvc,
                                    ULONG* AuthzSvc) {
    ServerCallBase* call = CallOf(ClientBinding);
    // A null handle fails only when no call is running; a given handle fails because it does not
    // belong to the current call.
    if (!call)
        return ClientBinding ? RPC_S_INVALID_BINDING : RPC_S_NO_CALL_ACTIVE;
    // Points into the call's identity: the caller must not free it or keep it after the call ends.
    if (Privs)
        *Privs = const_cast<wchar_t*>(call->Identity().name.c_str());
    // Unlike Privs this is a new string, which the caller releases with RpcStringFreeW.
    if (ServerPrincName)
        *ServerPrincName = CopyString(HostName());
    if (AuthnLevel)
        *AuthnLevel = call->AuthnLevel();
    if (AuthnSvc)
        *AuthnSvc = call->AuthnSvc();
    if (AuthzSvc)
        *AuthzSvc = RPC_C_AUTHZ_NONE;
    return RPC_S_OK;
}

// Only records whose identity CurrentClientIdentity returns on this thread; it changes no process
// or thread credentials. It lasts until RpcRevertToSelf or the end of the routine, when RunRoutine
// restores the earlier state.
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle) {
    ServerCallBase* call = CallOf(BindingHandle);
    if (!call)
        return BindingHandle ? RPC_S_INVALID_BINDING : RPC_S_NO_CALL_ACTIVE;
    t_impersonated = &call->Identity();
    return RPC_S_OK;
}

RPC_STATUS RpcRevertToSelf() {
    if (!CurrentCall())
        return RPC_S_NO_CALL_ACTIVE;
    t_impersonated = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RpcServerTestCancel(RPC_BINDING_HANDLE BindingHandle) {
    ServerCallBase* call = CallOf(BindingHandle);
    if (!call)
        return BindingHandle ? RPC_S_INVALID_BINDING : RPC_S_NO_CALL_ACTIVE;
    // Success means that the client has gone; a client still waiting gives "call in progress".
    return call->ClientGone() ? RPC_S_OK : RPC_S_CALL_IN_PROGRESS;
}

// The caller must set Version and Flags beforehand. Nonzero flags are refused, and the principal
// name lengths come back as 0 because no names are returned.
RPC_STATUS RpcServerInqCallAttributesW(RPC_BINDING_HANDLE ClientBinding, void* RpcCallAttributes) {
    auto* a = static_cast<RPC_CALL_ATTRIBUTES_V2_W*>(RpcCallAttributes);
    if (!a)
        return ERROR_INVALID_PARAMETER;
    if (a->Version != RPC_CALL_ATTRIBUTES_VERSION || a->Flags != 0)
        return ERROR_INVALID_PARAMETER;
    ServerCallBase* call = CallOf(ClientBinding);
    if (!call)
        return ClientBinding ? RPC_S_INVALID_BINDING : RPC_S_NO_CALL_ACTIVE;
    a->ServerPrincipalNameBufferLength = 0;
    a->ClientPrincipalNameBufferLength = 0;
    a->AuthenticationLevel = call->AuthnLevel();
    a->AuthenticationService = call->AuthnSvc();
    a->NullSession = FALSE;
    a->KernelModeCaller = FALSE;
    a->ProtocolSequence = call->ProtocolSequence();
    a->IsClientLocal = call->Identity().local ? rcclLocal : rcclRemote;
    a->ClientPID = nullptr;
    a->CallStatus = 0;
    a->CallType = 0;
    a->CallLocalAddress = nullptr;
    a->OpNum = static_cast<unsigned short>(call->Opnum());
    a->InterfaceUuid = call->InterfaceUuid();
    return RPC_S_OK;
}

// Gives null outside a call, before RpcImpersonateClient and after RpcRevertToSelf.
const ClientIdentity* platform::rpc::CurrentClientIdentity() {
    return t_impersonated;
}

// --- client context handles ------------------------------------------------------------

namespace {

constexpr uint32_t kContextMagic = 0x52504348;

// Joins the context as it travels on the wire with a private copy of the binding, so the handle
// still works after the caller frees its own binding.
struct ClientContext {
    uint32_t magic = kContextMagic;
    NDR_CONTEXT_WIRE wire{};
    RPC_BINDING_HANDLE binding = nullptr;
};

// Reads the magic through the pointer, so a handle that is not null must still point at readable
// memory.
ClientContext* AsContext(NDR_CCONTEXT context) {
    auto* c = static_cast<ClientContext*>(context);
    return c && c->magic == kContextMagic ? c : nullptr;
}

// Also frees the private binding; clearing the magic before the delete marks the object as no
// longer a context.
void FreeContext(ClientContext* c) {
    RpcBindingFree(&c->binding);
    c->magic = 0;
    delete c;
}

} // namespace

RPC_BINDING_HANDLE platform::rpc::ContextBinding(NDR_CCONTEXT context) {
    ClientContext* c = AsContext(context);
    return c ? c->binding : nullptr;
}

// A null handle goes out as an all-zero wire form, the same form that ContextFromWire takes to
// mean no context.
NDR_CONTEXT_WIRE platform::rpc::ContextToWire(NDR_CCONTEXT context) {
    ClientContext* c = AsContext(context);
    return c ? c->wire : NDR_CONTEXT_WIRE{};
}

// Applies the context a server returned. A null UUID ends the handle, a first context creates one,
// and a later context updates the existing one.
void platform::rpc::ContextFromWire(NDR_CCONTEXT* context, const NDR_CONTEXT_WIRE& wire,
                                    RPC_BINDING_HANDLE binding) {
    ClientContext* c = AsContext(*context);
    // The server has closed the context, so the client side is freed and the caller's handle
    // becomes null.
    if (wire.Uuid == GUID_NULL) {
        if (c)
            FreeContext(c);
        *context = nullptr;
        return;
    }
    if (!c) {
        c = new ClientContext;
        // If the binding cannot be copied, the new object is deleted before the exception leaves,
        // and *context keeps its old value.
        if (RpcBindingCopy(binding, &c->binding) != RPC_S_OK) {
            delete c;
            RpcRaiseException(RPC_S_INVALID_BINDING);
        }
        *context = c;
    }
    // An existing handle keeps its address and binding; only the wire form is replaced.
    c->wire = wire;
}

// Frees the client side only; no call is made to the server.
RPC_STATUS RpcSsDestroyClientContext(void** ContextHandle) {
    if (!ContextHandle)
        return ERROR_INVALID_PARAMETER;
    ClientContext* c = AsContext(*ContextHandle);
    if (!c)
        return ERROR_INVALID_HANDLE;
    FreeContext(c);
    *ContextHandle = nullptr;
    return RPC_S_OK;
}
