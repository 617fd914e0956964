/*
 * Gives a small RPC interface both of its ends, so tests can drive the runtime through real calls.
 * A client wrapper encodes its arguments and passes an opnum to Call; the server routine at that
 * index in kRoutines decodes them and encodes the answer, which Call hands to the wrapper's
 * decoder. Encoder and decoder must therefore agree on the order of values. Server routines report
 * progress through globals under g_mutex, and tests in the same process wait on these or open the
 * gate.
 */
#include "platform/rpc/tests/TestInterface.h"

#include "platform/rpc/Ndr.h"

#include <condition_variable>
#include <mutex>

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;
using platform::rpc::RpcException;
using platform::rpc::ServerCall;

namespace rpctest {

namespace {

std::mutex g_mutex;
// Shared by waits with different conditions, so changes use notify_all; waking a single thread
// might pick one whose condition still fails.
std::condition_variable g_changed;
// Nothing here closes the gate again, so tests that need parked calls must come before OpenGate in
// a process.
bool g_gateOpen = false;
// Counts calls parked right now and falls as they leave, while g_rundowns and g_gone only grow.
int g_entered = 0;
int g_rundowns = 0;
bool g_denyAll = false;
int g_gone = 0;
std::wstring g_lastName;

struct Ctx {
    uint32_t value;
};

// Frees the context before counting it, so a test woken by WaitRundowns knows the memory is
// already released.
void RundownCtx(void* context) {
    delete static_cast<Ctx*>(context);
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_rundowns;
    g_changed.notify_all();
}

void SEcho(ServerCall&, NdrDecoder& in, NdrEncoder& out) {
    out.PutWideString(in.GetWideString());
}

void SRaise(ServerCall&, NdrDecoder& in, NdrEncoder&) {
    RpcRaiseException(RPC_STATUS(in.GetU32()));
}

// The count rises under the lock that the wait gives up, so once WaitEntered sees this call, it is
// parked or the gate is open.
void SWait(ServerCall&, NdrDecoder&, NdrEncoder& out) {
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_entered;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_gateOpen; });
    --g_entered;
    out.PutU32(1);
}

void SBigIn(ServerCall&, NdrDecoder& in, NdrEncoder& out) {
    std::vector<uint8_t> data = in.GetByteArray();
    out.PutU32(uint32_t(data.size()));
    out.PutU32(Checksum(data));
}

void SBigOut(ServerCall&, NdrDecoder& in, NdrEncoder& out) {
    uint32_t n = in.GetU32();
    // Checked before allocating; exactly 16,777,216 bytes is still accepted.
    if (n > 16u * 1024 * 1024)
        RpcRaiseException(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> data = Pattern(n);
    out.PutByteArray(data.data(), n);
}

// Sums the client's answers to 0 up to n - 1. With CDouble and n = 4 they are 0, 2, 4 and 6,
// giving 12; n = 0 gives 0. The first failed callback ends the call with its status.
void SCallBack(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    uint32_t n = in.GetU32();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        NdrEncoder args;
        args.PutU32(i);
        std::vector<uint8_t> answer;
        RPC_STATUS s = call.Callback(0, args.Bytes(), &answer);
        if (s != RPC_S_OK)
            RpcRaiseException(s);
        NdrDecoder d(answer);
        sum += d.GetU32();
    }
    out.PutU32(sum);
}

// There is no earlier handle to update, hence the empty wire value. RundownCtx goes along with the
// object as the way to free it if the client never closes it.
void SOpenCtx(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    auto* ctx = new Ctx{in.GetU32()};
    out.PutContextHandle(call.UpdateContext(NDR_CONTEXT_WIRE{}, ctx, RundownCtx));
}

void SReadCtx(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    auto* ctx = static_cast<Ctx*>(call.LookupContext(in.GetContextHandle()));
    if (!ctx)
        RpcRaiseException(RPC_X_SS_IN_NULL_CONTEXT);
    out.PutU32(ctx->value);
}

// Frees the object itself, then stores null under the same wire handle. The handle is read from
// the stream once because both steps need it.
void SCloseCtx(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    NDR_CONTEXT_WIRE wire = in.GetContextHandle();
    delete static_cast<Ctx*>(call.LookupContext(wire));
    out.PutContextHandle(call.UpdateContext(wire, nullptr, nullptr));
}

// Cross-checks two sources of the caller's name: the binding's authentication data and the
// impersonated identity. The name is copied before reverting, and afterwards no identity may
// remain on the thread.
void SWhoAmI(ServerCall& call, NdrDecoder&, NdrEncoder& out) {
    RPC_AUTHZ_HANDLE privs = nullptr;
    ULONG level = 0;
    if (RpcBindingInqAuthClientW(call.Binding(), &privs, nullptr, &level, nullptr, nullptr) != RPC_S_OK)
        RpcRaiseException(RPC_S_NO_CALL_ACTIVE);
    if (RpcImpersonateClient(nullptr) != RPC_S_OK)
        RpcRaiseException(ERROR_ACCESS_DENIED);
    const platform::rpc::ClientIdentity* who = platform::rpc::CurrentClientIdentity();
    std::wstring name = who ? who->name : L"?";
    RpcRevertToSelf();
    if (platform::rpc::CurrentClientIdentity() || name != static_cast<const wchar_t*>(privs))
        RpcRaiseException(RPC_S_INTERNAL_ERROR);
    out.PutWideString(name);
}

// Waits for a client that goes away (or the gate), as a parked call does.
void SParkUntilGone(ServerCall&, NdrDecoder&, NdrEncoder& out) {
    std::unique_lock<std::mutex> lock(g_mutex);
    while (!g_gateOpen) {
        if (RpcServerTestCancel(nullptr) == RPC_S_OK) {
            ++g_gone;
            g_changed.notify_all();
            RpcRaiseException(RPC_S_CALL_CANCELLED);
        }
        // A client's departure does not signal g_changed, so the loop wakes every 20 ms to test
        // for it. OpenGate still ends the wait at once.
        g_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    out.PutU32(1);
}

void SOpnum(ServerCall&, NdrDecoder&, NdrEncoder& out) {
    RPC_CALL_ATTRIBUTES_V2_W attributes{};
    // The version tells the runtime which attribute layout it is filling, so it must be set before
    // the query.
    attributes.Version = RPC_CALL_ATTRIBUTES_VERSION;
    if (RpcServerInqCallAttributesW(nullptr, &attributes) != RPC_S_OK)
        RpcRaiseException(RPC_S_INTERNAL_ERROR);
    out.PutU32(attributes.OpNum);
    out.PutU32(attributes.IsClientLocal);
}

void CDouble(ServerCall&, NdrDecoder& in, NdrEncoder& out) {
    out.PutU32(in.GetU32() * 2);
}

// The order must match enum Op, whose values are the indexes: kBigOut is 4, and SBigOut is entry
// 4.
const platform::rpc::RpcRoutine kRoutines[] = {SEcho,     SRaise,    SWait,          SBigIn,
                                               SBigOut,   SCallBack, SOpenCtx,       SReadCtx,
                                               SCloseCtx, SWhoAmI,   SParkUntilGone, SOpnum};
const platform::rpc::RpcRoutine kCallbacks[] = {CDouble};

// Decodes an answer; a short or malformed one becomes 1783.
template <class F>
RPC_STATUS Call(RPC_BINDING_HANDLE h, const RPC_INTERFACE_SPEC* spec, unsigned op, NdrEncoder& in, F decode) {
    std::vector<uint8_t> out;
    RPC_STATUS s = platform::rpc::ClientCall(h, spec, op, in.Bytes(), &out);
    if (s != RPC_S_OK)
        return s;
    // Reached only on success, so a failed call leaves the caller's outputs alone. A short answer
    // can still leave them half set: BigIn stores the size before it reads the sum.
    try {
        NdrDecoder d(out);
        decode(d);
    } catch (const RpcException& e) {
        return e.Status();
    }
    return RPC_S_OK;
}

} // namespace

// The routine count follows the array, but the 1 for kCallbacks is written by hand and must change
// with it.
const RPC_INTERFACE_SPEC kTestSpec = {
    {{0x3C7B1E20, 0x5D4A, 0x4F61, {0x9A, 0x0E, 0x51, 0x22, 0x7B, 0x40, 0x19, 0xC3}}, {1, 0}},
    sizeof kRoutines / sizeof kRoutines[0],
    kRoutines,
    1,
    kCallbacks};

const RPC_INTERFACE_SPEC kUnknownSpec = {
    {{0x3C7B1E21, 0x5D4A, 0x4F61, {0x9A, 0x0E, 0x51, 0x22, 0x7B, 0x40, 0x19, 0xC3}}, {1, 0}},
    sizeof kRoutines / sizeof kRoutines[0],
    kRoutines,
    1,
    kCallbacks};

// 32-bit FNV-1a, relying on unsigned wraparound. Byte order matters, and empty data gives the
// starting value.
uint32_t Checksum(const std::vector<uint8_t>& data) {
    uint32_t sum = 2166136261u;
    for (uint8_t b : data)
        sum = (sum ^ b) * 16777619u;
    return sum;
}

// Adding i >> 8 makes neighbouring 256-byte blocks differ, so a swapped block shows up: byte 0 is
// 0, but byte 256 is 1792 + 1, cut to 1. The pattern repeats after 65,536 bytes.
std::vector<uint8_t> Pattern(uint32_t n) {
    std::vector<uint8_t> data(n);
    for (uint32_t i = 0; i < n; ++i)
        data[i] = uint8_t(i * 7 + (i >> 8));
    return data;
}

RPC_STATUS Echo(RPC_BINDING_HANDLE h, const std::wstring& in, std::wstring* out) {
    NdrEncoder e;
    e.PutWideString(in);
    return Call(h, &kTestSpec, kEcho, e, [&](NdrDecoder& d) { *out = d.GetWideString(); });
}

RPC_STATUS Raise(RPC_BINDING_HANDLE h, uint32_t code) {
    NdrEncoder e;
    e.PutU32(code);
    return Call(h, &kTestSpec, kRaise, e, [](NdrDecoder&) {});
}

RPC_STATUS Wait(RPC_BINDING_HANDLE h) {
    NdrEncoder e;
    return Call(h, &kTestSpec, kWait, e, [](NdrDecoder& d) { d.GetU32(); });
}

RPC_STATUS BigIn(RPC_BINDING_HANDLE h, const std::vector<uint8_t>& data, uint32_t* size, uint32_t* sum) {
    NdrEncoder e;
    e.PutByteArray(data.data(), uint32_t(data.size()));
    return Call(h, &kTestSpec, kBigIn, e, [&](NdrDecoder& d) {
        *size = d.GetU32();
        *sum = d.GetU32();
    });
}

RPC_STATUS BigOut(RPC_BINDING_HANDLE h, uint32_t n, std::vector<uint8_t>* out) {
    NdrEncoder e;
    e.PutU32(n);
    return Call(h, &kTestSpec, kBigOut, e, [&](NdrDecoder& d) { *out = d.GetByteArray(); });
}

RPC_STATUS CallBack(RPC_BINDING_HANDLE h, uint32_t n, uint32_t* sum) {
    NdrEncoder e;
    e.PutU32(n);
    return Call(h, &kTestSpec, kCallBack, e, [&](NdrDecoder& d) { *sum = d.GetU32(); });
}

RPC_STATUS OpenCtx(RPC_BINDING_HANDLE h, uint32_t value, NDR_CCONTEXT* ctx) {
    NdrEncoder e;
    e.PutU32(value);
    return Call(h, &kTestSpec, kOpenCtx, e, [&](NdrDecoder& d) { d.GetClientContext(ctx, h); });
}

// Takes no binding because the context carries the one OpenCtx stored with it. Without one, the
// error is returned locally and no call is made.
RPC_STATUS ReadCtx(NDR_CCONTEXT ctx, uint32_t* value) {
    RPC_BINDING_HANDLE h = platform::rpc::ContextBinding(ctx);
    if (!h)
        return RPC_X_SS_IN_NULL_CONTEXT;
    NdrEncoder e;
    e.PutClientContext(ctx);
    return Call(h, &kTestSpec, kReadCtx, e, [&](NdrDecoder& d) { *value = d.GetU32(); });
}

// Takes a pointer because the handle the server sends back is decoded into the same variable.
RPC_STATUS CloseCtx(NDR_CCONTEXT* ctx) {
    RPC_BINDING_HANDLE h = platform::rpc::ContextBinding(*ctx);
    if (!h)
        return RPC_X_SS_IN_NULL_CONTEXT;
    NdrEncoder e;
    e.PutClientContext(*ctx);
    return Call(h, &kTestSpec, kCloseCtx, e, [&](NdrDecoder& d) { d.GetClientContext(ctx, h); });
}

RPC_STATUS WhoAmI(RPC_BINDING_HANDLE h, std::wstring* name) {
    NdrEncoder e;
    return Call(h, &kTestSpec, kWhoAmI, e, [&](NdrDecoder& d) { *name = d.GetWideString(); });
}

void OpenGate() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_gateOpen = true;
    g_changed.notify_all();
}

bool WaitEntered(int calls, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, bound, [&] { return g_entered >= calls; });
}

// The count is a total for the process, not for one test: if Rundowns() was 2 beforehand, wait for
// 3. Returns false when the bound passes first.
bool WaitRundowns(int count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, bound, [&] { return g_rundowns >= count; });
}

int Rundowns() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_rundowns;
}

bool WaitGone(int count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, bound, [&] { return g_gone >= count; });
}

int Gone() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_gone;
}

RPC_STATUS ParkUntilGone(RPC_BINDING_HANDLE h) {
    NdrEncoder e;
    return Call(h, &kTestSpec, kParkUntilGone, e, [](NdrDecoder& d) { d.GetU32(); });
}

RPC_STATUS Opnum(RPC_BINDING_HANDLE h, uint32_t* opnum, uint32_t* locality) {
    NdrEncoder e;
    return Call(h, &kTestSpec, kOpnum, e, [&](NdrDecoder& d) {
        *opnum = d.GetU32();
        *locality = d.GetU32();
    });
}

void SetDenyAll(bool deny) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_denyAll = deny;
}

// Records the name before deciding, so LastCallbackName also shows callers refused by SetDenyAll.
// A caller without authentication data is refused earlier and leaves the old name in place.
RPC_STATUS SecurityCallback(RPC_IF_HANDLE, void* context) {
    RPC_AUTHZ_HANDLE privs = nullptr;
    if (RpcBindingInqAuthClientW(context, &privs, nullptr, nullptr, nullptr, nullptr) != RPC_S_OK)
        return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lastName = static_cast<const wchar_t*>(privs);
    return g_denyAll ? ERROR_ACCESS_DENIED : RPC_S_OK;
}

std::wstring LastCallbackName() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lastName;
}

} // namespace rpctest
