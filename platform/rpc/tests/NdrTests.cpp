// Stub encoding, PDU framing and string bindings, without a server.
#include "platform/rpc/Ndr.h"
#include "platform/rpc/Pdu.h"
#include "platform/rpc/Rpc.h"

#include <random>
#include <algorithm>
#include <gtest/gtest.h>

#include <functional>

using namespace platform::rpc;

namespace {

// Turns a raised RpcException into its status so that a table of decode calls can be compared by
// value. A decode that returns normally gives RPC_S_OK, so a case that wrongly accepts its input
// shows up as a mismatch. Exceptions of other types pass through and fail the calling test.
RPC_STATUS DecodeStatus(const std::vector<uint8_t>& bytes, const std::function<void(NdrDecoder&)>& decode) {
    try {
        NdrDecoder d(bytes);
        decode(d);
    } catch (const RpcException& e) {
        return e.Status();
    }
    return RPC_S_OK;
}

} // namespace

// Mixes sizes on purpose so that padding appears before the wider values. The offsets are 0 for
// the first byte, 2 for the u16, 4 for the next byte, 8 for the u32, 12 for the third byte, 16 for
// the u64 and 24 for the double, 32 bytes in all.
TEST(Ndr, ScalarsAlignToTheirSizeFromTheStartOfTheStub) {
    NdrEncoder e;
    e.PutU8(0xAA);
    e.PutU16(0x1122);
    e.PutU8(0xBB);
    e.PutU32(0x33445566);
    e.PutU8(0xCC);
    e.PutU64(0x0102030405060708ull);
    e.PutDouble(2.5);
    // Padding bytes are zero and values are little-endian. The double 2.5 is 0x4004000000000000,
    // so it ends in 0x04, 0x40. Comparing the bytes catches an encoder and decoder that agree with
    // each other but not with the wire format.
    const std::vector<uint8_t> expected = {0xAA, 0,    0x22, 0x11, 0xBB, 0,    0,    0,    0x66, 0x55, 0x44,
                                           0x33, 0xCC, 0,    0,    0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                                           0x02, 0x01, 0,    0,    0,    0,    0,    0,    0x04, 0x40};
    EXPECT_EQ(e.Bytes(), expected);
    // The getters must run in the order of the puts, because each one skips padding from its own
    // position. AtEnd then shows that encoder and decoder counted the same padding.
    NdrDecoder d(e.Bytes());
    EXPECT_EQ(d.GetU8(), 0xAA);
    EXPECT_EQ(d.GetU16(), 0x1122);
    EXPECT_EQ(d.GetU8(), 0xBB);
    EXPECT_EQ(d.GetU32(), 0x33445566u);
    EXPECT_EQ(d.GetU8(), 0xCC);
    EXPECT_EQ(d.GetU64(), 0x0102030405060708ull);
    EXPECT_EQ(d.GetDouble(), 2.5);
    EXPECT_TRUE(d.AtEnd());
}

// The counts are UTF-16 units, not wchar_t. U+1F600 is one wchar_t on Linux but two units on the
// wire: 0x1F600 - 0x10000 = 0xF600, giving 0xD800 + 0x3D and 0xDC00 + 0x200. With 'A' and the
// terminator that makes 4.
TEST(Ndr, WideStringsTravelAsConformantVaryingUtf16WithTerminator) {
    NdrEncoder e;
    e.PutWideString(L"A\U0001F600");
    // max 4, offset 0, actual 4: 'A', surrogate pair, terminator
    const std::vector<uint8_t> expected = {4, 0, 0,   0, 0,    0,    0,    0,    4, 0,
                                           0, 0, 'A', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
    EXPECT_EQ(e.Bytes(), expected);
    NdrDecoder d(e.Bytes());
    EXPECT_EQ(d.GetWideString(), L"A\U0001F600");
}

// Puts everything into one stub, so each value starts wherever the previous one ended and its
// alignment is tested as well. A decoder that reads too much or too little of one value spoils
// those after it.
TEST(Ndr, RoundTripsOfCompositeValues) {
    NdrEncoder e;
    e.PutUniqueWideString(nullptr);
    e.PutUniqueWideString(L"");
    e.PutAnsiString("text");
    e.PutWideChars(L"no terminator");
    std::vector<uint8_t> blob = {1, 2, 3};
    e.PutByteArray(blob.data(), 3);
    NDR_CONTEXT_WIRE wire{0, {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}};
    e.PutContextHandle(wire);
    std::vector<uint8_t> reference = {9, 8, 7, 6, 5};
    e.PutInterfaceBlob(&reference);
    e.PutInterfaceBlob(nullptr);
    e.PutI64(-5);
    e.PutGuid(wire.Uuid);

    NdrDecoder d(e.Bytes());
    // A null unique string and an empty one both yield no text, so the flag is what tells them
    // apart: true for the first, false for the second.
    bool isNull = false;
    d.GetUniqueWideString(&isNull);
    EXPECT_TRUE(isNull);
    EXPECT_EQ(d.GetUniqueWideString(&isNull), L"");
    EXPECT_FALSE(isNull);
    EXPECT_EQ(d.GetAnsiString(), "text");
    EXPECT_EQ(d.GetWideChars(), L"no terminator");
    EXPECT_EQ(d.GetByteArray(), blob);
    NDR_CONTEXT_WIRE back = d.GetContextHandle();
    EXPECT_EQ(back.Uuid, wire.Uuid);
    // The return value says whether the pointer was present. The encoder got one real blob and one
    // null pointer, so the two calls must differ in their result.
    std::vector<uint8_t> ref;
    EXPECT_TRUE(d.GetInterfaceBlob(&ref));
    EXPECT_EQ(ref, reference);
    EXPECT_FALSE(d.GetInterfaceBlob(&ref));
    EXPECT_EQ(d.GetI64(), -5);
    EXPECT_EQ(d.GetGuid(), wire.Uuid);
    EXPECT_TRUE(d.AtEnd());
}

// Each case is malformed in its own way and must end in the same status. The builders are called
// one at a time in the loop, and the decode function names the getter that has to notice the
// fault.
TEST(Ndr, HostileStubDataRaisesBadStubData) {
    // Appends x least significant byte first, so 0x20000 becomes 00 00 02 00. The cases use it to
    // write counts and pointer values that the encoder would not produce.
    auto u32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
    };
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
        std::function<void(NdrDecoder&)> decode;
    } cases[] = {
        {"empty buffer for a long", [] { return std::vector<uint8_t>{}; }, [](NdrDecoder& d) { d.GetU32(); }},
        {"three bytes for a long",
         [] {
             return std::vector<uint8_t>{1, 2, 3};
         },
         [](NdrDecoder& d) { d.GetU32(); }},
        {"array count beyond the data",
         [&] {
             // The count claims 4294967295 elements while one byte follows, so the decoder has to
             // compare the count with what is left before it relies on it.
             std::vector<uint8_t> v;
             u32(v, 0xFFFFFFFF);
             v.push_back(1);
             return v;
         },
         [](NdrDecoder& d) { d.GetByteArray(); }},
        {"string without terminator",
         [&] {
             // Maximum 1, offset 0 and actual 1 agree with each other and with the two data bytes.
             // The one unit is 'A', so the fault is that the last counted unit is not zero.
             std::vector<uint8_t> v;
             u32(v, 1);
             u32(v, 0);
             u32(v, 1);
             v.push_back('A');
             v.push_back(0);
             return v;
         },
         [](NdrDecoder& d) { d.GetWideString(); }},
        {"string with nonzero offset",
         [&] {
             // Offset 1 plus actual 1 stays within the maximum of 2, and the data is zeros that
             // would pass as a terminator. That leaves the nonzero offset as the reason to refuse.
             std::vector<uint8_t> v;
             u32(v, 2);
             u32(v, 1);
             u32(v, 1);
             v.insert(v.end(), {0, 0, 0, 0});
             return v;
         },
         [](NdrDecoder& d) { d.GetWideString(); }},
        {"actual count above maximum",
         [&] {
             // The data holds 'A' and a terminator, just as the actual count of 2 says. The fault
             // is that 2 exceeds the maximum of 1.
             std::vector<uint8_t> v;
             u32(v, 1);
             u32(v, 0);
             u32(v, 2);
             v.insert(v.end(), {'A', 0, 0, 0});
             return v;
         },
         [](NdrDecoder& d) { d.GetWideString(); }},
        {"empty string without even a terminator",
         [&] {
             // The counts are consistent, but a string with no characters still has to count its
             // terminator, so an actual count of 0 is refused.
             std::vector<uint8_t> v;
             u32(v, 0);
             u32(v, 0);
             u32(v, 0);
             return v;
         },
         [](NdrDecoder& d) { d.GetWideString(); }},
        {"interface blob whose sizes disagree",
         [&] {
             // The nonzero first value marks the pointer as present. The two sizes after it are 5
             // and 1, and the single data byte fits the second, so the disagreement between them
             // is what must be caught.
             std::vector<uint8_t> v;
             u32(v, 0x20000);
             u32(v, 5);
             u32(v, 1);
             v.push_back(9);
             return v;
         },
         [](NdrDecoder& d) {
             std::vector<uint8_t> r;
             d.GetInterfaceBlob(&r);
         }},
        {"huge wide char count",
         [&] {
             // At two bytes a unit the count needs 0xFFFFFFFE bytes, which still fits 32 bits. The
             // refusal therefore cannot come from an overflow; it has to come from comparing with
             // the data, of which there is none.
             std::vector<uint8_t> v;
             u32(v, 0x7FFFFFFF);
             return v;
         },
         [](NdrDecoder& d) { d.GetWideChars(); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeStatus(c.bytes(), c.decode), RPC_X_BAD_STUB_DATA) << c.name;
}

TEST(Pdu, LargeStubsTravelInManyFragmentsAndReassembleExactly) {
    // The 3 extra bytes leave the stub off an 8-byte boundary, so the last fragment ends on an
    // uneven length. The content changes from byte to byte, which makes a small shift in
    // reassembly visible.
    std::vector<uint8_t> stub(1024 * 1024 + 3);
    for (size_t i = 0; i < stub.size(); ++i)
        stub[i] = uint8_t(i * 13);
    pdu::Request request;
    request.opnum = 9;
    request.contextId = 1;
    auto fragments = pdu::EncodeRequest(77, request, stub, pdu::kMaxFragDefault);
    // More than 60 fragments means fewer than 17200 stub bytes in each on average. The check keeps
    // the loop from passing on a stub that was hardly split at all.
    ASSERT_GT(fragments.size(), 60u);
    // Declared outside the loop because DecodeRequest appends each fragment's stub bytes to it.
    // The fragments must therefore be decoded in the order they were encoded.
    std::vector<uint8_t> back;
    for (size_t i = 0; i < fragments.size(); ++i) {
        pdu::Header h;
        ASSERT_EQ(pdu::ParseHeader(fragments[i].data(), fragments[i].size(), &h), RPC_S_OK);
        EXPECT_LE(fragments[i].size(), pdu::kMaxFragDefault);
        EXPECT_EQ(h.callId, 77u);
        EXPECT_EQ(bool(h.flags & pdu::kFirstFrag), i == 0);
        EXPECT_EQ(bool(h.flags & pdu::kLastFrag), i + 1 == fragments.size());
        pdu::Request r;
        ASSERT_EQ(pdu::DecodeRequest(fragments[i], &r, &back), RPC_S_OK);
        EXPECT_EQ(r.opnum, 9);
    }
    EXPECT_EQ(back, stub);
}

// A buffer of which the callee filled only the start travels without its zeros; what
// arrives is byte for byte what was sent, whatever the zeros' length and place.
TEST(Pdu, ZeroRunsTravelAsTheirLengthAndReassembleExactly) {
    // Background bytes run from 1 to 251 and are never zero, so the zeros in the stub are exactly
    // the spans passed as start and length.
    auto filled = [](size_t size, std::vector<std::pair<size_t, size_t>> zeros) {
        std::vector<uint8_t> stub(size);
        for (size_t i = 0; i < size; ++i)
            stub[i] = uint8_t(i % 251 + 1);
        for (auto [at, n] : zeros)
            std::fill(stub.begin() + long(at), stub.begin() + long(at + n), 0);
        return stub;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> stub;
        // In the first case 65496 zeros start at byte 44 of 65544, which leaves 48 other bytes;
        // 400 allows for those, the partial words and the fragment headers. In the case that
        // starts at byte 3, the zero words cover 8 to 8000, so 1008 bytes still travel as data.
        size_t mostBytes; // on the wire, all fragments
    } cases[] = {
        {"64 KB fetch buffer with 40 bytes used and a count after it", filled(65536 + 8, {{44, 65536 - 40}}),
         400},
        {"zeros to the very end, odd length", filled(10003, {{16, 10003 - 16}}), 200},
        {"run longer than one zero fragment", filled(3u << 20, {{8, (3u << 20) - 16}}), 400},
        {"short runs stay inline", filled(20000, {{100, 1000}, {5000, 1500}}), 20200},
        {"run starting off an 8-byte boundary", filled(9000, {{3, 8000}}), 1300},
        {"no zeros", filled(70000, {}), 70200},
        {"empty", {}, 100},
    };
    for (const auto& c : cases) {
        pdu::Response response;
        response.contextId = 2;
        // The last argument says whether the peer accepts zero fragments. The same stub is encoded
        // again below with false, and no fragment may then carry the zero flag.
        auto fragments = pdu::EncodeResponse(5, response, c.stub, pdu::kMaxFragLocal, true);
        std::vector<uint8_t> back;
        size_t wire = 0;
        for (size_t i = 0; i < fragments.size(); ++i) {
            pdu::Header h;
            ASSERT_EQ(pdu::ParseHeader(fragments[i].data(), fragments[i].size(), &h), RPC_S_OK) << c.name;
            EXPECT_EQ(bool(h.flags & pdu::kFirstFrag), i == 0) << c.name;
            EXPECT_EQ(bool(h.flags & pdu::kLastFrag), i + 1 == fragments.size()) << c.name;
            wire += fragments[i].size();
            pdu::Response r;
            ASSERT_EQ(pdu::DecodeResponse(fragments[i], &r, &back), RPC_S_OK) << c.name;
        }
        EXPECT_EQ(back, c.stub) << c.name;
        EXPECT_LE(wire, c.mostBytes) << c.name;
        // A peer that did not offer them never gets them.
        for (const auto& f : pdu::EncodeResponse(5, response, c.stub, pdu::kMaxFragLocal, false))
            EXPECT_FALSE(f[3] & pdu::kZeroRun) << c.name;
    }

    // A zero fragment must say how many zeros, within bounds, and nothing else.
    auto zeroFragment = [](uint32_t count, size_t extra) {
        // The nonzero first byte makes the first word travel as data, and the 8192 zeros after it
        // form a run of their own. That puts the zero fragment at index 1.
        std::vector<uint8_t> stub(8192 + 8, 0);
        stub[0] = 1;
        auto f = pdu::EncodeResponse(5, {}, stub, pdu::kMaxFragLocal, true).at(1);
        EXPECT_TRUE(f[3] & pdu::kZeroRun);
        // The count follows the 16-byte common header and the 8 bytes of response fields, hence
        // offset 24.
        std::memcpy(f.data() + 24, &count, 4);
        f.resize(f.size() + extra);
        // Bytes 8 and 9 hold the fragment length, low byte first. They must match the new size, or
        // the fragment would be refused for its length before its count or extra bytes mattered.
        f[8] = uint8_t(f.size());
        f[9] = uint8_t(f.size() >> 8);
        return f;
    };
    std::vector<uint8_t> back;
    pdu::Response r;
    // A count of 100 is neither a multiple of 8 nor the length of a run the encoder would choose
    // here, yet it decodes. The receiver checks bounds, not the sender's choice of runs.
    EXPECT_EQ(pdu::DecodeResponse(zeroFragment(100, 0), &r, &back), RPC_S_OK);
    EXPECT_EQ(back.size(), 100u);
    // The bad pairs are an empty run, one zero over the maximum, the largest 32-bit count, and a
    // valid count followed by 4 bytes that do not belong. A refusal must also leave the output
    // untouched.
    for (auto [count, extra] : {std::pair{0u, 0}, {pdu::kMaxZeroRun + 1, 0}, {0xFFFFFFFFu, 0}, {8u, 4}}) {
        back.clear();
        EXPECT_EQ(pdu::DecodeResponse(zeroFragment(count, size_t(extra)), &r, &back), RPC_S_PROTOCOL_ERROR)
            << count << " +" << extra;
        EXPECT_TRUE(back.empty());
    }
    // Cuts the fragment after 2 of the 4 count bytes, with the length field corrected to 26 so
    // that the header still agrees with the size.
    std::vector<uint8_t> truncated = zeroFragment(8, 0);
    truncated.resize(26);
    truncated[8] = 26;
    EXPECT_EQ(pdu::DecodeResponse(truncated, &r, &back), RPC_S_PROTOCOL_ERROR);
}

// Which bytes travel as zero fragments: every maximal run of zero 8-byte words (from the
// start of the stub) of at least kMinZeroRun bytes, a run that reaches the last whole
// word taking the zero bytes after it; all the rest travels as it is.
TEST(Pdu, ExactlyTheLongZeroRunsTravelAsZeroFragments) {
    // Works out the runs from the stub alone, apart from the encoder, so the two can be compared.
    // Whole words are examined first: a 21-byte stub has them up to byte 16, and the last 5 bytes
    // matter only as the tail of a run that reaches 16.
    auto expected = [](const std::vector<uint8_t>& stub) {
        std::vector<std::pair<size_t, size_t>> runs; // start, end
        size_t words = stub.size() - stub.size() % 8;
        for (size_t at = 0; at < words;) {
            if (std::any_of(stub.begin() + long(at), stub.begin() + long(at + 8),
                            [](uint8_t b) { return b; })) {
                at += 8;
                continue;
            }
            size_t end = at;
            while (end < words && std::all_of(stub.begin() + long(end), stub.begin() + long(end + 8),
                                              [](uint8_t b) { return b == 0; }))
                end += 8;
            size_t stop = end;
            if (end == words &&
                std::all_of(stub.begin() + long(end), stub.end(), [](uint8_t b) { return !b; }))
                stop = stub.size();
            // The length is measured after the tail has been added, so trailing zero bytes count
            // towards the minimum. The search goes on from end, which lies at least 8 beyond the
            // start because the first word was already found to be zero.
            if (stop - at >= pdu::kMinZeroRun)
                runs.emplace_back(at, stop);
            at = end;
        }
        return runs;
    };
    auto layout = [](size_t size, std::vector<std::pair<size_t, size_t>> zeros) {
        std::vector<uint8_t> stub(size);
        for (size_t i = 0; i < size; ++i)
            stub[i] = uint8_t(i * 7 % 255 + 1);
        // Clamping the end lets a case ask for zeros past the end of the stub, as the random ones
        // may. The start is not clamped, so it must lie within the stub.
        for (auto [at, n] : zeros)
            std::fill(stub.begin() + long(at), stub.begin() + long(std::min(size, at + n)), 0);
        return stub;
    };
    // The fixed layouts sit on either side of the minimum m. Zeros from byte 5 for m + 3 bytes end
    // at m + 8, so from the first word boundary at 8 exactly m remain; zeros from byte 8 for m - 1
    // bytes fall one short.
    const size_t m = pdu::kMinZeroRun;
    std::vector<std::vector<uint8_t>> stubs = {
        layout(3 * m, {{0, m}}),
        layout(3 * m, {{0, m - 8}}),
        layout(3 * m, {{8, m - 1}}),
        layout(3 * m, {{5, m + 3}}),
        layout(3 * m, {{16, m}, {16 + m + 1, m}}),
        layout(3 * m, {{1024, m}}),
        layout(3 * m, {{1016, m + 8}}),
        layout(4 * m + 5, {{2 * m, 3 * m}}),
        layout(4 * m + 5, {{2 * m + 8, 2 * m - 8}}),
        layout(4 * m, {{4 * m - (m - 8), m}}),
        layout(10 * m, {{100, 50}, {3000, m + 100}, {3000 + m + 107, 40}, {7 * m, 2 * m}}),
        layout(10 * m, {{8 * 100, 8}, {8 * 300, 16}, {8 * 1000, m - 16}}),
        layout(m + 7, {{0, m + 7}}),
        layout(m - 1, {{0, m - 1}}),
    };
    // The fixed seed repeats the same draws on each run. Run lengths lie between m - 64 and m +
    // 63, close to the threshold, and runs may overlap into longer ones.
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        std::vector<std::pair<size_t, size_t>> zeros;
        for (int z = 0; z < 6; ++z)
            zeros.emplace_back(random() % (12 * m), m - 64 + random() % 128);
        stubs.push_back(layout(12 * m + random() % 16, zeros));
    }
    for (size_t c = 0; c < stubs.size(); ++c) {
        const std::vector<uint8_t>& stub = stubs[c];
        pdu::Response response;
        auto fragments = pdu::EncodeResponse(5, response, stub, pdu::kMaxFragLocal, true);
        std::vector<std::pair<size_t, size_t>> sent; // zero spans as they travel, merged
        std::vector<uint8_t> back;
        for (const auto& f : fragments) {
            // Taken before decoding, because DecodeResponse appends: the fragment covers the bytes
            // from here to the new size of back.
            size_t at = back.size();
            pdu::Response r;
            ASSERT_EQ(pdu::DecodeResponse(f, &r, &back), RPC_S_OK) << c;
            if (!(f[3] & pdu::kZeroRun))
                continue;
            // A run longer than one zero fragment arrives in several. Joining spans that touch
            // turns them back into one run, as expected() reports it.
            if (!sent.empty() && sent.back().second == at)
                sent.back().second = back.size();
            else
                sent.emplace_back(at, back.size());
        }
        EXPECT_EQ(back, stub) << c;
        EXPECT_EQ(sent, expected(stub)) << c;
    }
}

// Starts from a bind that decodes and spoils one thing at a time, so that each refusal can be put
// down to that change.
TEST(Pdu, HeaderAndBodiesAreBoundsChecked) {
    pdu::Bind bind;
    bind.abstract.SyntaxGUID = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    bind.abstract.SyntaxVersion = {1, 8};
    bind.auth = pdu::AuthTrailer{10, 2, {1, 2, 3, 4}};
    std::vector<uint8_t> good = pdu::EncodeBind(pdu::kBind, 1, bind);
    pdu::Bind back;
    ASSERT_EQ(pdu::DecodeBind(good, &back), RPC_S_OK);
    EXPECT_EQ(back.abstract.SyntaxVersion.MinorVersion, 8);
    EXPECT_TRUE(back.ndrOffered);
    ASSERT_TRUE(back.auth);
    EXPECT_EQ(back.auth->value, (std::vector<uint8_t>{1, 2, 3, 4}));

    struct Case {
        const char* name;
        // The edits go by header offset: 0 is the version, 4 the data representation, 8 and 9 the
        // fragment length, 10 and 11 the authentication length, and 24 the number of presentation
        // contexts.
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"wrong version", [](auto& v) { v[0] = 4; }},
        {"big-endian peer", [](auto& v) { v[4] = 0x00; }},
        {"fragment length larger than the bytes", [](auto& v) { v[8] = uint8_t(v.size() + 1); }},
        {"fragment length below a header", [](auto& v) { v[8] = 10, v[9] = 0; }},
        {"auth length past the body", [](auto& v) { v[10] = 0xF0; }},
        {"zero presentation contexts", [](auto& v) { v[24] = 0; }},
        {"truncated contexts",
         [](auto& v) {
             // The length is set to 40 and the authentication length to 0 so that the header stays
             // consistent. The bytes then end inside the first context's interface identifier.
             v.resize(40);
             v[8] = 40;
             v[9] = 0;
             v[10] = v[11] = 0;
         }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        EXPECT_NE(pdu::DecodeBind(bad, &back), RPC_S_OK) << c.name;
    }
    pdu::Credentials credentials;
    EXPECT_NE(pdu::DecodeCredentials({5, 0, 0, 0, 'a'}, &credentials), RPC_S_OK);
    auto encoded = pdu::EncodeCredentials({L"user", L"", L"pw"});
    ASSERT_EQ(pdu::DecodeCredentials(encoded, &credentials), RPC_S_OK);
    EXPECT_EQ(credentials.user, L"user");
    EXPECT_EQ(credentials.password, L"pw");
}

// Empty parts lose their punctuation too: without a UUID there is no '@', and without endpoint and
// options there are no brackets. Parsing must give such parts back as empty strings, not null.
TEST(StringBinding, ComposeAndParseAreInverse) {
    struct Case {
        const wchar_t *uuid, *protseq, *addr, *endpoint, *options, *text;
    } cases[] = {
        {L"", L"ncalrpc", L"", L"Kyrix", L"", L"ncalrpc:[Kyrix]"},
        {L"", L"ncacn_np", L"", L"\\pipe\\Kyrix", L"", L"ncacn_np:[\\pipe\\Kyrix]"},
        {L"", L"ncacn_ip_tcp", L"localhost", L"8765", L"", L"ncacn_ip_tcp:localhost[8765]"},
        {L"12345678-1234-1234-1234-123456789abc", L"ncacn_ip_tcp", L"host", L"31197", L"security=x",
         L"12345678-1234-1234-1234-123456789abc@ncacn_ip_tcp:host[31197,security=x]"},
        {L"", L"ncacn_ip_tcp", L"host", L"", L"", L"ncacn_ip_tcp:host"},
    };
    for (const auto& c : cases) {
        RPC_WSTR text = nullptr;
        ASSERT_EQ(RpcStringBindingComposeW(const_cast<RPC_WSTR>(c.uuid), const_cast<RPC_WSTR>(c.protseq),
                                           const_cast<RPC_WSTR>(c.addr), const_cast<RPC_WSTR>(c.endpoint),
                                           const_cast<RPC_WSTR>(c.options), &text),
                  RPC_S_OK);
        EXPECT_STREQ(text, c.text);
        RPC_WSTR u, p, a, e, o;
        ASSERT_EQ(RpcStringBindingParseW(text, &u, &p, &a, &e, &o), RPC_S_OK);
        EXPECT_STREQ(u, c.uuid);
        EXPECT_STREQ(p, c.protseq);
        EXPECT_STREQ(a, c.addr);
        EXPECT_STREQ(e, c.endpoint);
        EXPECT_STREQ(o, c.options);
        // Goes by address because RpcStringFreeW sets the caller's pointer to null as well as
        // freeing the string. Each string that compose and parse returned is freed separately.
        for (RPC_WSTR* s : {&text, &u, &p, &a, &e, &o})
            RpcStringFreeW(s);
        EXPECT_EQ(text, nullptr);
    }
    RPC_CSTR narrow = nullptr;
    ASSERT_EQ(RpcStringBindingComposeA(nullptr, (RPC_CSTR) "ncalrpc", nullptr, (RPC_CSTR) "Kyrix", nullptr,
                                       &narrow),
              RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(narrow), "ncalrpc:[Kyrix]");
    RpcStringFreeA(&narrow);
}

TEST(StringBinding, BadBindingsAndHandlesGiveWindowsCodes) {
    // A protocol sequence that is known but not offered and one that does not exist have different
    // codes, as ncadg_ip_udp and bogus show.
    struct Case {
        const wchar_t* text;
        RPC_STATUS status;
    } cases[] = {
        {L"no colon", RPC_S_INVALID_STRING_BINDING},
        {L":host[1]", RPC_S_INVALID_STRING_BINDING},
        {L"ncalrpc:[Kyrix", RPC_S_INVALID_STRING_BINDING},
        {L"ncalrpc:[Kyrix]tail", RPC_S_INVALID_STRING_BINDING},
        {L"ncadg_ip_udp:host[1]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {L"bogus:host[1]", RPC_S_INVALID_RPC_PROTSEQ},
        {L"not-a-uuid@ncalrpc:[Kyrix]", RPC_S_INVALID_STRING_UUID},
        {L"ncalrpc:[Kyrix]", RPC_S_OK},
    };
    for (const auto& c : cases) {
        // Starts from a value that is not null, so the check after a failure proves that the call
        // cleared the handle and did not merely leave it alone.
        RPC_BINDING_HANDLE h = reinterpret_cast<RPC_BINDING_HANDLE>(1);
        EXPECT_EQ(RpcBindingFromStringBindingW(const_cast<RPC_WSTR>(c.text), &h), c.status) << c.text;
        if (c.status == RPC_S_OK)
            EXPECT_EQ(RpcBindingFree(&h), RPC_S_OK);
        else
            EXPECT_EQ(h, nullptr);
    }
    RPC_BINDING_HANDLE freed = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingA((RPC_CSTR) "ncalrpc:[Kyrix]", &freed), RPC_S_OK);
    // RpcBindingFree clears the variable it is given, so this copy keeps the old value. Later uses
    // of that value must be refused with a status and not be followed as a pointer.
    RPC_BINDING_HANDLE dangling = freed;
    ASSERT_EQ(RpcBindingFree(&freed), RPC_S_OK);
    EXPECT_EQ(freed, nullptr);
    EXPECT_EQ(RpcBindingFree(&dangling), RPC_S_INVALID_BINDING);
    EXPECT_EQ(RpcBindingSetOption(dangling, RPC_C_OPT_CALL_TIMEOUT, 10), RPC_S_INVALID_BINDING);
    std::vector<uint8_t> out;
    // The specification is all zeros; the calls must fail on the binding before the interface
    // matters.
    RPC_INTERFACE_SPEC spec{};
    EXPECT_EQ(ClientCall(dangling, &spec, 0, {}, &out), RPC_S_INVALID_BINDING);
    EXPECT_EQ(ClientCall(nullptr, &spec, 0, {}, &out), RPC_S_INVALID_BINDING);
}

TEST(Exceptions, RpcTryExceptCatchesRaisedStatus) {
    RPC_STATUS seen = 0;
    // A filter that yields nonzero runs the handler, where the code is still available. In the
    // second block the filter is false for code 5, so the handler is skipped and the exception
    // goes on to the surrounding catch as an RpcException.
    RpcTryExcept {
        RpcRaiseException(1726);
    }
    RpcExcept(I_RpcExceptionFilter(RpcExceptionCode())) {
        seen = RpcExceptionCode();
    }
    RpcEndExcept;
    EXPECT_EQ(seen, 1726);

    bool rethrown = false;
    try {
        RpcTryExcept {
            RpcRaiseException(5);
        }
        RpcExcept(RpcExceptionCode() != 5) {
            seen = 0;
        }
        RpcEndExcept;
    } catch (const RpcException& e) {
        rethrown = e.Status() == 5;
    }
    EXPECT_TRUE(rethrown);
}
