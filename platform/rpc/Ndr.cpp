/*
 * Writes and reads values in little-endian NDR form, each number aligned to its own size. The
 * encoder appends to a caller's buffer, while the decoder walks over one with a position that
 * advances through Take, which checks the bounds. Composite types are built from the small calls,
 * so each Get must mirror the order of its Put. Malformed input ends in an exception from Bad.
 */
#include "platform/rpc/Ndr.h"

#include "platform/base/Text.h"

namespace platform::rpc {

// --- encoder --------------------------------------------------------------------------

void NdrEncoder::Raw(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out_->insert(out_->end(), p, p + size);
}

// Alignment counts from the start of the output buffer: at size 5, Align(4) adds three zero bytes.
// Anything already in the buffer therefore shifts the padding.
void NdrEncoder::Align(size_t n) {
    while (out_->size() % n)
        out_->push_back(0);
}

void NdrEncoder::PutU16(uint16_t v) {
    Align(2);
    // Shifts fix the byte order on the wire whatever the host's own order is.
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Raw(b, 2);
}

void NdrEncoder::PutU32(uint32_t v) {
    Align(4);
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Raw(b, 4);
}

void NdrEncoder::PutU64(uint64_t v) {
    Align(8);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    Raw(b, 8);
}

void NdrEncoder::PutFloat(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    PutU32(u);
}

void NdrEncoder::PutDouble(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    PutU64(u);
}

void NdrEncoder::PutGuid(const GUID& g) {
    PutU32(g.Data1);
    PutU16(g.Data2);
    PutU16(g.Data3);
    // The last eight bytes are a plain array and go out unswapped.
    Raw(g.Data4, 8);
}

void NdrEncoder::PutByteArray(const void* data, uint32_t count) {
    PutConformance(count);
    Raw(data, count);
}

void NdrEncoder::PutPointer(const void* pointer) {
    if (!pointer) {
        PutU32(0);
        return;
    }
    // Each non-null pointer gets its own id, 4 above the previous one; 0 is kept for null.
    PutU32(nextReferent_);
    nextReferent_ += 4;
}

void NdrEncoder::PutWideString(std::wstring_view text) {
    std::string units = platform::ToUtf16LE(text);
    // Counts UTF-16 units with the terminator, not wchar_t: "ab" gives 3, and a character that
    // needs a surrogate pair counts as two.
    uint32_t count = uint32_t(units.size() / 2 + 1);
    PutConformance(count);
    PutVariance(count);
    Raw(units.data(), units.size());
    PutBytes("\0", 2);
}

void NdrEncoder::PutUniqueWideString(const wchar_t* text) {
    PutPointer(text);
    if (text)
        PutWideString(text);
}

void NdrEncoder::PutAnsiString(std::string_view text) {
    uint32_t count = uint32_t(text.size() + 1);
    PutConformance(count);
    PutVariance(count);
    Raw(text.data(), text.size());
    PutU8(0);
}

void NdrEncoder::PutWideChars(std::wstring_view text) {
    std::string units = platform::ToUtf16LE(text);
    // A counted array, not a string: no variance and no terminator, so GetWideChars has to read
    // it.
    PutConformance(uint32_t(units.size() / 2));
    Raw(units.data(), units.size());
}

void NdrEncoder::PutContextHandle(const NDR_CONTEXT_WIRE& wire) {
    PutU32(wire.Attributes);
    PutGuid(wire.Uuid);
}

void NdrEncoder::PutInterfaceBlob(const std::vector<uint8_t>* reference) {
    PutPointer(reference);
    if (!reference)
        return;
    // The size goes out twice, as a field and again as the array's conformance; GetInterfaceBlob
    // insists that the two agree.
    PutU32(uint32_t(reference->size()));
    PutByteArray(reference->data(), uint32_t(reference->size()));
}

// --- decoder --------------------------------------------------------------------------

void NdrDecoder::Bad() {
    throw RpcException(RPC_X_BAD_STUB_DATA);
}

const uint8_t* NdrDecoder::Take(size_t size) {
    // Compared with the remainder because pos_ + size could wrap around for a huge size. It relies
    // on pos_ never passing size_.
    if (size > size_ - pos_)
        Bad();
    const uint8_t* p = data_ + pos_;
    pos_ += size;
    return p;
}

void NdrDecoder::Align(size_t n) {
    // At position 5 with n = 4 this skips 3 bytes, at position 8 none. Padding missing at the end
    // of the data is an error.
    size_t pad = (n - pos_ % n) % n;
    Take(pad);
}

uint8_t NdrDecoder::GetU8() {
    return *Take(1);
}

uint16_t NdrDecoder::GetU16() {
    Align(2);
    const uint8_t* p = Take(2);
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t NdrDecoder::GetU32() {
    Align(4);
    const uint8_t* p = Take(4);
    // Each byte is widened first, since shifting a promoted int by 24 could reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t NdrDecoder::GetU64() {
    Align(8);
    const uint8_t* p = Take(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

float NdrDecoder::GetFloat() {
    uint32_t u = GetU32();
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

double NdrDecoder::GetDouble() {
    uint64_t u = GetU64();
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}

GUID NdrDecoder::GetGuid() {
    GUID g;
    g.Data1 = GetU32();
    g.Data2 = GetU16();
    g.Data3 = GetU16();
    GetBytes(g.Data4, 8);
    return g;
}

void NdrDecoder::GetBytes(void* target, size_t size) {
    const uint8_t* p = Take(size);
    // An empty read may come with a null target, which memcpy must not be given.
    if (size)
        std::memcpy(target, p, size);
}

// Refuses a count that the remaining bytes cannot hold, before a caller allocates for it: 1000
// elements of 2 bytes fail when 500 bytes are left. The product is 64 bits wide so it cannot wrap.
uint32_t NdrDecoder::GetConformance(size_t elementSize) {
    uint32_t count = GetU32();
    if (count > kMaxElements)
        Bad();
    // Elements that occupy no bytes on the wire cannot be counted against the buffer.
    if (elementSize && uint64_t(count) * elementSize > Remaining())
        Bad();
    return count;
}

uint32_t NdrDecoder::GetVariance(uint32_t max, size_t elementSize) {
    uint32_t offset = GetU32();
    uint32_t actual = GetU32();
    // Only arrays sent from their first element are accepted, and never more elements than the
    // maximum announced before.
    if (offset != 0 || actual > max)
        Bad();
    if (elementSize && uint64_t(actual) * elementSize > Remaining())
        Bad();
    return actual;
}

std::vector<uint8_t> NdrDecoder::GetByteArray() {
    uint32_t count = GetConformance(1);
    const uint8_t* p = Take(count);
    return std::vector<uint8_t>(p, p + count);
}

std::wstring NdrDecoder::Utf16(const uint8_t* units, uint32_t count) {
    return platform::FromUtf16LE(std::string_view(reinterpret_cast<const char*>(units), size_t(count) * 2));
}

std::wstring NdrDecoder::GetWideString() {
    // Size 0 skips the buffer check, as the maximum may exceed what was sent; the actual count is
    // checked next.
    uint32_t max = GetConformance(0);
    uint32_t actual = GetVariance(max, 2);
    if (actual == 0)
        Bad(); // a [string] always carries its terminator
    const uint8_t* p = Take(size_t(actual) * 2);
    // For "ab" the count is 3, six bytes are taken, bytes 4 and 5 must be zero and two units are
    // returned. The test for 0 above keeps these indexes from running below the start.
    if (p[actual * 2 - 2] != 0 || p[actual * 2 - 1] != 0)
        Bad();
    return Utf16(p, actual - 1);
}

std::wstring NdrDecoder::GetUniqueWideString(bool* isNull) {
    bool present = GetPointer();
    // Null and empty both return an empty string; only this flag tells them apart.
    if (isNull)
        *isNull = !present;
    return present ? GetWideString() : std::wstring();
}

std::string NdrDecoder::GetAnsiString() {
    uint32_t max = GetConformance(0);
    uint32_t actual = GetVariance(max, 1);
    if (actual == 0)
        Bad();
    const uint8_t* p = Take(actual);
    if (p[actual - 1] != 0)
        Bad();
    return std::string(reinterpret_cast<const char*>(p), actual - 1);
}

std::wstring NdrDecoder::GetWideChars() {
    uint32_t count = GetConformance(2);
    return Utf16(Take(size_t(count) * 2), count);
}

NDR_CONTEXT_WIRE NdrDecoder::GetContextHandle() {
    NDR_CONTEXT_WIRE wire;
    wire.Attributes = GetU32();
    wire.Uuid = GetGuid();
    return wire;
}

bool NdrDecoder::GetInterfaceBlob(std::vector<uint8_t>* reference) {
    if (!GetPointer()) {
        reference->clear();
        return false;
    }
    uint32_t size = GetU32();
    std::vector<uint8_t> bytes = GetByteArray();
    // Checked before the result is handed over, so a mismatch leaves *reference as it was.
    if (bytes.size() != size)
        Bad();
    *reference = std::move(bytes);
    // True means the pointer was present, even if the blob has no bytes.
    return true;
}

} // namespace platform::rpc
