/*
 * Builds and parses the fragments of a connection-oriented RPC protocol, from bind to shutdown,
 * and the credentials blob. Small messages are written with Writer, whose Finish patches in the
 * lengths, and parsed with Reader, whose failure flag sticks so that a decoder can read several
 * fields and test once. Calls go through AppendCall instead, which cuts stub data into fragments
 * inside one buffer and can replace long stretches of zero bytes by a count. Fragment decoders
 * first validate through BodyBounds; those for requests and responses append to the caller's stub,
 * so fragments must be passed in order.
 */
#include "platform/rpc/Pdu.h"

#include "platform/base/Text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace platform::rpc::pdu {

// 8A885D04-1CEB-11C9-9FE8-08002B104860 version 2.0
const RPC_SYNTAX_IDENTIFIER kNdrSyntax = {
    {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};

namespace {

// Responses use the same size, with two zero bytes in place of the opnum.
constexpr size_t kRequestBody = 8; // alloc hint, context id, opnum
// Type, level and six more bytes ahead of the authentication value. The header's auth length
// counts the value alone, so this is added wherever the trailer is measured.
constexpr size_t kAuthTrailer = 8;

// Appends integers byte by byte, low byte first, so the result does not depend on the host's byte
// order.
class Writer {
public:
    void U8(uint8_t v) { bytes.push_back(v); }
    void U16(uint16_t v) {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    void U32(uint32_t v) {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    // The first three fields are little-endian integers; Data4 is a byte array and keeps its
    // order.
    void Guid(const GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        bytes.insert(bytes.end(), g.Data4, g.Data4 + 8);
    }
    void Syntax(const RPC_SYNTAX_IDENTIFIER& s) {
        Guid(s.SyntaxGUID);
        U16(s.SyntaxVersion.MajorVersion);
        U16(s.SyntaxVersion.MinorVersion);
    }
    // Pads relative to the start of the fragment, header included: 26 bytes grow to 28 for n = 4.
    void Align(size_t n) {
        while (bytes.size() % n)
            U8(0);
    }
    // Has to come first, since Finish patches the lengths at fixed offsets 8 to 11.
    void Header(uint8_t type, uint8_t flags, uint32_t callId) {
        U8(5);
        U8(0);
        U8(type);
        U8(flags);
        U8(0x10); // little-endian integers, ASCII, IEEE floats
        U8(0);
        U8(0);
        U8(0);
        U16(0); // frag length, patched by Finish
        U16(0); // auth length
        U32(callId);
    }
    // Call once, last: it moves the bytes out of the writer. authLength is the value's size
    // without the 8-byte trailer, while the fragment length covers everything written.
    std::vector<uint8_t> Finish(uint16_t authLength = 0) {
        bytes[8] = uint8_t(bytes.size());
        bytes[9] = uint8_t(bytes.size() >> 8);
        bytes[10] = uint8_t(authLength);
        bytes[11] = uint8_t(authLength >> 8);
        return std::move(bytes);
    }
    std::vector<uint8_t> bytes;
};

// Bounds-checked little-endian reader. After the first failed read ok() stays false and further
// reads give 0, so results count only once ok() has been tested. size may stop short of the
// buffer, which keeps body reads out of the auth trailer.
class Reader {
public:
    Reader(const uint8_t* data, size_t size, size_t pos) : data_(data), size_(size), pos_(pos) {}
    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    // Compares with the bytes left instead of adding n to pos_, so a huge n cannot wrap around.
    // This relies on pos_ never passing size_, which holds because pos_ moves only after a
    // successful check.
    bool Need(size_t n) {
        if (!ok_ || n > size_ - pos_)
            ok_ = false;
        return ok_;
    }
    uint8_t U8() {
        if (!Need(1))
            return 0;
        return data_[pos_++];
    }
    uint16_t U16() {
        if (!Need(2))
            return 0;
        uint16_t v = uint16_t(data_[pos_] | data_[pos_ + 1] << 8);
        pos_ += 2;
        return v;
    }
    // Two separate statements fix the order of the reads; inside one expression the halves could
    // be read in either order.
    uint32_t U32() {
        uint32_t lo = U16();
        uint32_t hi = U16();
        return lo | hi << 16;
    }
    GUID Guid() {
        GUID g{};
        g.Data1 = U32();
        g.Data2 = U16();
        g.Data3 = U16();
        if (Need(8)) {
            std::memcpy(g.Data4, data_ + pos_, 8);
            pos_ += 8;
        }
        return g;
    }
    RPC_SYNTAX_IDENTIFIER Syntax() {
        RPC_SYNTAX_IDENTIFIER s{};
        s.SyntaxGUID = Guid();
        s.SyntaxVersion.MajorVersion = U16();
        s.SyntaxVersion.MinorVersion = U16();
        return s;
    }
    void Skip(size_t n) {
        if (Need(n))
            pos_ += n;
    }
    void Align(size_t n) {
        // Position 27 with n = 4 gives 1; position 28 gives 4 % 4 = 0, which is what the outer
        // remainder is for.
        size_t pad = (n - pos_ % n) % n;
        Skip(pad);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_;
    bool ok_ = true;
};

bool SameSyntax(const RPC_SYNTAX_IDENTIFIER& a, const RPC_SYNTAX_IDENTIFIER& b) {
    return a.SyntaxGUID == b.SyntaxGUID && a.SyntaxVersion.MajorVersion == b.SyntaxVersion.MajorVersion &&
           a.SyntaxVersion.MinorVersion == b.SyntaxVersion.MinorVersion;
}

// Checks the header again and returns the body's end (auth trailer excluded).
RPC_STATUS BodyBounds(const std::vector<uint8_t>& fragment, Header* header, size_t* end) {
    RPC_STATUS status = ParseHeader(fragment.data(), fragment.size(), header);
    if (status != RPC_S_OK)
        return status;
    // Decoders take exactly one whole fragment; both a short buffer and extra bytes are refused.
    if (header->fragLength != fragment.size())
        return RPC_S_PROTOCOL_ERROR;
    // An auth length of 10 takes 18 bytes off the end. A length of 0 means there is no trailer at
    // all, not an empty one.
    size_t authTotal = header->authLength ? header->authLength + kAuthTrailer : 0;
    if (authTotal > fragment.size() - kHeaderSize)
        return RPC_S_PROTOCOL_ERROR;
    *end = fragment.size() - authTotal;
    return RPC_S_OK;
}

// Where the next run of at least kMinZeroRun zero bytes starts, at or after from (a
// multiple of 8), and where it ends; npos when there is none. Runs are made of whole
// 8-byte words from `from` on; a run that reaches the last whole word takes the zero
// bytes after it too. Every such run holds one of the words kProbe bytes apart, so only
// those are read until one is zero, and the run around it is measured.
size_t NextZeroRun(const std::vector<uint8_t>& stub, size_t from, size_t* runEnd) {
    constexpr size_t kProbe = 1024;
    // Guarantees that a run of kMinZeroRun bytes, wherever it starts on a word boundary, contains
    // one complete probed word.
    static_assert(kProbe % 8 == 0 && kProbe + 8 <= kMinZeroRun);
    const uint8_t* p = stub.data();
    const size_t size = stub.size();
    // memcpy reads the word without requiring the vector's data to be aligned.
    auto zero = [p](size_t at) {
        uint64_t word;
        std::memcpy(&word, p + at, 8);
        return word == 0;
    };
    for (size_t probe = from; probe + 8 <= size;) {
        if (!zero(probe)) {
            probe += kProbe;
            continue;
        }
        size_t start = probe, end = probe + 8;
        // The probe may have landed in the middle of a run, so walk back to its start, but not
        // before from, where the caller has already consumed the bytes.
        while (start > from && zero(start - 8))
            start -= 8;
        while (end + 8 <= size && zero(end))
            end += 8;
        if (end + 8 > size) { // the run reaches the last whole word
            // Fewer than 8 bytes remain; they join the run only if all are zero, otherwise they
            // are sent as ordinary data.
            if (std::all_of(p + end, p + size, [](uint8_t b) { return b == 0; }))
                end = size;
            // No whole word is left after this run, so no later one can qualify.
            if (end - start < kMinZeroRun)
                return std::string::npos;
            *runEnd = end;
            return start;
        }
        if (end - start >= kMinZeroRun) {
            *runEnd = end;
            return start;
        }
        // Too short to use. For example, a run from 1000 to 1040 found by probing 1024 resumes at
        // 1048, the earliest place another run can start, so none is skipped although the probe
        // positions shift.
        probe = end + 8; // the word at end is not zero
    }
    return std::string::npos;
}

// Overwrites bytes that already exist; despite the name it does not grow anything, so the caller
// sizes the buffer first.
void AppendU16(uint8_t* at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

void AppendU32(uint8_t* at, uint32_t v) {
    AppendU16(at, uint16_t(v));
    AppendU16(at + 2, uint16_t(v >> 16));
}

// Appends the fragments of one call to wire, back to back.
void AppendCall(std::vector<uint8_t>* wire, uint8_t type, uint32_t callId, uint32_t allocHint,
                uint16_t contextId, uint16_t opnum, const std::optional<GUID>& object,
                const std::vector<uint8_t>& stub, uint16_t maxFrag, bool zeroRuns) {
    // Bytes in front of the stub data in each fragment, including the object uuid, which is
    // repeated in all fragments of the call.
    size_t fixed = kHeaderSize + kRequestBody + (object ? 16 : 0);
    // A limit below kMinFrag is raised to it. With a limit of 5500 above that minimum and no
    // object, 5500 - 24 = 5476 bytes are left, which the next line rounds down to 5472.
    size_t room = std::max<size_t>(maxFrag, kMinFrag) - fixed;
    room -= room % 8; // keep every fragment's stub a multiple of 8 so alignment holds across pieces
    size_t done = 0;
    size_t runEnd = 0;
    // run is the start of the next zero run and runEnd its end. npos means none is left or zero
    // runs are not in use, and then the rest goes out as ordinary pieces.
    size_t run = zeroRuns && stub.size() >= kMinZeroRun ? NextZeroRun(stub, 0, &runEnd) : std::string::npos;
    if (run == std::string::npos)
        wire->reserve(wire->size() + stub.size() + (stub.size() / room + 1) * fixed);
    // The body runs at least once, so an empty stub still sends one fragment, marked both first
    // and last.
    do {
        bool zero = run != std::string::npos && done >= run;
        // Ordinary data stops at the next run, so done lands exactly on its start. A zero piece
        // ignores room because only its count travels. With room 5472, a 9000-byte stub with zeros
        // from 2000 to 8000 gives pieces of 2000, 6000 and 1000, provided 6000 lies within
        // kMinZeroRun and kMaxZeroRun.
        size_t piece =
            zero ? std::min<size_t>(runEnd - done, kMaxZeroRun)
                 : std::min({room, stub.size() - done, run == std::string::npos ? room : run - done});
        uint8_t flags = 0;
        if (done == 0)
            flags |= kFirstFrag;
        if (done + piece == stub.size())
            flags |= kLastFrag;
        if (object)
            flags |= kObjectUuid;
        if (zero)
            flags |= kZeroRun;
        // The length on the wire, not the bytes represented: 6000 zeros without an object take 24
        // + 4 = 28 bytes.
        size_t length = fixed + (zero ? 4 : piece);
        // Kept as an index because growing wire may move its storage. h is valid only until the
        // next resize or insert, which is why the count below is placed through wire->data()
        // again.
        size_t at = wire->size();
        wire->resize(at + fixed);
        uint8_t* h = wire->data() + at;
        h[0] = 5;
        h[1] = 0;
        h[2] = type;
        h[3] = flags;
        h[4] = 0x10; // little-endian integers, ASCII, IEEE floats
        h[5] = h[6] = h[7] = 0;
        AppendU16(h + 8, uint16_t(length));
        AppendU16(h + 10, 0); // auth length
        AppendU32(h + 12, callId);
        AppendU32(h + 16, allocHint);
        AppendU16(h + 20, contextId);
        // Only requests carry an opnum and an object.
        if (type == kRequest) {
            AppendU16(h + 22, opnum);
            if (object) {
                AppendU32(h + 24, object->Data1);
                AppendU16(h + 28, object->Data2);
                AppendU16(h + 30, object->Data3);
                std::memcpy(h + 32, object->Data4, 8);
            }
        } else {
            AppendU16(h + 22, 0);
        }
        if (zero) {
            wire->resize(at + length);
            AppendU32(wire->data() + at + fixed, uint32_t(piece));
        } else {
            wire->insert(wire->end(), stub.begin() + long(done), stub.begin() + long(done + piece));
        }
        done += piece;
        // Search again only once the current run is fully sent; a long run may need several
        // fragments. The npos test matters because runEnd starts at 0 and would match done for an
        // empty stub.
        if (done == runEnd && run != std::string::npos)
            run = NextZeroRun(stub, done, &runEnd);
    } while (done < stub.size());
}

// Cuts a buffer made by AppendCall at the lengths in its headers. It trusts those lengths, so it
// is not meant for received bytes.
std::vector<std::vector<uint8_t>> Split(const std::vector<uint8_t>& wire) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + kHeaderSize <= wire.size();) {
        size_t length = size_t(wire[at + 8] | wire[at + 9] << 8);
        out.emplace_back(wire.begin() + long(at), wire.begin() + long(at + length));
        at += length;
    }
    return out;
}

// Appends a fragment's stub data (body from pos to end) to stub.
RPC_STATUS AppendStub(const std::vector<uint8_t>& fragment, const Header& h, size_t pos, size_t end,
                      std::vector<uint8_t>* stub) {
    if (!(h.flags & kZeroRun)) {
        stub->insert(stub->end(), fragment.begin() + long(pos), fragment.begin() + long(end));
        return RPC_S_OK;
    }
    Reader r(fragment.data(), end, pos);
    uint32_t count = r.U32();
    // The body of a zero run is exactly one 4-byte count. The upper limit bounds how far one small
    // fragment can grow the stub.
    if (!r.ok() || r.pos() != end || count == 0 || count > kMaxZeroRun)
        return RPC_S_PROTOCOL_ERROR;
    // The bytes that resize adds are zero, which restores the run.
    stub->resize(stub->size() + count);
    return RPC_S_OK;
}

} // namespace

// Needs only the header's bytes, so a caller can learn fragLength before it has the whole
// fragment. It does not compare that length with size; BodyBounds does.
RPC_STATUS ParseHeader(const uint8_t* data, size_t size, Header* header) {
    if (size < kHeaderSize)
        return RPC_S_PROTOCOL_ERROR;
    if (data[0] != 5 || data[1] != 0)
        return RPC_S_PROTOCOL_ERROR;
    // The high half of this byte gives the integer order; the character set in the low half is not
    // checked.
    if ((data[4] & 0xF0) != 0x10)
        return RPC_S_PROTOCOL_ERROR; // only little-endian peers
    header->type = data[2];
    header->flags = data[3];
    header->fragLength = uint16_t(data[8] | data[9] << 8);
    header->authLength = uint16_t(data[10] | data[11] << 8);
    header->callId =
        uint32_t(data[12]) | uint32_t(data[13]) << 8 | uint32_t(data[14]) << 16 | uint32_t(data[15]) << 24;
    if (header->fragLength < kHeaderSize)
        return RPC_S_PROTOCOL_ERROR;
    // The check above keeps the subtraction from going below zero. A 40-byte fragment has 24 bytes
    // after its header, so an auth length of 16 fits with its 8-byte trailer and 17 does not.
    if (size_t(header->authLength) + kAuthTrailer > header->fragLength - kHeaderSize && header->authLength)
        return RPC_S_PROTOCOL_ERROR;
    return RPC_S_OK;
}

std::vector<uint8_t> EncodeBind(uint8_t type, uint32_t callId, const Bind& bind) {
    Writer w;
    // In a bind, kZeroRun does not describe the body: it carries bind.zeroRuns to the peer.
    w.Header(type, uint8_t(kFirstFrag | kLastFrag | (bind.zeroRuns ? kZeroRun : 0)), callId);
    w.U16(bind.maxXmit);
    w.U16(bind.maxRecv);
    w.U32(bind.assocGroup);
    w.U8(1); // one presentation context
    w.U8(0);
    w.U16(0);
    w.U16(bind.contextId);
    w.U8(1); // one transfer syntax
    w.U8(0);
    w.Syntax(bind.abstract);
    w.Syntax(kNdrSyntax);
    uint16_t authLength = 0;
    if (bind.auth) {
        // The fields above end at byte 72, so no padding is added and the zero in the third
        // trailer byte, the pad length, is correct. Changing the body means revisiting that byte.
        w.Align(4);
        w.U8(bind.auth->type);
        w.U8(bind.auth->level);
        w.U8(0);
        w.U8(0);
        w.U32(0);
        w.bytes.insert(w.bytes.end(), bind.auth->value.begin(), bind.auth->value.end());
        authLength = uint16_t(bind.auth->value.size());
    }
    return w.Finish(authLength);
}

// Fields are stored as they are read, so after an error bind may be partly filled and must not be
// used.
RPC_STATUS DecodeBind(const std::vector<uint8_t>& fragment, Bind* bind) {
    Header h;
    size_t end;
    if (RPC_STATUS s = BodyBounds(fragment, &h, &end))
        return s;
    if (h.type != kBind && h.type != kAlterContext)
        return RPC_S_PROTOCOL_ERROR;
    Reader r(fragment.data(), end, kHeaderSize);
    bind->zeroRuns = (h.flags & kZeroRun) != 0;
    bind->maxXmit = r.U16();
    bind->maxRecv = r.U16();
    bind->assocGroup = r.U32();
    uint8_t contexts = r.U8();
    r.Skip(3);
    if (!r.ok() || contexts == 0)
        return RPC_S_PROTOCOL_ERROR;
    // Only the first presentation context is used; the others are read past.
    for (uint8_t c = 0; c < contexts; ++c) {
        uint16_t id = r.U16();
        uint8_t syntaxes = r.U8();
        r.Skip(1);
        RPC_SYNTAX_IDENTIFIER abstract = r.Syntax();
        bool ndr = false;
        // The call to r.Syntax() has to stand before ||: with ndr first, a match would skip the
        // remaining reads and the next context would start at the wrong place.
        for (uint8_t t = 0; t < syntaxes; ++t)
            ndr = SameSyntax(r.Syntax(), kNdrSyntax) || ndr;
        // Tested for each context, so a count larger than the data stops at the first context that
        // does not fit.
        if (!r.ok())
            return RPC_S_PROTOCOL_ERROR;
        if (c == 0) {
            bind->contextId = id;
            bind->abstract = abstract;
            bind->ndrOffered = ndr;
        }
    }
    // Clears what an earlier use of the same Bind left behind.
    bind->auth.reset();
    if (h.authLength) {
        // A second reader over the full fragment, starting at the trailer that r cannot reach.
        // After its 8 bytes the rest of the fragment is the value, exactly authLength bytes.
        Reader a(fragment.data(), fragment.size(), end);
        AuthTrailer t;
        t.type = a.U8();
        t.level = a.U8();
        a.Skip(6);
        if (!a.ok())
            return RPC_S_PROTOCOL_ERROR;
        t.value.assign(fragment.begin() + long(a.pos()), fragment.end());
        bind->auth = std::move(t);
    }
    return RPC_S_OK;
}

std::vector<uint8_t> EncodeBindAck(uint8_t type, uint32_t callId, const BindAck& ack) {
    Writer w;
    w.Header(type, uint8_t(kFirstFrag | kLastFrag | (ack.zeroRuns ? kZeroRun : 0)), callId);
    w.U16(ack.maxXmit);
    w.U16(ack.maxRecv);
    w.U32(ack.assocGroup);
    // The length field ends at byte 26, so Align moves the result list to 28.
    w.U16(0); // no secondary address
    w.Align(4);
    w.U8(1);
    w.U8(0);
    w.U16(0);
    w.U16(ack.result);
    w.U16(ack.reason);
    // A refused context names no transfer syntax, so the field is sent as zeros but still takes
    // its 20 bytes.
    w.Syntax(ack.result == 0 ? kNdrSyntax : RPC_SYNTAX_IDENTIFIER{});
    return w.Finish();
}

RPC_STATUS DecodeBindAck(const std::vector<uint8_t>& fragment, BindAck* ack) {
    Header h;
    size_t end;
    if (RPC_STATUS s = BodyBounds(fragment, &h, &end))
        return s;
    if (h.type != kBindAck && h.type != kAlterContextResp)
        return RPC_S_PROTOCOL_ERROR;
    Reader r(fragment.data(), end, kHeaderSize);
    ack->zeroRuns = (h.flags & kZeroRun) != 0;
    ack->maxXmit = r.U16();
    ack->maxRecv = r.U16();
    ack->assocGroup = r.U32();
    uint16_t secondary = r.U16();
    // The address has variable length and is followed by padding: with 5 bytes it ends at 31 and
    // the results start at 32.
    r.Skip(secondary);
    r.Align(4);
    uint8_t results = r.U8();
    r.Skip(3);
    if (!r.ok() || results == 0)
        return RPC_S_PROTOCOL_ERROR;
    // Only the first result is read, which matches the single context EncodeBind offers.
    ack->result = r.U16();
    ack->reason = r.U16();
    // Read to make sure it is present; its value is not compared with kNdrSyntax.
    r.Syntax();
    return r.ok() ? RPC_S_OK : RPC_S_PROTOCOL_ERROR;
}

std::vector<uint8_t> EncodeBindNak(uint32_t callId, const BindNak& nak) {
    Writer w;
    w.Header(kBindNak, kFirstFrag | kLastFrag, callId);
    w.U16(nak.reason);
    w.U16(0);
    w.U32(nak.status);
    return w.Finish();
}

RPC_STATUS DecodeBindNak(const std::vector<uint8_t>& fragment, BindNak* nak) {
    Header h;
    size_t end;
    if (RPC_STATUS s = BodyBounds(fragment, &h, &end))
        return s;
    if (h.type != kBindNak)
        return RPC_S_PROTOCOL_ERROR;
    Reader r(fragment.data(), end, kHeaderSize);
    nak->reason = r.U16();
    r.Skip(2);
    nak->status = r.U32();
    if (!r.ok()) { // a peer that sends only the reason
        // A partial status may already have been read, so it is replaced by 0.
        nak->status = 0;
        return RPC_S_OK;
    }
    return RPC_S_OK;
}

// extraFlags is added to the first and last flags, since a fault is always one fragment.
std::vector<uint8_t> EncodeFault(uint32_t callId, const Fault& fault, uint8_t extraFlags) {
    Writer w;
    w.Header(kFault, uint8_t(kFirstFrag | kLastFrag | extraFlags), callId);
    w.U32(0);
    w.U16(fault.contextId);
    w.U8(0);
    w.U8(0);
    w.U32(fault.status);
    w.U32(0);
    return w.Finish();
}

RPC_STATUS DecodeFault(const std::vector<uint8_t>& fragment, Fault* fault) {
    Header h;
    size_t end;
    if (RPC_STATUS s = BodyBounds(fragment, &h, &end))
        return s;
    if (h.type != kFault)
        return RPC_S_PROTOCOL_ERROR;
    Reader r(fragment.data(), end, kHeaderSize);
    // The allocation hint, which EncodeFault sends as 0, is read past.
    r.U32();
    fault->contextId = r.U16();
    r.Skip(2);
    fault->status = r.U32();
    return r.ok() ? RPC_S_OK : RPC_S_PROTOCOL_ERROR;
}

// A bare header with call id 0, as it belongs to no call.
std::vector<uint8_t> EncodeShutdown() {
    Writer w;
    w.Header(kShutdown, kFirstFrag | kLastFrag, 0);
    return w.Finish();
}

// Appends to wire without clearing it, so several calls can share one buffer. The allocation hint
// is the size of the whole stub and is the same in each fragment.
void EncodeRequestTo(std::vector<uint8_t>* wire, uint32_t callId, const Request& request,
                     const std::vector<uint8_t>& stub, uint16_t maxFrag, bool zeroRuns) {
    AppendCall(wire, kRequest, callId, uint32_t(stub.size()), request.contextId, request.opnum,
               request.object, stub, maxFrag, zeroRuns);
}

void EncodeResponseTo(std::vector<uint8_t>* wire, uint32_t callId, const Response& response,
                      const std::vector<uint8_t>& stub, uint16_t maxFrag, bool zeroRuns) {
    // The opnum argument is ignored for responses, so 0 is only a filler.
    AppendCall(wire, kResponse, callId, uint32_t(stub.size()), response.contextId, 0, std::nullopt, stub,
               maxFrag, zeroRuns);
}

std::vector<std::vector<uint8_t>> EncodeRequest(uint32_t callId, const Request& request,
                                                const std::vector<uint8_t>& stub, uint16_t maxFrag,
                                                bool zeroRuns) {
    std::vector<uint8_t> wire;
    EncodeRequestTo(&wire, callId, request, stub, maxFrag, zeroRuns);
    // Gives each fragment its own vector at the price of a second copy; EncodeRequestTo avoids
    // that.
    return Split(wire);
}

std::vector<std::vector<uint8_t>> EncodeResponse(uint32_t callId, const Response& response,
                                                 const std::vector<uint8_t>& stub, uint16_t maxFrag,
                                                 bool zeroRuns) {
    std::vector<uint8_t> wire;
    EncodeResponseTo(&wire, callId, response, stub, maxFrag, zeroRuns);
    return Split(wire);
}

// Handles one fragment and adds its data to stub without clearing it. The caller starts with an
// empty stub and watches the first and last flags itself.
RPC_STATUS DecodeRequest(const std::vector<uint8_t>& fragment, Request* request, std::vector<uint8_t>* stub) {
    Header h;
    size_t end;
    if (RPC_STATUS s = BodyBounds(fragment, &h, &end))
        return s;
    if (h.type != kRequest)
        return RPC_S_PROTOCOL_ERROR;
    Reader r(fragment.data(), end, kHeaderSize);
    request->allocHint = r.U32();
    request->contextId = r.U16();
    request->opnum = r.U16();
    // The flag decides whether 16 more bytes precede the stub data, which then starts at byte 40
    // instead of 24. Without it, an object from an earlier fragment is cleared.
    if (h.flags & kObjectUuid)
        request->object = r.Guid();
    else
        request->object.reset();
    if (!r.ok())
        return RPC_S_PROTOCOL_ERROR;
    return AppendStub(fragment, h, r.pos(), end, stub);
}

RPC_STATUS DecodeResponse(const std::vector<uint8_t>& fragment, Response* response,
                          std::vector<uint8_t>* stub) {
    Header h;
    size_t end;
    if (RPC_STATUS s = BodyBounds(fragment, &h, &end))
        return s;
    if (h.type != kResponse)
        return RPC_S_PROTOCOL_ERROR;
    Reader r(fragment.data(), end, kHeaderSize);
    response->allocHint = r.U32();
    response->contextId = r.U16();
    r.Skip(2);
    if (!r.ok())
        return RPC_S_PROTOCOL_ERROR;
    return AppendStub(fragment, h, r.pos(), end, stub);
}

// Three strings in a fixed order, each as a byte count and UTF-16LE units without a terminator:
// "ab" is 4 and then 4 bytes. There is no header, so Finish is not used.
std::vector<uint8_t> EncodeCredentials(const Credentials& credentials) {
    Writer w;
    for (const std::wstring* text : {&credentials.user, &credentials.domain, &credentials.password}) {
        std::string units = platform::ToUtf16LE(*text);
        w.U32(uint32_t(units.size()));
        w.bytes.insert(w.bytes.end(), units.begin(), units.end());
    }
    return std::move(w.bytes);
}

RPC_STATUS DecodeCredentials(const std::vector<uint8_t>& value, Credentials* credentials) {
    Reader r(value.data(), value.size(), 0);
    for (std::wstring* text : {&credentials->user, &credentials->domain, &credentials->password}) {
        uint32_t n = r.U32();
        // Need comes before the view is built, so the view stays inside value; it also fails when
        // the count itself was cut short. An odd size would end in half a unit.
        if (!r.Need(n) || n % 2)
            return RPC_S_PROTOCOL_ERROR;
        *text =
            platform::FromUtf16LE(std::string_view(reinterpret_cast<const char*>(value.data()) + r.pos(), n));
        // Moves on only now, because the view above starts at the current position.
        r.Skip(n);
    }
    return r.ok() ? RPC_S_OK : RPC_S_PROTOCOL_ERROR;
}

} // namespace platform::rpc::pdu
