// Small helpers the generated RPC stubs share (see the interface compiler's rpcstub
// backend): scalars of any size by their C++ type, and strings copied into malloc'd
// memory as [out] strings are handed to callers.
#pragma once

#include "platform/rpc/Ndr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <type_traits>

namespace platform::rpc {

template <class T> void PutScalarValue(NdrEncoder& e, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (sizeof(T) == 1) {
        uint8_t x;
        std::memcpy(&x, &v, 1);
        e.PutU8(x);
    } else if constexpr (sizeof(T) == 2) {
        uint16_t x;
        std::memcpy(&x, &v, 2);
        e.PutU16(x);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t x;
        std::memcpy(&x, &v, 4);
        e.PutU32(x);
    } else {
        static_assert(sizeof(T) == 8);
        uint64_t x;
        std::memcpy(&x, &v, 8);
        e.PutU64(x);
    }
}

template <class T> void GetScalarValue(NdrDecoder& d, T* v) {
    static_assert(std::is_trivially_copyable_v<T>);
    if constexpr (sizeof(T) == 1) {
        uint8_t x = d.GetU8();
        std::memcpy(v, &x, 1);
    } else if constexpr (sizeof(T) == 2) {
        uint16_t x = d.GetU16();
        std::memcpy(v, &x, 2);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t x = d.GetU32();
        std::memcpy(v, &x, 4);
    } else {
        static_assert(sizeof(T) == 8);
        uint64_t x = d.GetU64();
        std::memcpy(v, &x, 8);
    }
}

// The call the generated server stub on this thread serves, for the callbacks its
// routine makes.
inline ServerCall*& CurrentStubCall() {
    static thread_local ServerCall* call = nullptr;
    return call;
}
struct StubCallScope {
    explicit StubCallScope(ServerCall* call) : saved(CurrentStubCall()) { CurrentStubCall() = call; }
    ~StubCallScope() { CurrentStubCall() = saved; }
    StubCallScope(const StubCallScope&) = delete;
    StubCallScope& operator=(const StubCallScope&) = delete;
    ServerCall* saved;
};

// A unique wide string (null stays null), in memory freed with free().
inline wchar_t* GetWideStringCopy(NdrDecoder& d) {
    bool isNull = false;
    std::wstring s = d.GetUniqueWideString(&isNull);
    if (isNull)
        return nullptr;
    auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    if (!p)
        throw RpcException(ERROR_OUTOFMEMORY);
    std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline char* GetAnsiStringCopy(NdrDecoder& d) {
    if (!d.GetPointer())
        return nullptr;
    std::string s = d.GetAnsiString();
    auto* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p)
        throw RpcException(ERROR_OUTOFMEMORY);
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace platform::rpc
