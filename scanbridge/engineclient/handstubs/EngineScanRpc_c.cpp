// Client stubs of EngineScanRpc 1.0.
#include "EngineScanRpc.h"

#include "EngineStubSupport.h"
#include "ScanParamsWire.h"

#include <cstring>

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;

namespace {

// The UUID and version here must equal those of kServerSpec in the server stubs, since RPC matches
// the two sides by them. A client dispatches nothing, so its routine count is 0 and its routine
// table is null.
const RPC_INTERFACE_SPEC kClientSpec = {
    {{0xFF8FB72D, 0x2892, 0x4E41, {0x9B, 0xD7, 0x67, 0xF5, 0x08, 0x0E, 0xA9, 0x01}}, {1, 0}},
    0,
    nullptr,
    0,
    nullptr};

// Decoder for calls that return neither a value nor out-arguments. invoke still waits for the call
// and raises a failed status; only the answer's body goes unread.
void NoAnswer(NdrDecoder&) {}

// Writes the context of a call that needs an open channel. A null one raises here, before anything
// is sent.
void PutContext(NdrEncoder& e, scan_context_t context) {
    if (!context)
        RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
    e.PutClientContext(context);
}

// The parameters are a reference argument: the structure goes out with no pointer marker ahead of
// it, so the wire has no way to say null and a null must raise here.
void PutParams(NdrEncoder& e, const scan_params_t* params) {
    if (!params)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    kyrix::stubs::put_scan_params(e, *params);
}

} // namespace

RPC_IF_HANDLE EngineScanRpc_v1_0_c_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kClientSpec);

// The request is empty. The context comes only from the answer and is stored together with the
// binding it was opened on.
void ScanChannelOpen(handle_t binding, scan_context_t* context) {
    if (!context)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanChannelOpen_opnum, e,
                         [&](NdrDecoder& d) { d.GetClientContext(context, binding); });
}

// The context travels both ways: *context is sent, and the handle in the answer is decoded into
// the same variable, so the caller ends up with what the server's manager left there.
void ScanChannelClose(handle_t binding, scan_context_t* context) {
    if (!context)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    e.PutClientContext(*context);
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanChannelClose_opnum, e,
                         [&](NdrDecoder& d) { d.GetClientContext(context, binding); });
}

// The buffer must have room for capacity bytes, because the answer overwrites all of them whatever
// number is returned.
LONG ScanChannelFetch(handle_t binding, scan_context_t context, LONG capacity, CHAR* buffer) {
    if (!buffer || capacity < 0)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    PutContext(e, context);
    e.PutI32(capacity);
    LONG result = 0;
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanChannelFetch_opnum, e, [&](NdrDecoder& d) {
        // The server sends the full capacity back, not just the bytes it filled. A request for
        // 65536 must bring a count of 65536, and any other count is a malformed answer.
        uint32_t count = d.GetConformance(1);
        if (count != uint32_t(capacity))
            RpcRaiseException(RPC_X_BAD_STUB_DATA);
        const uint8_t* bytes = d.Take(count);
        // Read before the copy, so that an answer cut short at this point raises while the
        // caller's buffer is still untouched.
        LONG n = d.GetI32();
        std::memcpy(buffer, bytes, count);
        result = n;
    });
    return result;
}

// The server stubs fill this slot with reserved_procedure, so against them the call ends in a
// raised RPC_S_CANNOT_SUPPORT.
void ScanReserved3(handle_t binding) {
    NdrEncoder e;
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanReserved3_opnum, e, NoAnswer);
}

void ScanReserved4(handle_t binding) {
    NdrEncoder e;
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanReserved4_opnum, e, NoAnswer);
}

// Context, parameters, path: SScanFile reads them back in this same order, so a change here needs
// the same change there.
void ScanFile(handle_t binding, scan_context_t context, scan_params_t* params, WCHAR* path) {
    if (!path)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    PutContext(e, context);
    PutParams(e, params);
    e.PutWideString(path);
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanFile_opnum, e, NoAnswer);
}

void ScanProc6(handle_t binding, scan_context_t context, scan_params_t* params) {
    NdrEncoder e;
    PutContext(e, context);
    PutParams(e, params);
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanProc6_opnum, e, NoAnswer);
}

void ScanProc7(handle_t binding, scan_context_t context, scan_params_t* params, CHAR value) {
    NdrEncoder e;
    PutContext(e, context);
    PutParams(e, params);
    e.PutU8(uint8_t(value));
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanProc7_opnum, e, NoAnswer);
}

void ScanProc8(handle_t binding, scan_context_t context, scan_params_t* params) {
    NdrEncoder e;
    PutContext(e, context);
    PutParams(e, params);
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanProc8_opnum, e, NoAnswer);
}

// The length goes out twice, as the array's own count and again as a long after the bytes;
// SScanBuffer raises if they differ. Null data is accepted only with length 0.
void ScanBuffer(handle_t binding, scan_context_t context, scan_params_t* params, CHAR* data, LONG length,
                LONGLONG value) {
    if ((!data && length != 0) || length < 0)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    PutContext(e, context);
    PutParams(e, params);
    e.PutByteArray(data, uint32_t(length));
    e.PutI32(length);
    // Pads to the 8-byte boundary of a 64-bit value. The server aligns at the same point, and
    // without the pair it would read the value from the wrong offset.
    e.Align(8);
    e.PutI64(value);
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanBuffer_opnum, e, NoAnswer);
}

// On success the caller owns *block and frees it with free. Both out-arguments are set at the very
// end, so a raised error leaves them as they were.
void ScanProc10(handle_t binding, LONG* size, CHAR** block) {
    if (!size || !block)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    kyrix::stubs::invoke(binding, EngineScanRpc_v1_0_c_ifspec, ScanProc10_opnum, e, [&](NdrDecoder& d) {
        LONG n = d.GetI32();
        CHAR* out = nullptr;
        if (d.GetPointer()) {
            uint32_t count = d.GetConformance(1);
            if (count != kyrix::stubs::checked_count(n))
                RpcRaiseException(RPC_X_BAD_STUB_DATA);
            const uint8_t* bytes = d.Take(count);
            // Allocated only after the count has matched and the bytes are known to be there, so
            // no later check can raise and leak the block. A count of 5 allocates (5 + 8) & ~7 = 8
            // bytes.
            out = static_cast<CHAR*>(kyrix::stubs::rpc_allocate(count));
            std::memcpy(out, bytes, count);
        }
        *size = n;
        *block = out;
    });
}
