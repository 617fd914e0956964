// Feeds arbitrary request bytes to the engine's server stubs. The first byte picks the
// interface and procedure; the managers accept anything and answer empty.
#include "EngineBaseRpc.h"
#include "EngineScanRpc.h"
#include "EngineSpamRpc.h"

#include "platform/rpc/Ndr.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

// Its address is the one context handle in this harness: Open hands it out and LookupContext
// returns it. The managers ignore what it points to, so the value has no effect.
int g_context = 1;

// Counts go to zero together with their null arrays, so what is sent back describes empty lists
// and no element is looked for behind a null pointer.
void GetInfo(handle_t, engine_version_t*, engine_version_t*, LONG*, LONG*, LONG* n, WCHAR** t, LONG* c,
             base_file_record_t** r) {
    *n = 0;
    *t = nullptr;
    *c = 0;
    *r = nullptr;
}
LONG Ready(handle_t) {
    return 1;
}
LONG Reload(handle_t, WCHAR*) {
    return 0;
}
const EngineBaseRpc_v1_8_epv_t kBase = {GetInfo, Ready, Reload};

void Open(handle_t, scan_context_t* c) {
    *c = &g_context;
}
void Close(handle_t, scan_context_t* c) {
    *c = nullptr;
}
LONG Fetch(handle_t, scan_context_t, LONG, CHAR*) {
    return 0;
}
void File(handle_t, scan_context_t, scan_params_t*, WCHAR*) {}
void Params(handle_t, scan_context_t, scan_params_t*) {}
void Seven(handle_t, scan_context_t, scan_params_t*, CHAR) {}
void Buffer(handle_t, scan_context_t, scan_params_t*, CHAR*, LONG, LONGLONG) {}
void Ten(handle_t, LONG* s, CHAR** b) {
    *s = 0;
    *b = nullptr;
}
void Rundown(scan_context_t) {}
// Entries are matched to procedures by position. Params fills two slots because both procedures
// take the same arguments.
const EngineScanRpc_v1_0_epv_t kScan = {Open,  Close,  Fetch,  File, Params,
                                        Seven, Params, Buffer, Ten,  Rundown};

template <class Ch>
LONG Spam(handle_t, LONG, Ch*, Ch*, LONG, LONG, LONG, Ch*, Ch*, LONG*, LONG, Ch*, LONG*, LONG, Ch*,
          LONGLONG*) {
    return 0;
}
template <class Ch>
LONG SpamText(handle_t, LONG, Ch*, Ch*, LONG, LONG, LONG, LONG, Ch*, Ch*, LONG*, LONG, Ch*, LONG*, LONG, Ch*,
              LONGLONG*) {
    return 0;
}
const EngineSpamRpc_v1_2_epv_t kSpam = {Spam<WCHAR>, SpamText<WCHAR>, SpamText<CHAR>, Spam<CHAR>};

class FuzzCall : public platform::rpc::ServerCall {
public:
    FuzzCall(unsigned op, const void* epv) : op_(op), epv_(epv) {}
    unsigned Opnum() const override { return op_; }
    const std::optional<GUID>& ObjectUuid() const override { return object_; }
    RPC_MGR_EPV* ManagerEpv() const override {
        return reinterpret_cast<RPC_MGR_EPV*>(const_cast<void*>(epv_));
    }
    const platform::rpc::ClientIdentity& Identity() const override { return identity_; }
    RPC_BINDING_HANDLE Binding() override { return nullptr; }
    RPC_STATUS Callback(unsigned, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
        return RPC_S_CALL_FAILED;
    }
    // An all-zero UUID is a null handle and yields nullptr. Any other UUID is accepted, but only
    // with the attributes value 7; another value raises a context mismatch before a pointer is
    // given out.
    void* LookupContext(const NDR_CONTEXT_WIRE& wire) override {
        if (wire.Uuid == GUID{})
            return nullptr;
        if (wire.Attributes != 7)
            RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH);
        return &g_context;
    }
    NDR_CONTEXT_WIRE UpdateContext(const NDR_CONTEXT_WIRE& wire, void*, NDR_RUNDOWN) override { return wire; }

private:
    unsigned op_;
    const void* epv_;
    std::optional<GUID> object_;
    platform::rpc::ClientIdentity identity_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    struct {
        RPC_IF_HANDLE spec;
        const void* epv;
    } interfaces[] = {{EngineBaseRpc_v1_8_s_ifspec, &kBase},
                      {EngineScanRpc_v1_0_s_ifspec, &kScan},
                      {EngineSpamRpc_v1_2_s_ifspec, &kSpam}};
    // The high four bits pick the interface and the low four the procedure. With 0x52, 5 % 3 = 2
    // selects the spam interface and 2 % RoutineCount the procedure.
    auto& i = interfaces[(data[0] >> 4) % 3];
    const auto* spec = static_cast<const RPC_INTERFACE_SPEC*>(i.spec);
    unsigned op = (data[0] & 0x0F) % spec->RoutineCount;
    // A procedure number may have no stub; such input is dropped.
    if (!spec->Routines[op])
        return 0;
    FuzzCall call(op, i.epv);
    // The selector byte is not part of the request, so a one-byte input decodes an empty body.
    platform::rpc::NdrDecoder in(data + 1, size - 1);
    platform::rpc::NdrEncoder out;
    // An RpcException is the normal answer to a malformed request. Another exception type escapes
    // and ends the fuzzing run as a finding.
    try {
        spec->Routines[op](call, in, out);
    } catch (const platform::rpc::RpcException&) {
    }
    return 0;
}
