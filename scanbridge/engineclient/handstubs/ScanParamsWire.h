// scan_params_t on the wire: an NDR fixed structure aligned to 4.
#pragma once

#include "EngineScanRpc.h"

#include "platform/rpc/Ndr.h"

namespace kyrix::stubs {

// Writes field by field, so the compiler's layout of scan_params_t does not matter.
// get_scan_params must read the same fields in the same order.
inline void put_scan_params(platform::rpc::NdrEncoder& e, const scan_params_t& p) {
    e.Align(4);
    // Twelve 32-bit values, 48 bytes in all, starting on the boundary set above.
    for (ULONG v :
         {p.reserved0, p.max_time_ms, p.reserved8, p.max_arch_level, p.max_arch_size, p.max_compression_ratio,
          p.max_size_to_extract, p.ratio_check_threshold, p.flags, p.reserved36, p.reserved40, p.reserved44})
        e.PutU32(v);
    for (CHAR c : p.actions)
        e.PutU8(uint8_t(c));
    // The padding byte is sent like any other field and comes back unchanged.
    e.PutU8(uint8_t(p.pad59));
    e.PutU32(p.reserved60);
    e.PutU32(p.reserved64);
}

// Reads what put_scan_params writes and returns it by value.
inline scan_params_t get_scan_params(platform::rpc::NdrDecoder& d) {
    scan_params_t p{};
    d.Align(4);
    // Lists the twelve members in wire order so that one loop can fill them; moving an entry would
    // silently swap two settings.
    ULONG* fields[] = {&p.reserved0,
                       &p.max_time_ms,
                       &p.reserved8,
                       &p.max_arch_level,
                       &p.max_arch_size,
                       &p.max_compression_ratio,
                       &p.max_size_to_extract,
                       &p.ratio_check_threshold,
                       &p.flags,
                       &p.reserved36,
                       &p.reserved40,
                       &p.reserved44};
    for (ULONG* f : fields)
        *f = d.GetU32();
    // The number of bytes read comes from the size of the array, so both sides need the same
    // declaration of actions.
    for (CHAR& c : p.actions)
        c = CHAR(d.GetU8());
    p.pad59 = CHAR(d.GetU8());
    p.reserved60 = d.GetU32();
    p.reserved64 = d.GetU32();
    return p;
}

} // namespace kyrix::stubs
