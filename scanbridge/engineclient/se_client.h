// kyrix::se_client_t: scans of a memory block (ScanBuffer) or of a file named by a path
// (ScanFile) by the scanning engine, one operation at a time per client object. The
// engine's reports reach the scan callbacks (scan_callbacks_t) during the operation;
// operations return -1 on failure (`status` says why) or the scan's final code.
//
// Where this differs from the system it was written for, on purpose: a scan counts as
// done only when the final record arrived with code 0. A stream that breaks off, is
// truncated or malformed, or ends with another code fails the operation (-1; `status`
// is the final code, 1223 for a malformed stream, or ERROR_INVALID_DATA when no final
// record came), so an item is never taken for clean because its report was lost.
//
// Paths: a POSIX absolute path, an NT device path, or any path on a remote client goes
// to the engine unchanged (the engine on this platform opens POSIX paths); a Windows
// drive or UNC path is normalised and translated into the NT namespace (scan_path.h).
#pragma once

#include "scanbridge/engineclient/base_client.h"
#include "scanbridge/engineclient/scan_channel.h"

#include "EngineScanRpc.h"

namespace kyrix {

// Base of se_client_t with no state the system uses.
struct nt_symlink_t {
    virtual ~nt_symlink_t() = default;
};

bool is_nt_device_path(const wchar_t* path);

class se_client_t : public base_client_t, public nt_symlink_t, public scan_callback_target_t {
public:
    se_client_t(uint64_t timeout_ms = 0, bool use_endpoint_mapper = false, const char* endpoint = nullptr,
                const char* protocol = nullptr, const char* network_address = nullptr,
                bool dynamic_identity = false);
    ~se_client_t() override;

    int32_t scan_buffer(const scan_params_t* params, const void* data, uint32_t length, void** cured_data,
                        uint32_t* cured_size, uint32_t* result, uint64_t* value);
    int32_t scan_file(const scan_params_t* params, const wchar_t* path, uint32_t* result, uint64_t* value,
                      bool pre_open, uint32_t* value32);
    int32_t scan_path(const scan_params_t* params, const wchar_t* path, uint32_t* result, uint64_t* value,
                      uint32_t* value32);
    int32_t call_proc6(const scan_params_t* params, uint32_t* value);
    int32_t call_proc6(const scan_params_t* params, uint32_t* value, bool action);
    int32_t call_proc7(char c, const scan_params_t* params, uint32_t* value);
    int32_t call_proc7(char c, const scan_params_t* params, uint32_t* value, bool action);
    int32_t call_proc8(const scan_params_t* params, uint32_t* value);
    int32_t fetch_proc10(uint32_t* size, char** block);
    virtual uint32_t get_option(uint32_t kind, void* unused);

    const scan_params_t* current_params = nullptr;

private:
    // The common frame: begin, bindings, the call under the retry rule, pump, end.
    template <class Call> int32_t run(Call call);
    // A call whose one answer is a 32-bit value; call gets a copy of the parameters.
    template <class Call> int32_t run_with_value(const scan_params_t* params, uint32_t* value, Call call);
    int32_t finish(int32_t pumped);
};

} // namespace kyrix
