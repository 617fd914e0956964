// Client stubs of EngineBaseRpc 1.8.
#include "EngineBaseRpc.h"

#include "EngineStubSupport.h"

#include <cstring>
#include <string>

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;

namespace {

// Describes the interface for outgoing calls, hence no procedure count and no dispatch table.
// Identifier and version must equal those in the server's description.
const RPC_INTERFACE_SPEC kClientSpec = {
    {{0x68614B32, 0x442A, 0x486D, {0x8B, 0x5E, 0x51, 0x01, 0x34, 0x55, 0x24, 0xF1}}, {1, 8}},
    0,
    nullptr,
    0,
    nullptr};

// Copies size() + 1 characters so that the terminator comes along: "abc" takes four. The block
// belongs to whoever receives the pointer.
WCHAR* CopyOut(const std::wstring& text) {
    auto* p = static_cast<WCHAR*>(kyrix::stubs::rpc_allocate((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
}

void GetVersion(NdrDecoder& d, engine_version_t* v) {
    d.Align(2);
    v->v1 = d.GetU16();
    v->v2 = d.GetU16();
    v->v3 = d.GetU16();
    v->v4 = d.GetU16();
}

} // namespace

RPC_IF_HANDLE EngineBaseRpc_v1_8_c_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kClientSpec);

// Decodes into locals and writes the caller's variables only once the whole reply has been read. A
// malformed reply leaves them untouched, and the handler frees what was allocated so far.
void EngineGetInfo(handle_t binding, engine_version_t* version_a, engine_version_t* version_b, LONG* value_c,
                   LONG* value_d, LONG* text_length, WCHAR** text, LONG* record_count,
                   base_file_record_t** records) {
    NdrEncoder e;
    kyrix::stubs::invoke(binding, EngineBaseRpc_v1_8_c_ifspec, EngineGetInfo_opnum, e, [&](NdrDecoder& d) {
        engine_version_t a{}, b{};
        GetVersion(d, &a);
        GetVersion(d, &b);
        LONG c = d.GetI32();
        LONG dd = d.GetI32();
        LONG length = d.GetI32();
        WCHAR* t = nullptr;
        base_file_record_t* recs = nullptr;
        uint32_t count = 0;
        try {
            if (d.GetPointer())
                t = CopyOut(d.GetWideChars());
            LONG n = d.GetI32();
            if (d.GetPointer()) {
                // A record takes 36 bytes on the wire, a 4-byte pointer mark and eight 4-byte
                // numbers. In memory it is larger where pointers have 8 bytes, so the allocation
                // uses sizeof.
                uint32_t max = d.GetConformance(36);
                // The array's own count has to agree with the number sent before it, because the
                // caller walks the records by that number.
                if (max != kyrix::stubs::checked_count(n))
                    RpcRaiseException(RPC_X_BAD_STUB_DATA);
                recs = static_cast<base_file_record_t*>(
                    kyrix::stubs::rpc_allocate(size_t(max) * sizeof(base_file_record_t)));
                std::vector<bool> named(max);
                // count rises only after a record is complete, so the handler visits no name that
                // was never set: a break in the third record leaves count at 2.
                for (; count < max; ++count) {
                    base_file_record_t& r = recs[count];
                    d.Align(4);
                    named[count] = d.GetPointer();
                    r.name = nullptr;
                    r.time = d.GetU32();
                    r.record_count = d.GetU32();
                    r.reserved12 = d.GetU32();
                    r.reserved16 = d.GetU32();
                    r.reserved20 = d.GetU32();
                    r.reserved24 = d.GetU32();
                    r.reserved28 = d.GetU32();
                    r.state = d.GetU32();
                }
                // NDR puts the strings after all fixed parts. The first pass therefore just notes
                // which records have a name, and this one reads the names in the same order.
                for (uint32_t i = 0; i < max; ++i)
                    if (named[i])
                        recs[i].name = CopyOut(d.GetWideString());
            }
            *version_a = a;
            *version_b = b;
            *value_c = c;
            *value_d = dd;
            *text_length = length;
            *text = t;
            *record_count = n;
            *records = recs;
        } catch (...) {
            kyrix::stubs::rpc_free(t);
            if (recs) {
                for (uint32_t i = 0; i < count; ++i)
                    kyrix::stubs::rpc_free(recs[i].name);
                kyrix::stubs::rpc_free(recs);
            }
            throw;
        }
    });
}

// Sends no arguments. A failed call raises, so the initial 0 is not returned as an answer.
LONG EngineIsReady(handle_t binding) {
    NdrEncoder e;
    LONG result = 0;
    kyrix::stubs::invoke(binding, EngineBaseRpc_v1_8_c_ifspec, EngineIsReady_opnum, e,
                         [&](NdrDecoder& d) { result = d.GetI32(); });
    return result;
}

// The text is a reference parameter, which cannot be sent as null; that is refused before anything
// is encoded.
LONG EngineReloadBases(handle_t binding, WCHAR* text) {
    if (!text)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    e.PutWideString(text);
    LONG result = 0;
    kyrix::stubs::invoke(binding, EngineBaseRpc_v1_8_c_ifspec, EngineReloadBases_opnum, e,
                         [&](NdrDecoder& d) { result = d.GetI32(); });
    return result;
}
