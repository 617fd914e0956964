// Server stubs of EngineBaseRpc 1.8.
#include "EngineBaseRpc.h"

#include "EngineStubSupport.h"

#include <cwchar>
#include <string_view>

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;
using platform::rpc::ServerCall;

namespace {

void PutVersion(NdrEncoder& e, const engine_version_t& v) {
    e.Align(2);
    e.PutU16(v.v1);
    e.PutU16(v.v2);
    e.PutU16(v.v3);
    e.PutU16(v.v4);
}

// Frees what a manager left in the out-parameters of EngineGetInfo.
struct InfoOut {
    WCHAR* text = nullptr;
    LONG count = 0;
    base_file_record_t* records = nullptr;
    // Runs on return and also when an exception leaves the stub, so the manager's blocks are
    // released even if encoding stops halfway.
    ~InfoOut() {
        std::free(text);
        if (records)
            for (LONG i = 0; i < count; ++i)
                std::free(records[i].name);
        std::free(records);
    }
};

// Calls the manager, checks its output and writes the reply in the order the client stub reads it:
// versions, two numbers, text length, text, record count, records. A change here needs the same
// change there.
void SEngineGetInfo(ServerCall& call, NdrDecoder&, NdrEncoder& out) {
    const auto& m = kyrix::stubs::manager<EngineBaseRpc_v1_8_epv_t>(call);
    engine_version_t a{}, b{};
    LONG c = 0, d = 0, length = 0;
    InfoOut o;
    m.EngineGetInfo(call.Binding(), &a, &b, &c, &d, &length, &o.text, &o.count, &o.records);
    // Checked before the first byte is written: a negative length or count would become a huge
    // unsigned size, and a count without records would contradict the null pointer sent after it.
    if (length < 0 || o.count < 0 || (o.records == nullptr && o.count != 0))
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    PutVersion(out, a);
    PutVersion(out, b);
    out.PutI32(c);
    out.PutI32(d);
    // Without a text the length goes out as 0, whatever the manager set.
    out.PutI32(o.text ? length : 0);
    out.PutPointer(o.text);
    if (o.text)
        out.PutWideChars(std::wstring_view(o.text, size_t(length)));
    out.PutI32(o.count);
    out.PutPointer(o.records);
    if (o.records) {
        out.PutConformance(uint32_t(o.count));
        // With two named records the reply holds both fixed parts first, then both names. The
        // pointer marks written here tell the client which names to expect.
        for (LONG i = 0; i < o.count; ++i) {
            const base_file_record_t& r = o.records[i];
            out.Align(4);
            out.PutPointer(r.name);
            out.PutU32(r.time);
            out.PutU32(r.record_count);
            out.PutU32(r.reserved12);
            out.PutU32(r.reserved16);
            out.PutU32(r.reserved20);
            out.PutU32(r.reserved24);
            out.PutU32(r.reserved28);
            out.PutU32(r.state);
        }
        for (LONG i = 0; i < o.count; ++i)
            if (o.records[i].name)
                out.PutWideString(o.records[i].name);
    }
}

void SEngineIsReady(ServerCall& call, NdrDecoder&, NdrEncoder& out) {
    const auto& m = kyrix::stubs::manager<EngineBaseRpc_v1_8_epv_t>(call);
    out.PutI32(m.EngineIsReady(call.Binding()));
}

void SEngineReloadBases(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    const auto& m = kyrix::stubs::manager<EngineBaseRpc_v1_8_epv_t>(call);
    // The string lives only for this call, so a manager that needs the text later has to copy it.
    std::wstring text = in.GetWideString();
    out.PutI32(m.EngineReloadBases(call.Binding(), text.data()));
}

// Every procedure of the interface has its slot; 3 to 25 are the engine's own.
struct Routines {
    platform::rpc::RpcRoutine table[EngineBaseRpc_procedure_count];
    // Filling the whole table first leaves no slot null; the real procedures then replace theirs.
    // The index is the procedure number, so a new procedure needs its own assignment here.
    constexpr Routines() : table{} {
        for (auto& r : table)
            r = kyrix::stubs::reserved_procedure;
        table[EngineGetInfo_opnum] = SEngineGetInfo;
        table[EngineIsReady_opnum] = SEngineIsReady;
        table[EngineReloadBases_opnum] = SEngineReloadBases;
    }
};
constexpr Routines kRoutineTable;
const platform::rpc::RpcRoutine* const kRoutines = kRoutineTable.table;

const RPC_INTERFACE_SPEC kServerSpec = {
    {{0x68614B32, 0x442A, 0x486D, {0x8B, 0x5E, 0x51, 0x01, 0x34, 0x55, 0x24, 0xF1}}, {1, 8}},
    EngineBaseRpc_procedure_count,
    kRoutines,
    0,
    nullptr};

} // namespace

// The cast only fits the handle type: the description is a constant object, and nothing may write
// through the handle.
RPC_IF_HANDLE EngineBaseRpc_v1_8_s_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kServerSpec);
