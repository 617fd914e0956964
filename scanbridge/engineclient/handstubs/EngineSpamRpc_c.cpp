// Client stubs of EngineSpamRpc 1.2.
#include "EngineSpamRpc.h"

#include "SpamWire.h"

using platform::rpc::NdrDecoder;
using platform::rpc::NdrEncoder;
using namespace kyrix::stubs;

namespace {

// UUID and version 1.2 must match the server's kServerSpec. The client has no routines to
// dispatch, hence the 0 and the null.
const RPC_INTERFACE_SPEC kClientSpec = {
    {{0x0B46FEC7, 0xF001, 0x47E1, {0xB3, 0x52, 0xD7, 0x32, 0xD7, 0x36, 0x3B, 0x7D}}, {1, 2}},
    0,
    nullptr,
    0,
    nullptr};

// The arguments after the message, shared by the four procedures.
template <class Ch> struct Tail {
    // The public functions fill this structure by position from a braced list. Several fields
    // share a type, so swapping score with number2, or reply1 with reply2, would still compile and
    // mix up the answers.
    Ch* text3;
    LONG* score;
    // Counts the characters of reply1, not its bytes.
    LONG capacity1;
    Ch* reply1;
    LONG* number2;
    LONG capacity2;
    Ch* reply2;
    LONGLONG* value;
};

// Writes what comes before the message. The server's GetHead reads in exactly this order. A null
// list or text2 goes out as a null pointer marker with no string behind it.
template <class Ch>
void PutHead(NdrEncoder& e, LONG options, Ch* list, Ch* text2, LONG tzMax, LONG tzMin, LONG tzScore) {
    e.PutI32(options);
    put_full_string(e, list);
    put_full_string(e, text2);
    e.PutI32(tzMax);
    e.PutI32(tzMin);
    e.PutI32(tzScore);
}

// Writes the rest of the request after the message, makes the call and decodes the answer. The
// answer holds only score, reply1, number2, reply2, value and the result, in that order.
template <class Ch> LONG Finish(handle_t binding, unsigned opnum, NdrEncoder& e, const Tail<Ch>& t) {
    // Applies to null buffers as well, because the decoder below sizes its copies from both
    // capacities, and a negative one would turn into a huge size_t.
    if (t.capacity1 < 0 || t.capacity2 < 0)
        RpcRaiseException(RPC_X_INVALID_BOUND);
    put_full_string(e, t.text3);
    put_full_long(e, t.score);
    e.PutI32(t.capacity1);
    // The capacity travels twice, as the long above and as the count of this array. All of the
    // caller's buffer is sent, including whatever lies behind a terminator.
    put_buffer(e, t.reply1, t.capacity1);
    put_full_long(e, t.number2);
    e.PutI32(t.capacity2);
    put_buffer(e, t.reply2, t.capacity2);
    put_full_hyper(e, t.value);
    LONG result = 0;
    invoke(binding, EngineSpamRpc_v1_2_c_ifspec, opnum, e, [&](NdrDecoder& d) {
        // Decode into copies first so a malformed answer changes nothing of the caller's.
        LONG score = 0, number2 = 0;
        LONGLONG value = 0;
        std::basic_string<Ch> reply1(size_t(t.capacity1), Ch(0)), reply2(size_t(t.capacity2), Ch(0));
        // The answer must mark as null exactly the pointers that were null in the request.
        // Otherwise the fields after it would be read from the wrong place, or there would be
        // nowhere to store the value.
        if (d.GetPointer() != (t.score != nullptr))
            RpcRaiseException(RPC_X_BAD_STUB_DATA);
        if (t.score)
            score = d.GetI32();
        // get_buffer itself raises if the count differs from the capacity; this test covers only
        // whether the buffer is there at all.
        if (get_buffer(d, reply1.data(), t.capacity1) != (t.reply1 != nullptr))
            RpcRaiseException(RPC_X_BAD_STUB_DATA);
        if (d.GetPointer() != (t.number2 != nullptr))
            RpcRaiseException(RPC_X_BAD_STUB_DATA);
        if (t.number2)
            number2 = d.GetI32();
        if (get_buffer(d, reply2.data(), t.capacity2) != (t.reply2 != nullptr))
            RpcRaiseException(RPC_X_BAD_STUB_DATA);
        if (d.GetPointer() != (t.value != nullptr))
            RpcRaiseException(RPC_X_BAD_STUB_DATA);
        if (t.value) {
            // put_full_hyper pads to 8 after the pointer marker, so the reader has to skip the
            // same padding.
            d.Align(8);
            value = d.GetI64();
        }
        // The last read that can fail. From here on only plain copies into the caller's memory
        // follow, so either all of the outputs are updated or none.
        result = d.GetI32();
        if (t.score)
            *t.score = score;
        // Copies the full capacity, not just up to a terminator, so the caller's buffer matches
        // the server's to its end.
        if (t.reply1)
            std::copy(reply1.begin(), reply1.end(), t.reply1);
        if (t.number2)
            *t.number2 = number2;
        if (t.reply2)
            std::copy(reply2.begin(), reply2.end(), t.reply2);
        if (t.value)
            *t.value = value;
    });
    return result;
}

// Sends the path as a plain string with no pointer marker, which is why null is refused. The
// procedure number and Ch must belong together, as the server decodes by the number alone.
template <class Ch>
LONG CheckFile(handle_t binding, unsigned opnum, LONG options, Ch* list, Ch* text2, LONG tzMax, LONG tzMin,
               LONG tzScore, Ch* path, const Tail<Ch>& t) {
    if (!path)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    PutHead(e, options, list, text2, tzMax, tzMin, tzScore);
    spam_wire<Ch>::put_string(e, path);
    return Finish(binding, opnum, e, t);
}

// The length goes out as a long and again as the count of the characters: for "hello" both are 5.
// ServeText raises if they differ.
template <class Ch>
LONG CheckText(handle_t binding, unsigned opnum, LONG options, Ch* list, Ch* text2, LONG tzMax, LONG tzMin,
               LONG tzScore, LONG length, Ch* text, const Tail<Ch>& t) {
    if (length < 0 || (!text && length != 0))
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    NdrEncoder e;
    PutHead(e, options, list, text2, tzMax, tzMin, tzScore);
    e.PutI32(length);
    // Gives put_chars a valid pointer when text is null. The check above guarantees that the
    // length is then 0, so nothing is read from it.
    static const Ch kEmpty[1] = {0};
    spam_wire<Ch>::put_chars(e, text ? text : kEmpty, uint32_t(length));
    return Finish(binding, opnum, e, t);
}

} // namespace

// The handle type is not const, so constness is cast away here; invoke casts it back to a pointer
// to const.
RPC_IF_HANDLE EngineSpamRpc_v1_2_c_ifspec = const_cast<RPC_INTERFACE_SPEC*>(&kClientSpec);

// The braced list must follow the field order of Tail.
LONG SpamCheckFileW(handle_t binding, LONG options, WCHAR* list, WCHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, WCHAR* path, WCHAR* text3, LONG* score,
                    LONG capacity1, WCHAR* reply1, LONG* number2, LONG capacity2, WCHAR* reply2,
                    LONGLONG* value) {
    return CheckFile<WCHAR>(binding, SpamCheckFileW_opnum, options, list, text2, max_time_zone, min_time_zone,
                            score_time_zone, path,
                            {text3, score, capacity1, reply1, number2, capacity2, reply2, value});
}

LONG SpamCheckTextW(handle_t binding, LONG options, WCHAR* list, WCHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, LONG text_length, WCHAR* text, WCHAR* text3,
                    LONG* score, LONG capacity1, WCHAR* reply1, LONG* number2, LONG capacity2, WCHAR* reply2,
                    LONGLONG* value) {
    return CheckText<WCHAR>(binding, SpamCheckTextW_opnum, options, list, text2, max_time_zone, min_time_zone,
                            score_time_zone, text_length, text,
                            {text3, score, capacity1, reply1, number2, capacity2, reply2, value});
}

// The narrow form differs only in Ch and the procedure number; spam_wire<CHAR> then sends the text
// as a byte array.
LONG SpamCheckTextA(handle_t binding, LONG options, CHAR* list, CHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, LONG text_length, CHAR* text, CHAR* text3,
                    LONG* score, LONG capacity1, CHAR* reply1, LONG* number2, LONG capacity2, CHAR* reply2,
                    LONGLONG* value) {
    return CheckText<CHAR>(binding, SpamCheckTextA_opnum, options, list, text2, max_time_zone, min_time_zone,
                           score_time_zone, text_length, text,
                           {text3, score, capacity1, reply1, number2, capacity2, reply2, value});
}

LONG SpamCheckFileA(handle_t binding, LONG options, CHAR* list, CHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, CHAR* path, CHAR* text3, LONG* score,
                    LONG capacity1, CHAR* reply1, LONG* number2, LONG capacity2, CHAR* reply2,
                    LONGLONG* value) {
    return CheckFile<CHAR>(binding, SpamCheckFileA_opnum, options, list, text2, max_time_zone, min_time_zone,
                           score_time_zone, path,
                           {text3, score, capacity1, reply1, number2, capacity2, reply2, value});
}
