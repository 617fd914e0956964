// kyrix::base_client_t: a client of one engine interface that also holds a binding to
// the engine's base interface (EngineBaseRpc), with the three base operations the
// system uses. Each operation runs under the engine call retry rule on `base`; after
// it the object's `status` is that of `base`.
#pragma once

#include "scanbridge/engineclient/rpc_client.h"

#include "EngineBaseRpc.h"

namespace kyrix {

class base_client_t : public rpc_client_t {
public:
    base_client_t(RPC_IF_HANDLE if_spec = nullptr, uint64_t timeout_ms = 0, const char* endpoint = nullptr,
                  const char* protocol = nullptr, const char* network_address = nullptr,
                  bool dynamic_identity = false);
    ~base_client_t() override = default;

    // 0 when the call failed; else the newest time among the records of state 1, or 1
    // when no record has state 1. text, record_count and records are set to zero before
    // each try; the caller frees the text, each name and the records with free.
    ULONG get_engine_info(engine_version_t* version_a, engine_version_t* version_b, LONG* value_c,
                          LONG* value_d, WCHAR** text, LONG* record_count, base_file_record_t** records);
    // The engine's answer (nonzero: ready), 0 when the call failed.
    LONG is_engine_ready();
    // The engine's answer (0: accepted), -1 when the call failed.
    LONG reload_bases();

    rpc_client_t base;
};

// Frees what get_engine_info handed out.
void free_engine_info(WCHAR* text, LONG record_count, base_file_record_t* records);

} // namespace kyrix
