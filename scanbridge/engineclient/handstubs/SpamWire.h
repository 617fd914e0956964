// Wide and narrow forms of the anti-spam procedures' strings and buffers on the wire.
#pragma once

#include "EngineStubSupport.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace kyrix::stubs {

// The largest reply buffer or message text a peer may announce.
constexpr LONG kMaxSpamCount = 64 * 1024 * 1024;

template <class Ch> struct spam_wire;

template <> struct spam_wire<WCHAR> {
    using string = std::wstring;
    static void put_string(platform::rpc::NdrEncoder& e, const WCHAR* s) { e.PutWideString(s); }
    static string get_string(platform::rpc::NdrDecoder& d) { return d.GetWideString(); }
    static void put_chars(platform::rpc::NdrEncoder& e, const WCHAR* s, uint32_t n) {
        e.PutWideChars(std::wstring_view(s, n));
    }
    static string get_chars(platform::rpc::NdrDecoder& d) { return d.GetWideChars(); }
};

template <> struct spam_wire<CHAR> {
    using string = std::string;
    static void put_string(platform::rpc::NdrEncoder& e, const CHAR* s) { e.PutAnsiString(s); }
    static string get_string(platform::rpc::NdrDecoder& d) { return d.GetAnsiString(); }
    static void put_chars(platform::rpc::NdrEncoder& e, const CHAR* s, uint32_t n) { e.PutByteArray(s, n); }
    static string get_chars(platform::rpc::NdrDecoder& d) {
        std::vector<uint8_t> b = d.GetByteArray();
        return string(b.begin(), b.end());
    }
};

template <class Ch> void put_full_string(platform::rpc::NdrEncoder& e, const Ch* s) {
    e.PutPointer(s);
    if (s)
        spam_wire<Ch>::put_string(e, s);
}

inline void put_full_long(platform::rpc::NdrEncoder& e, const LONG* p) {
    e.PutPointer(p);
    if (p)
        e.PutI32(*p);
}

inline void put_full_hyper(platform::rpc::NdrEncoder& e, const LONGLONG* p) {
    e.PutPointer(p);
    if (p) {
        e.Align(8);
        e.PutI64(*p);
    }
}

template <class Ch> void put_buffer(platform::rpc::NdrEncoder& e, const Ch* buffer, LONG capacity) {
    e.PutPointer(buffer);
    if (buffer)
        spam_wire<Ch>::put_chars(e, buffer, checked_count(capacity));
}

// Reads a buffer of a given capacity into target (which holds capacity characters);
// false when the pointer was null.
template <class Ch> bool get_buffer(platform::rpc::NdrDecoder& d, Ch* target, LONG capacity) {
    if (!d.GetPointer())
        return false;
    auto text = spam_wire<Ch>::get_chars(d);
    size_t n = checked_count(capacity);
    if (text.size() != n)
        RpcRaiseException(RPC_X_BAD_STUB_DATA);
    if (target)
        std::copy(text.begin(), text.end(), target);
    return true;
}

} // namespace kyrix::stubs
