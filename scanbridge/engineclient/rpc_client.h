// Transport of the engine client library: one RPC binding to the scanning engine
// service, and the engine call retry rule that every remote call of the library runs
// under.
//
// kyrix::rpc_client_t chooses the protocol sequence and endpoint, composes the string
// binding, binds, sets authentication and keeps the last RPC status. Nothing here
// throws: failures end in `status`.
//
// Protocol names (case-insensitive): "lpc"/"ncalrpc", "np"/"ncacn_np",
// "tcp"/"ncacn_ip_tcp"; anything else, or none, takes the platform default
// ("ncacn_np" from NT 6 on, else "ncalrpc"). Well-known endpoints: "Kyrix",
// "\pipe\Kyrix", "31197".
//
// The retry rule (engine_call): each try clears `status` and calls the stub inside a
// handler for every exception; status 0 ends the call; a transient status
// (is_transient_rpc_status) is tried again every 10 ms until the deadline, now plus
// `timeout` taken before the first try; any other status ends it.
//
// Where this differs from the system it was written for, on purpose:
// - every try carries a receive time-out of the client's time limit, so a hung engine
//   cannot hold a call for ever (the try ends with 1818, which is not retried);
// - before a try opens a connection to a local endpoint, the endpoint must belong to
//   the engine's account (engine_endpoint.h); otherwise the try fails with 5 and
//   nothing is sent (a kept connection leads to the engine checked when it was made);
// - the client grants the engine impersonation, never delegation.
#pragma once

#include "platform/base/LastError.h"
#include "platform/base/Time.h"
#include "platform/rpc/Rpc.h"

#include <cstdint>
#include <new>

#ifndef EPT_S_CANT_PERFORM_OP
#define EPT_S_CANT_PERFORM_OP 1752L
#endif
#ifndef RPC_S_NAME_SERVICE_UNAVAILABLE
#define RPC_S_NAME_SERVICE_UNAVAILABLE 1762L
#endif
#ifndef RPC_C_AUTHZ_DEFAULT
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFL
#endif

namespace kyrix {

// "ncalrpc", "ncacn_np", "ncacn_ip_tcp" for a recognised protocol name, else null.
const char* map_protseq(const char* protocol);
// The endpoint to use: a non-empty argument unchanged, else the protocol's well-known one.
const char* default_endpoint(const char* protseq, const char* endpoint);
bool is_transient_rpc_status(RPC_STATUS status);
// Current time as a FILETIME count (100 ns since 1601).
uint64_t engine_clock_now();

class rpc_client_t {
public:
    rpc_client_t(RPC_IF_HANDLE if_spec = nullptr, uint64_t timeout_ms = 0, const char* endpoint = nullptr,
                 const char* protocol = nullptr, const char* network_address = nullptr,
                 bool dynamic_identity = false);
    virtual ~rpc_client_t();
    rpc_client_t(const rpc_client_t&) = delete;
    rpc_client_t& operator=(const rpc_client_t&) = delete;

    bool bind();
    void unbind();
    void set_auth();

    // The protocol sequence and endpoint chosen (the endpoint is empty with an
    // interface spec, which leaves it to the endpoint mapper).
    const char* protseq() const { return protseq_; }
    const char* endpoint() const { return endpoint_; }
    // The authentication last applied (level and service of the call that succeeded
    // or, after a failure, of the second call).
    ULONG auth_level() const { return auth_level_; }
    ULONG auth_service() const { return auth_service_; }

    // Data model, in order.
    bool is_nt = false;
    uint64_t timeout = 0; // 100 ns units
    RPC_BINDING_HANDLE binding = nullptr;
    RPC_STATUS status = 0;
    bool remote = false;
    bool auth_set = false;
    bool not_local = false;
    RPC_CSTR string_binding = nullptr;
    RPC_IF_HANDLE if_spec = nullptr;
    RPC_SECURITY_QOS qos{};

private:
    const char* protseq_ = "";
    const char* endpoint_ = "";
    bool has_address_ = false;
    ULONG auth_level_ = 0;
    ULONG auth_service_ = 0;
};

namespace detail {
// Sets the receive time-out for one try; returns 0 or the status that fails the try.
RPC_STATUS prepare_try(rpc_client_t& client);
} // namespace detail

// Runs one remote call under the retry rule. `attempt` presets the out-values and calls
// the stub; its exceptions end up in client.status. With stop_on_unavailable (the
// callback channel's close and fetch) status 1722 ends the loop at once. Returns true
// when the final status is 0.
template <class Attempt>
bool engine_call(rpc_client_t& client, Attempt&& attempt, bool stop_on_unavailable = false) {
    if (!client.binding) {
        if (client.status == 0)
            client.status = RPC_S_INVALID_BINDING;
        return false;
    }
    const uint64_t deadline = engine_clock_now() + client.timeout;
    for (;;) {
        client.status = 0;
        client.status = detail::prepare_try(client);
        if (client.status == 0) {
            try {
                attempt();
            } catch (const platform::rpc::RpcException& e) {
                client.status = e.Status();
            } catch (const std::bad_alloc&) {
                client.status = ERROR_OUTOFMEMORY;
            } catch (...) {
                client.status = RPC_S_INTERNAL_ERROR;
            }
        }
        if (client.status == 0)
            return true;
        if (stop_on_unavailable && client.status == RPC_S_SERVER_UNAVAILABLE)
            return false;
        if (!is_transient_rpc_status(client.status) || engine_clock_now() >= deadline)
            return false;
        SleepEx(10, FALSE);
    }
}

} // namespace kyrix
