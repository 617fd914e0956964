/*
 * Runs the base operations over a second binding, `base`, kept beside the client's own. Each
 * operation hands engine_call a lambda that performs one try, then copies the status of `base` to
 * the object and turns a failed call into a fixed return value.
 */
#include "scanbridge/engineclient/base_client.h"

#include <cstdlib>

namespace kyrix {

// An object made without an interface leaves `base` without one too. An error of the own binding
// takes precedence: that of `base` shows only when the own status is 0.
base_client_t::base_client_t(RPC_IF_HANDLE spec, uint64_t timeout_ms, const char* endpoint,
                             const char* protocol, const char* network_address, bool dynamic_identity)
    : rpc_client_t(spec, timeout_ms, endpoint, protocol, network_address, dynamic_identity),
      base(spec ? EngineBaseRpc_v1_8_c_ifspec : nullptr, timeout_ms, endpoint, protocol, network_address,
           dynamic_identity) {
    if (status == 0 && base.status != 0)
        status = base.status;
}

ULONG base_client_t::get_engine_info(engine_version_t* version_a, engine_version_t* version_b, LONG* value_c,
                                     LONG* value_d, WCHAR** text, LONG* record_count,
                                     base_file_record_t** records) {
    LONG text_length = 0;
    bool ok = engine_call(base, [&] {
        *text = nullptr;
        *record_count = 0;
        *records = nullptr;
        EngineGetInfo(base.binding, version_a, version_b, value_c, value_d, &text_length, text, record_count,
                      records);
    });
    status = base.status;
    if (!ok)
        return 0;
    ULONG newest = 0;
    bool any = false;
    // A reply may carry a count but no records, so the pointer is tested as well. With (state 1,
    // time 50), (state 0, time 90) and (state 1, time 70) the result is 70.
    for (LONG i = 0; *records && i < *record_count; ++i) {
        const base_file_record_t& r = (*records)[i];
        if (r.state == 1 && (!any || r.time > newest)) {
            newest = r.time;
            any = true;
        }
    }
    return any ? newest : 1;
}

LONG base_client_t::is_engine_ready() {
    LONG result = 0;
    bool ok = engine_call(base, [&] {
        result = 0;
        result = EngineIsReady(base.binding);
    });
    status = base.status;
    return ok ? result : 0;
}

LONG base_client_t::reload_bases() {
    LONG result = -1;
    bool ok = engine_call(base, [&] {
        // EngineReloadBases raises an error for a null text, so an empty string is passed.
        WCHAR empty[1] = {0};
        result = -1;
        result = EngineReloadBases(base.binding, empty);
    });
    status = base.status;
    return ok ? result : -1;
}

void free_engine_info(WCHAR* text, LONG record_count, base_file_record_t* records) {
    std::free(text);
    if (records)
        for (LONG i = 0; i < record_count; ++i)
            std::free(records[i].name);
    std::free(records);
}

} // namespace kyrix
