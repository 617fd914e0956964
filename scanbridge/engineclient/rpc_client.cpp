/*
 * Builds and maintains one RPC binding. The constructor settles protocol, endpoint and time limit,
 * composes the string binding and calls bind(), which makes the handle, resolves or checks the
 * endpoint and ends in set_auth(). The string binding is kept after success, so bind() can be
 * called again for a fresh handle; a failed bind frees it. Callers learn of a failed setup from
 * the null binding and from the status, which engine_call tests before its first try.
 */
#include "scanbridge/engineclient/rpc_client.h"

#include "scanbridge/engineclient/engine_endpoint.h"
#include "scanbridge/engineclient/platform_version.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace kyrix {

// The results are literals, so the client can keep the pointer without owning it. Null covers both
// an absent and an unknown name, and the constructor then takes the platform default.
const char* map_protseq(const char* protocol) {
    if (!protocol || !*protocol)
        return nullptr;
    if (strcasecmp(protocol, "lpc") == 0 || strcasecmp(protocol, "ncalrpc") == 0)
        return "ncalrpc";
    if (strcasecmp(protocol, "np") == 0 || strcasecmp(protocol, "ncacn_np") == 0)
        return "ncacn_np";
    if (strcasecmp(protocol, "tcp") == 0 || strcasecmp(protocol, "ncacn_ip_tcp") == 0)
        return "ncacn_ip_tcp";
    return nullptr;
}

// A non-empty argument comes back as the same pointer, not a copy. The client stores it, so the
// caller's string must live as long as bind() or endpoint() may be called.
const char* default_endpoint(const char* protseq, const char* endpoint) {
    if (endpoint && *endpoint)
        return endpoint;
    if (!protseq)
        return "";
    if (strcmp(protseq, "ncalrpc") == 0)
        return "Kyrix";
    if (strcmp(protseq, "ncacn_np") == 0)
        return "\\pipe\\Kyrix";
    if (strcmp(protseq, "ncacn_ip_tcp") == 0)
        return "31197";
    return "";
}

// Decides whether engine_call tries again. A cancelled call (1818) and access denied (5) fall to
// the default and end the call.
bool is_transient_rpc_status(RPC_STATUS status) {
    switch (status) {
    case RPC_S_NOT_LISTENING:
    case RPC_S_CANT_CREATE_ENDPOINT:
    case RPC_S_OUT_OF_RESOURCES:
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_SERVER_TOO_BUSY:
    case EPT_S_CANT_PERFORM_OP:
    case EPT_S_NOT_REGISTERED:
    case RPC_S_NAME_SERVICE_UNAVAILABLE:
    case RPC_X_NO_MORE_ENTRIES:
    case RPC_S_COMM_FAILURE:
        return true;
    default:
        return false;
    }
}

uint64_t engine_clock_now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

rpc_client_t::rpc_client_t(RPC_IF_HANDLE spec, uint64_t timeout_ms, const char* endpoint,
                           const char* protocol, const char* network_address, bool dynamic_identity) {
    const DWORD version = get_platform_version();
    is_nt = platform_is_nt(version);
    // Milliseconds become 100 ns units: the default of 30000 ms is stored as 300000000.
    timeout = (timeout_ms ? timeout_ms : 30000) * 10000;
    auth_set = false;
    string_binding = nullptr;
    if_spec = spec;

    RpcMgmtEnableIdleCleanup();

    const char* os_default = platform_major(version) >= 6 ? "ncacn_np" : "ncalrpc";
    const char* mapped = map_protseq(protocol);
    protseq_ = mapped ? mapped : os_default;
    // With an interface spec the endpoint stays empty, is left out of the string binding, and is
    // looked up in bind().
    endpoint_ = if_spec ? "" : default_endpoint(protseq_, endpoint);
    has_address_ = network_address && *network_address;
    not_local = strcmp(protseq_, "ncalrpc") != 0;
    // An address given with ncalrpc does not make the client remote, and a named pipe without an
    // address is local too, so both get the endpoint check in bind().
    remote = has_address_ && not_local;

    status = RpcStringBindingComposeA(nullptr, reinterpret_cast<RPC_CSTR>(const_cast<char*>(protseq_)),
                                      reinterpret_cast<RPC_CSTR>(const_cast<char*>(network_address)),
                                      *endpoint_ ? reinterpret_cast<RPC_CSTR>(const_cast<char*>(endpoint_))
                                                 : nullptr,
                                      nullptr, &string_binding);
    if (status != RPC_S_OK) {
        unbind();
        return;
    }

    // The security settings must be complete before bind(), since set_auth() hands them to RPC
    // from there.
    qos.Version = RPC_C_SECURITY_QOS_VERSION;
    qos.Capabilities = RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH;
    qos.IdentityTracking = dynamic_identity ? RPC_C_QOS_IDENTITY_DYNAMIC : RPC_C_QOS_IDENTITY_STATIC;
    // The engine only ever acts for the caller on this machine: impersonation is
    // enough, delegation of the caller's identity to further servers is not granted.
    qos.ImpersonationType = RPC_C_IMP_LEVEL_IMPERSONATE;

    bind();
}

rpc_client_t::~rpc_client_t() {
    unbind();
}

// Frees both the handle and the string binding, so a later bind() ends with
// RPC_S_INVALID_STRING_BINDING. The status is left alone so that the cause of a failure survives
// the cleanup.
void rpc_client_t::unbind() {
    if (binding)
        RpcBindingFree(&binding);
    binding = nullptr;
    if (string_binding)
        RpcStringFreeA(&string_binding);
    string_binding = nullptr;
    auth_set = false;
}

bool rpc_client_t::bind() {
    if (!string_binding) {
        unbind();
        status = RPC_S_INVALID_STRING_BINDING;
        return false;
    }
    // On a repeated bind the old handle goes first, and clearing auth_set makes set_auth() work on
    // the new one.
    if (binding) {
        RpcBindingFree(&binding);
        binding = nullptr;
        auth_set = false;
    }
    status = RpcBindingFromStringBindingA(string_binding, &binding);
    if (status != RPC_S_OK) {
        unbind();
        return false;
    }
    // The handle has no endpoint yet in this case; the endpoint mapper fills it in.
    if (if_spec) {
        status = RpcEpResolveBinding(binding, if_spec);
        if (status != RPC_S_OK) {
            unbind();
            return false;
        }
    }
    if (!remote) {
        // The endpoint must belong to the engine's account when a connection to it is
        // made; a kept connection goes on to the engine that was checked then.
        std::string protseq = protseq_, endpoint = endpoint_;
        // The check runs later, when a connection is made, so it holds its own copies of both
        // strings.
        platform::rpc::SetConnectCheck(binding, [protseq, endpoint] {
            return check_engine_endpoint(protseq.c_str(), endpoint.c_str());
        });
    }
    set_auth();
    return true;
}

// Runs once per binding handle and does nothing on a non-NT platform. It does not touch the
// status, so bind() still returns true if authentication could not be set.
void rpc_client_t::set_auth() {
    if (auth_set || !binding || !is_nt)
        return;
    auth_set = true;
    const DWORD version = get_platform_version();
    const bool nt4 = platform_major(version) < 5;
    const bool lrpc = strcmp(protseq_, "ncalrpc") == 0;
    // Local RPC asks for packet privacy, the other protocols for authentication at connect time.
    ULONG level = lrpc ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY : RPC_C_AUTHN_LEVEL_CONNECT;
    ULONG service = nt4 ? RPC_C_AUTHN_WINNT : (lrpc ? RPC_C_AUTHN_GSS_NEGOTIATE : ULONG(RPC_C_AUTHN_DEFAULT));
    RPC_STATUS s =
        RpcBindingSetAuthInfoExW(binding, nullptr, level, service, nullptr, RPC_C_AUTHZ_DEFAULT, &qos);
    // The second attempt drops the mutual authentication request and, for ncalrpc from version 5
    // on, changes from negotiate to the default service. The changed settings stay in qos for
    // later binds.
    if (s != RPC_S_OK) {
        qos.Capabilities = RPC_C_QOS_CAPABILITIES_DEFAULT;
        qos.ImpersonationType = RPC_C_IMP_LEVEL_IMPERSONATE;
        service = nt4 ? RPC_C_AUTHN_WINNT : ULONG(RPC_C_AUTHN_DEFAULT);
        RpcBindingSetAuthInfoExW(binding, nullptr, level, service, nullptr, RPC_C_AUTHZ_DEFAULT, &qos);
    }
    auth_level_ = level;
    auth_service_ = service;
}

namespace detail {

RPC_STATUS prepare_try(rpc_client_t& client) {
    // Receive time-out: the client's time limit, so a hung engine cannot hold a try
    // for ever (the try then ends with 1818, which is not retried).
    uint64_t limit_ms = client.timeout / 10000;
    // Keeps the limit within 32 bits, so that a huge time limit is not cut to a small one.
    if (limit_ms > 0xFFFFFFF0u)
        limit_ms = 0xFFFFFFF0u;
    // RPC takes a call time-out of 0 as no limit, so a limit below one millisecond is raised to 1.
    RpcBindingSetOption(client.binding, RPC_C_OPT_CALL_TIMEOUT, ULONG_PTR(limit_ms ? limit_ms : 1));
    return RPC_S_OK;
}

} // namespace detail

} // namespace kyrix
