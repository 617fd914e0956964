// What the engine interface stubs share: the allocator pair of out-parameters, the
// client call that raises the call's status, and the server's manager lookup.
// These stubs are written by hand in the shape the interface compiler gives RPC
// stubs, and go when the compiler writes them.
#pragma once

#include "platform/rpc/Ndr.h"
#include "platform/rpc/Rpc.h"

#include <cstdlib>
#include <vector>

#ifndef EPT_S_CANT_PERFORM_OP
#define EPT_S_CANT_PERFORM_OP 1752L
#endif
#ifndef RPC_S_NAME_SERVICE_UNAVAILABLE
#define RPC_S_NAME_SERVICE_UNAVAILABLE 1762L
#endif

namespace kyrix::stubs {

// Out-parameters come from the C heap: (size + 8) rounded down to a multiple of 8, so
// every block holds at least one byte more than asked. The caller frees with free.
inline void* rpc_allocate(size_t size) {
    void* p = std::malloc((size + 8) & ~size_t(7));
    if (!p)
        RpcRaiseException(RPC_S_OUT_OF_RESOURCES);
    return p;
}
inline void rpc_free(void* p) {
    std::free(p);
}

// Sends the request and decodes the answer; a failed call or a short or malformed
// answer raises its status, as a generated client stub does.
template <class Decode>
void invoke(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE spec, unsigned opnum, platform::rpc::NdrEncoder& in,
            Decode decode) {
    if (!binding)
        RpcRaiseException(RPC_S_INVALID_BINDING);
    // One answer buffer per thread, kept unless a big answer grew it: a fetch's 64 KB
    // answer lands in memory that is already mapped.
    thread_local std::vector<uint8_t> out;
    if (out.capacity() > 1024 * 1024)
        std::vector<uint8_t>().swap(out);
    RPC_STATUS status = platform::rpc::ClientCall(binding, static_cast<const RPC_INTERFACE_SPEC*>(spec),
                                                  opnum, in.Bytes(), &out);
    if (status != RPC_S_OK)
        RpcRaiseException(status);
    platform::rpc::NdrDecoder d(out);
    decode(d);
}

template <class Epv> const Epv& manager(platform::rpc::ServerCall& call) {
    const Epv* epv = reinterpret_cast<const Epv*>(call.ManagerEpv());
    if (!epv)
        RpcRaiseException(RPC_S_UNKNOWN_MGR_TYPE);
    return *epv;
}

// The server routine of a procedure that holds its number in the interface without a
// shape here: the call is refused as an operation this server does not support.
inline void reserved_procedure(platform::rpc::ServerCall&, platform::rpc::NdrDecoder&,
                               platform::rpc::NdrEncoder&) {
    RpcRaiseException(RPC_S_CANNOT_SUPPORT);
}

// A conformance or length sent as a signed long: negative counts are malformed.
inline uint32_t checked_count(LONG value) {
    if (value < 0)
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    return uint32_t(value);
}

} // namespace kyrix::stubs
