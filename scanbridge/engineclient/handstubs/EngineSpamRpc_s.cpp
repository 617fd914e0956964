// Server stubs of EngineSpamRpc 1.2.
#include "EngineSpamRpc.h"

#include "SpamWire.h"

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;
using platform::rpc::ServerCall;
using namespace kyrix::stubs;

namespace {

using Epv = EngineSpamRpc_v1_2_epv_t;

// Keeps a null string apart from an empty one, since the manager should see the same null that the
// client passed.
template <class Ch> struct OptString {
    typename spam_wire<Ch>::string text;
    bool present = false;
    // The pointer leads into text, so it is valid only while this object stays alive and in place.
    Ch* get() { return present ? text.data() : nullptr; }
};

// Reads the pointer marker first; a string follows only when it is set.
template <class Ch> OptString<Ch> GetFullString(NdrDecoder& d) {
    OptString<Ch> s;
    s.present = d.GetPointer();
    if (s.present)
        s.text = spam_wire<Ch>::get_string(d);
    return s;
}

// Bounds a count sent by the client: 0 to 64 * 1024 * 1024 = 67108864 is accepted, and anything
// else raises.
LONG GetCapacity(NdrDecoder& d) {
    LONG c = d.GetI32();
    if (c < 0 || c > kMaxSpamCount)
        RpcRaiseException(RPC_X_INVALID_BOUND);
    return c;
}

// A reply buffer travels in full in the request, so its size is backed by bytes that
// arrived; nothing is allocated for a capacity without a buffer.
template <class Ch> bool GetReply(NdrDecoder& d, LONG capacity, std::basic_string<Ch>* reply) {
    if (!d.GetPointer())
        return false;
    auto text = spam_wire<Ch>::get_chars(d);
    // The manager is told the capacity and may write that many characters, so the buffer must hold
    // exactly that many.
    if (text.size() != size_t(capacity))
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    reply->assign(text.begin(), text.end());
    // Adds a zero behind the announced capacity: for a capacity of 4, five characters are stored,
    // but PutOut sends only four back.
    reply->push_back(Ch(0));
    return true;
}

// Everything one check carries, decoded; the message part differs per procedure.
template <class Ch> struct Args {
    LONG options = 0, tzMax = 0, tzMin = 0, tzScore = 0;
    OptString<Ch> list, text2, text3;
    typename spam_wire<Ch>::string message; // path or text
    LONG score = 0, number2 = 0, capacity1 = 0, capacity2 = 0;
    // Remember which pointers were set in the request. PutOut must mark the same ones in the
    // answer, because the client raises on a difference.
    bool hasScore = false, hasNumber2 = false, hasValue = false, hasReply1 = false, hasReply2 = false;
    std::basic_string<Ch> reply1, reply2;
    LONGLONG value = 0;
};

// The order of the statements is the wire order, the mirror of the client's PutHead.
template <class Ch> void GetHead(NdrDecoder& d, Args<Ch>& a) {
    a.options = d.GetI32();
    a.list = GetFullString<Ch>(d);
    a.text2 = GetFullString<Ch>(d);
    a.tzMax = d.GetI32();
    a.tzMin = d.GetI32();
    a.tzScore = d.GetI32();
}

// Mirrors the request part of the client's Finish. Each capacity comes before its buffer and is
// kept even when the buffer is null, as the manager receives it either way.
template <class Ch> void GetTail(NdrDecoder& d, Args<Ch>& a) {
    a.text3 = GetFullString<Ch>(d);
    // The assignment inside the condition is intended: it stores the flag and tests it in one
    // step.
    if ((a.hasScore = d.GetPointer()))
        a.score = d.GetI32();
    a.capacity1 = GetCapacity(d);
    a.hasReply1 = GetReply(d, a.capacity1, &a.reply1);
    if ((a.hasNumber2 = d.GetPointer()))
        a.number2 = d.GetI32();
    a.capacity2 = GetCapacity(d);
    a.hasReply2 = GetReply(d, a.capacity2, &a.reply2);
    if ((a.hasValue = d.GetPointer())) {
        d.Align(8);
        a.value = d.GetI64();
    }
}

// Writes back only the in/out arguments and then the result, in the order in which the client's
// Finish decodes them. Input strings and capacities are not returned.
template <class Ch> void PutOut(NdrEncoder& e, Args<Ch>& a, LONG result) {
    put_full_long(e, a.hasScore ? &a.score : nullptr);
    put_buffer(e, a.hasReply1 ? a.reply1.data() : nullptr, a.capacity1);
    put_full_long(e, a.hasNumber2 ? &a.number2 : nullptr);
    put_buffer(e, a.hasReply2 ? a.reply2.data() : nullptr, a.capacity2);
    put_full_hyper(e, a.hasValue ? &a.value : nullptr);
    e.PutI32(result);
}

// Decodes the whole request before calling the manager, so a malformed one raises without reaching
// it. Every string and buffer pointer passed on leads into the local Args and ends with this
// function.
template <class Ch, class Fn> void ServeFile(ServerCall& call, NdrDecoder& in, NdrEncoder& out, Fn fn) {
    Args<Ch> a;
    GetHead(in, a);
    a.message = spam_wire<Ch>::get_string(in);
    GetTail(in, a);
    LONG result = fn(call.Binding(), a.options, a.list.get(), a.text2.get(), a.tzMax, a.tzMin, a.tzScore,
                     a.message.data(), a.text3.get(), a.hasScore ? &a.score : nullptr, a.capacity1,
                     a.hasReply1 ? a.reply1.data() : nullptr, a.hasNumber2 ? &a.number2 : nullptr,
                     a.capacity2, a.hasReply2 ? a.reply2.data() : nullptr, a.hasValue ? &a.value : nullptr);
    PutOut(out, a, result);
}

// As ServeFile, but the message is counted text instead of a terminated path.
template <class Ch, class Fn> void ServeText(ServerCall& call, NdrDecoder& in, NdrEncoder& out, Fn fn) {
    Args<Ch> a;
    GetHead(in, a);
    // The message length has the same limit as a reply capacity, so the same check serves.
    LONG length = GetCapacity(in);
    a.message = spam_wire<Ch>::get_chars(in);
    // The manager is told length, so it must equal the number of characters that really arrived.
    if (a.message.size() != size_t(length))
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    GetTail(in, a);
    LONG result = fn(call.Binding(), a.options, a.list.get(), a.text2.get(), a.tzMax, a.tzMin, a.tzScore,
                     length, a.message.data(), a.text3.get(), a.hasScore ? &a.score : nullptr, a.capacity1,
                     a.hasReply1 ? a.reply1.data() : nullptr, a.hasNumber2 ? &a.number2 : nullptr,
                     a.capacity2, a.hasReply2 ? a.reply2.data() : nullptr, a.hasValue ? &a.value : nullptr);
    PutOut(out, a, result);
}

// The character type chosen here must fit both the manager function and the client stub with the
// same number.
void SFileW(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    ServeFile<WCHAR>(call, in, out, manager<Epv>(call).SpamCheckFileW);
}
void STextW(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    ServeText<WCHAR>(call, in, out, manager<Epv>(call).SpamCheckTextW);
}
void STextA(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    ServeText<CHAR>(call, in, out, manager<Epv>(call).SpamCheckTextA);
}
void SFileA(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    ServeFile<CHAR>(call, in, out, manager<Epv>(call).SpamCheckFileA);
}

// Ordered by procedure number, not by kind: SFileA sits in slot 3, after both text routines.
const platform::rpc::RpcRoutine kRoutines[EngineSpamRpc_procedure_count] = {SFileW, STextW, STextA, SFileA};

// Same UUID and version as the client's kClientSpec; the two must change together.
const RPC_INTERFACE_SPEC kServerSpec = {
    {{0x0B46FEC7, 0xF001, 0x47E1, {0xB3, 0x52, 0xD7, 0x32, 0xD7, 0x36, 0x3B, 0x7D}}, {1, 2}},
    sizeof kRoutines / sizeof kRoutines[0],
    kRoutines,
    0,
    nullptr};

} // namespace

RPC_IF_HANDLE EngineSpamRpc_v1_2_s_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kServerSpec);
