// Stub data: an NDR-like little-endian encoding that hand-written and generated stubs
// share. Scalars are aligned to their size (hyper and double to 8) from the start of
// the stub data; structs align to their largest member (the stub calls Align).
//
//   conformant array      u32 max_count, then the elements
//   varying array         u32 offset (0), u32 actual_count, then the elements
//   [string] wchar_t*     u32 max, u32 offset 0, u32 actual, UTF-16LE units with the
//                         terminating zero (actual counts it)
//   unique pointer        u32 referent id (0 = null), then the pointee when not null;
//                         embedded pointers: the stub writes pointees after the
//                         enclosing struct or array, in order
//   ref pointer           the pointee only
//   context handle        u32 attributes, 16-byte uuid (all zeros = null)
//   interface pointer     u32 referent id, u32 size, u32 size, the object reference bytes
//
// Every read is checked against the bytes left and against the counts announced;
// anything that does not fit raises RpcException(RPC_X_BAD_STUB_DATA).
#pragma once

#include "platform/rpc/Rpc.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rpc {

class NdrEncoder {
public:
    NdrEncoder() = default;
    explicit NdrEncoder(std::vector<uint8_t>* target) : out_(target) {}

    void Align(size_t n);
    void PutU8(uint8_t v) { Raw(&v, 1); }
    void PutU16(uint16_t v);
    void PutU32(uint32_t v);
    void PutU64(uint64_t v);
    void PutI8(int8_t v) { PutU8(uint8_t(v)); }
    void PutI16(int16_t v) { PutU16(uint16_t(v)); }
    void PutI32(int32_t v) { PutU32(uint32_t(v)); }
    void PutI64(int64_t v) { PutU64(uint64_t(v)); }
    void PutFloat(float v);
    void PutDouble(double v);
    void PutGuid(const GUID& g);
    void PutBytes(const void* data, size_t size) { Raw(data, size); } // unaligned, no count

    // Conformant array header (max_count) and varying header (offset 0, actual).
    void PutConformance(uint32_t count) { PutU32(count); }
    void PutVariance(uint32_t actual) {
        PutU32(0);
        PutU32(actual);
    }
    // Conformant array of bytes: count then bytes.
    void PutByteArray(const void* data, uint32_t count);
    // Unique/full pointer: the referent id (nonzero for a non-null pointer).
    void PutPointer(const void* pointer);
    // [string] wchar_t*: conformant varying UTF-16 with its terminator. The null
    // pointer is not representable here (use PutPointer first for unique strings).
    void PutWideString(std::wstring_view text);
    void PutUniqueWideString(const wchar_t* text);
    // [string] char* in the ANSI code page (UTF-8).
    void PutAnsiString(std::string_view text);
    // Wide characters as bare UTF-16 units (size_is arrays of wchar_t, no terminator
    // added): count units, then units.
    void PutWideChars(std::wstring_view text);
    void PutContextHandle(const NDR_CONTEXT_WIRE& wire);
    void PutClientContext(NDR_CCONTEXT context) { PutContextHandle(ContextToWire(context)); }
    // An interface pointer as an opaque object reference (null: referent id 0).
    void PutInterfaceBlob(const std::vector<uint8_t>* reference);

    std::vector<uint8_t>& Bytes() { return *out_; }
    size_t Size() const { return out_->size(); }

private:
    void Raw(const void* data, size_t size);
    std::vector<uint8_t> own_;
    std::vector<uint8_t>* out_ = &own_;
    uint32_t nextReferent_ = 0x00020000;
};

class NdrDecoder {
public:
    NdrDecoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit NdrDecoder(const std::vector<uint8_t>& data) : data_(data.data()), size_(data.size()) {}

    void Align(size_t n);
    uint8_t GetU8();
    uint16_t GetU16();
    uint32_t GetU32();
    uint64_t GetU64();
    int8_t GetI8() { return int8_t(GetU8()); }
    int16_t GetI16() { return int16_t(GetU16()); }
    int32_t GetI32() { return int32_t(GetU32()); }
    int64_t GetI64() { return int64_t(GetU64()); }
    float GetFloat();
    double GetDouble();
    GUID GetGuid();
    void GetBytes(void* target, size_t size);
    // Returns a pointer into the buffer after checking size bytes are there.
    const uint8_t* Take(size_t size);

    // A conformance count for elements of elementSize bytes each: fails when the
    // elements cannot all be in the bytes left.
    uint32_t GetConformance(size_t elementSize);
    // Varying header: offset must be 0 and actual no more than max.
    uint32_t GetVariance(uint32_t max, size_t elementSize);
    std::vector<uint8_t> GetByteArray();
    // Referent id; true when the pointer is not null.
    bool GetPointer() { return GetU32() != 0; }
    std::wstring GetWideString();
    // A unique wide string: isNull tells a null pointer from "".
    std::wstring GetUniqueWideString(bool* isNull);
    std::string GetAnsiString();
    std::wstring GetWideChars();
    NDR_CONTEXT_WIRE GetContextHandle();
    // Updates a client context from the answer (see ContextFromWire).
    void GetClientContext(NDR_CCONTEXT* context, RPC_BINDING_HANDLE binding) {
        ContextFromWire(context, GetContextHandle(), binding);
    }
    bool GetInterfaceBlob(std::vector<uint8_t>* reference);

    size_t Remaining() const { return size_ - pos_; }
    size_t Position() const { return pos_; }
    // Stubs call this at the end: trailing garbage is tolerated, as Windows does, but
    // a short buffer has already raised.
    bool AtEnd() const { return pos_ == size_; }

    // The most a stub should ever be asked to allocate for one decoded value.
    static constexpr size_t kMaxElements = 256u * 1024 * 1024;

    // Set by the server for the arguments of a call from the network, in which an
    // interface reference (a local exporter's address) is never accepted.
    void SetFromNetwork(bool fromNetwork) { fromNetwork_ = fromNetwork; }
    bool FromNetwork() const { return fromNetwork_; }

private:
    [[noreturn]] static void Bad();
    std::wstring Utf16(const uint8_t* units, uint32_t count);
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool fromNetwork_ = false;
};

} // namespace platform::rpc
