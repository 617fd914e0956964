// Server stubs of EngineScanRpc 1.0.
#include "EngineScanRpc.h"

#include "EngineStubSupport.h"
#include "ScanParamsWire.h"

#include <cstdlib>
#include <vector>

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;
using platform::rpc::ServerCall;

namespace {

using Epv = EngineScanRpc_v1_0_epv_t;

// The most one fetch may ask for: well above the 65 536 bytes clients use.
constexpr LONG kMaxFetch = 1024 * 1024;

// Reads the context handle and turns it into the manager's pointer, raising if there is none, so
// the routines that use it never pass a null context on. It must run first, as the handle leads
// the request.
scan_context_t InContext(ServerCall& call, NdrDecoder& in) {
    scan_context_t value = call.LookupContext(in.GetContextHandle());
    if (!value)
        RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
    return value;
}

// No handle came in, so an empty wire handle stands for the old one. UpdateContext ties the new
// context to its rundown routine, which RPC runs if the client goes away without closing, and
// yields the handle to send.
void SOpen(ServerCall& call, NdrDecoder&, NdrEncoder& out) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = nullptr;
    m.ScanChannelOpen(call.Binding(), &context);
    out.PutContextHandle(call.UpdateContext(NDR_CONTEXT_WIRE{}, context, m.scan_context_t_rundown));
}

// Looks the handle up directly rather than through InContext, so a context that is already null is
// no error: the manager is skipped and the answer still carries a handle. The manager gets the
// context's address and may change it; UpdateContext then records the result under the same wire
// handle.
void SClose(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    NDR_CONTEXT_WIRE wire = in.GetContextHandle();
    scan_context_t context = call.LookupContext(wire);
    if (context)
        m.ScanChannelClose(call.Binding(), &context);
    out.PutContextHandle(call.UpdateContext(wire, context, m.scan_context_t_rundown));
}

void SFetch(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = InContext(call, in);
    LONG capacity = in.GetI32();
    // Checked before the buffer is sized from it: 1048576 is still accepted, 1048577 raises.
    if (capacity < 0 || capacity > kMaxFetch)
        RpcRaiseException(RPC_X_INVALID_BOUND);
    // Kept per thread; cleared, so that no byte of an earlier fetch goes out.
    thread_local std::vector<uint8_t> buffer;
    // The extra byte keeps data() non-null when the capacity is 0, and leaves a zero behind a
    // buffer that the manager fills completely. It is not sent.
    buffer.assign(size_t(capacity) + 1, 0);
    LONG n = m.ScanChannelFetch(call.Binding(), context, capacity, reinterpret_cast<CHAR*>(buffer.data()));
    // Sends the whole capacity and not just n bytes, because ScanChannelFetch raises on any other
    // count.
    out.PutByteArray(buffer.data(), uint32_t(capacity));
    out.PutI32(n);
}

// The parameters and the path are locals of this routine, so the manager may use the pointers only
// until it returns.
void SScanFile(ServerCall& call, NdrDecoder& in, NdrEncoder&) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = InContext(call, in);
    scan_params_t params = kyrix::stubs::get_scan_params(in);
    std::wstring path = in.GetWideString();
    m.ScanFile(call.Binding(), context, &params, path.data());
}

// There are no out-arguments, so the encoder goes unused and the answer stays empty, which is what
// the client's NoAnswer expects.
void SProc6(ServerCall& call, NdrDecoder& in, NdrEncoder&) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = InContext(call, in);
    scan_params_t params = kyrix::stubs::get_scan_params(in);
    m.ScanProc6(call.Binding(), context, &params);
}

void SProc7(ServerCall& call, NdrDecoder& in, NdrEncoder&) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = InContext(call, in);
    scan_params_t params = kyrix::stubs::get_scan_params(in);
    // Read after the parameters, as ScanProc7 writes it. The byte keeps its bits: where CHAR is
    // signed, -1 travels as 0xFF and comes back as -1.
    CHAR value = CHAR(in.GetU8());
    m.ScanProc7(call.Binding(), context, &params, value);
}

void SProc8(ServerCall& call, NdrDecoder& in, NdrEncoder&) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = InContext(call, in);
    scan_params_t params = kyrix::stubs::get_scan_params(in);
    m.ScanProc8(call.Binding(), context, &params);
}

void SScanBuffer(ServerCall& call, NdrDecoder& in, NdrEncoder&) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    scan_context_t context = InContext(call, in);
    scan_params_t params = kyrix::stubs::get_scan_params(in);
    uint32_t count = in.GetConformance(1);
    const uint8_t* data = in.Take(count);
    LONG length = in.GetI32();
    // The count that sized the block and the separate length must agree, as the manager is told
    // only the length. A negative length raises inside checked_count.
    if (kyrix::stubs::checked_count(length) != count)
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    // Matches the Align(8) that ScanBuffer writes before the 64-bit value.
    in.Align(8);
    LONGLONG value = in.GetI64();
    // The manager reads the block where the request holds it: a large block is never
    // copied again.
    static CHAR empty = 0;
    // With a count of 0 the manager still gets a valid pointer, to a static byte. Otherwise the
    // pointer leads into the request, so it must not be kept beyond the call.
    CHAR* block = count ? reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data)) : &empty;
    m.ScanBuffer(call.Binding(), context, &params, block, length, value);
}

// The manager hands over a block from the C heap, and this stub owns it from then on. The client
// makes its own copy with its own allocation.
void SProc10(ServerCall& call, NdrDecoder&, NdrEncoder& out) {
    const Epv& m = kyrix::stubs::manager<Epv>(call);
    LONG size = 0;
    CHAR* block = nullptr;
    m.ScanProc10(call.Binding(), &size, &block);
    // Frees the block when the routine returns, after it has been encoded; free accepts null, so a
    // missing block needs no special case.
    struct Free {
        CHAR* p;
        ~Free() { std::free(p); }
    } owner{block};
    // A null block is valid only with size 0. A non-null block of size 0 is valid too: it goes out
    // as a pointer with an empty array, and the client then gets a non-null block.
    if (size < 0 || (!block && size != 0))
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    out.PutI32(size);
    // The marker tells the client whether an array follows; for a null block nothing more is
    // written.
    out.PutPointer(block);
    if (block)
        out.PutByteArray(block, uint32_t(size));
}

// Every procedure of the interface has its slot; 3 and 4 are the engine's own.
const platform::rpc::RpcRoutine kRoutines[EngineScanRpc_procedure_count] = {SOpen,
                                                                            SClose,
                                                                            SFetch,
                                                                            kyrix::stubs::reserved_procedure,
                                                                            kyrix::stubs::reserved_procedure,
                                                                            SScanFile,
                                                                            SProc6,
                                                                            SProc7,
                                                                            SProc8,
                                                                            SScanBuffer,
                                                                            SProc10};

// The procedure number indexes kRoutines, and the count is taken from the array itself, here 11
// slots. UUID and version must stay equal to the client's.
const RPC_INTERFACE_SPEC kServerSpec = {
    {{0xFF8FB72D, 0x2892, 0x4E41, {0x9B, 0xD7, 0x67, 0xF5, 0x08, 0x0E, 0xA9, 0x01}}, {1, 0}},
    sizeof kRoutines / sizeof kRoutines[0],
    kRoutines,
    0,
    nullptr};

} // namespace

RPC_IF_HANDLE EngineScanRpc_v1_0_s_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kServerSpec);
