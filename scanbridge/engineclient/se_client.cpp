/*
 * Runs scans over RPC and turns their record stream into return values. A scan method calls begin,
 * binds the caller's outputs to value ids and passes the engine call to run, which pumps the
 * stream into those outputs and the callbacks and then calls end. finish reduces the outcome to 0
 * or -1 and leaves the reason in status. Bindings and current_params belong to the object and are
 * set anew for an operation, so operations on one object must not overlap.
 */
#include "scanbridge/engineclient/se_client.h"

#include "scanbridge/engineclient/scan_path.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

namespace kyrix {

// Matches "\device\" in any letter case. "\Device\Mup\x" passes, while "\Devices\x" fails because
// the eighth character must be a backslash. A short string fails at its terminator, so nothing
// behind it is read.
bool is_nt_device_path(const wchar_t* path) {
    if (!path || path[0] != L'\\')
        return false;
    static const wchar_t kDevice[] = L"device";
    for (int i = 0; i < 6; ++i)
        if (!path[1 + i] || std::towlower(wint_t(path[1 + i])) != wint_t(kDevice[i]))
            return false;
    return path[7] == L'\\';
}

// The interface specification is passed on only when the endpoint mapper is to be used.
// base_client_t is constructed first, so the callback target can take this object as its owner.
se_client_t::se_client_t(uint64_t timeout_ms, bool use_endpoint_mapper, const char* endpoint,
                         const char* protocol, const char* network_address, bool dynamic_identity)
    : base_client_t(use_endpoint_mapper ? EngineScanRpc_v1_0_c_ifspec : nullptr, timeout_ms, endpoint,
                    protocol, network_address, dynamic_identity),
      scan_callback_target_t(this) {}

se_client_t::~se_client_t() = default;

// The final record is checked before the pump's result, so a pump that returned 0 without one
// still fails. A nonzero status that is already there is kept.
int32_t se_client_t::finish(int32_t pumped) {
    if (!final_seen()) {
        // A malformed stream left its code (1223); a stream that just broke off has none.
        if (status == 0)
            status = final_code() ? RPC_STATUS(final_code()) : ERROR_INVALID_DATA;
        return -1;
    }
    if (pumped != 0) {
        status = pumped;
        return -1;
    }
    return 0;
}

// The stream is pumped only after the call went through, but end runs either way to match the
// caller's begin. The call is made under the retry rule, so it must be repeatable.
template <class Call> int32_t se_client_t::run(Call call) {
    int32_t result = -1;
    if (engine_call(*this, [&] {
            call();
            result = 0;
        }))
        result = finish(pump());
    else
        result = -1;
    end();
    return result;
}

int32_t se_client_t::scan_buffer(const scan_params_t* params, const void* data, uint32_t length,
                                 void** cured_data, uint32_t* cured_size, uint32_t* result, uint64_t* value) {
    if (!begin())
        return -1;
    std::string cured;
    // Must come before the binds: an id keeps its first binding, so destinations of an earlier
    // operation would otherwise win.
    param_bindings_t::clear();
    param_bindings_t::bind(0, append_bytes, &cured, 0);
    param_bindings_t::bind(1, raw, result, 4);
    param_bindings_t::bind(2, raw, value, 8);
    if (result)
        *result = 0;
    if (cured_data)
        *cured_data = nullptr;
    if (cured_size)
        *cured_size = 0;
    current_params = params;
    // The caller's parameters are const and the RPC call takes a writable pointer, so it gets a
    // copy.
    scan_params_t copy = *params;
    // value goes both ways: its content is sent with the call and then overwritten by bound value
    // 2. That is why it is not zeroed with the other outputs.
    LONGLONG sent = value ? LONGLONG(*value) : 0;
    int32_t r = run([&] {
        ScanBuffer(binding, context, &copy, static_cast<CHAR*>(const_cast<void*>(data)), LONG(length), sent);
    });
    current_params = nullptr;
    if (r == 0 && cured_data && cured_size) {
        // Rounds up to a multiple of 8 that is above the size: 0 and 5 give 8, and 8 gives 16.
        // Even an empty result therefore gets a block, which the caller frees; cured_size holds
        // the exact byte count.
        void* block = std::malloc((cured.size() + 8) & ~size_t(7));
        if (!block) {
            status = E_OUTOFMEMORY;
            return -1;
        }
        std::memcpy(block, cured.data(), cured.size());
        *cured_data = block;
        *cured_size = uint32_t(cured.size());
    }
    return r;
}

// Sends the path as given, a null one as an empty string. It neither zeroes result nor sets
// current_params; scan_file does both around it. The ids are numbered differently from those in
// scan_buffer: here 0 is the result.
int32_t se_client_t::scan_path(const scan_params_t* params, const wchar_t* path, uint32_t* result,
                               uint64_t* value, uint32_t* value32) {
    if (!begin())
        return -1;
    param_bindings_t::clear();
    param_bindings_t::bind(0, raw, result, 4);
    param_bindings_t::bind(1, raw, value, 8);
    param_bindings_t::bind(2, raw, value32, 4);
    scan_params_t copy = *params;
    std::wstring p = path ? path : L"";
    return run([&] { ScanFile(binding, context, &copy, p.data()); });
}

int32_t se_client_t::scan_file(const scan_params_t* params, const wchar_t* path, uint32_t* result,
                               uint64_t* value, bool, uint32_t* value32) {
    if (result)
        *result = 0;
    // Lets get_option answer from these parameters while callbacks run. It points at the caller's
    // object, so it is cleared before returning.
    current_params = params;
    int32_t r;
    if (remote || !path || path[0] == L'/' || is_nt_device_path(path)) {
        // POSIX paths are what the engine here opens; they go unchanged, as device
        // paths and paths for a remote engine do.
        r = scan_path(params, path, result, value, value32);
    } else {
        wchar_t* normalised = normalize_scan_path(path);
        wchar_t* translated = normalised && is_nt ? to_nt_scan_path(normalised) : nullptr;
        // Takes the best form that could be made, so a failed translation or normalisation does
        // not stop the scan.
        const wchar_t* sent = translated ? translated : (normalised ? normalised : path);
        // Nothing is pre-read: the engine reads the file itself and the page cache
        // serves it as well without a read started here.
        r = scan_path(params, sent, result, value, value32);
        // Freed only after the scan, since sent may point into either block. free accepts null.
        std::free(translated);
        std::free(normalised);
    }
    current_params = nullptr;
    return r;
}

template <class Call>
int32_t se_client_t::run_with_value(const scan_params_t* params, uint32_t* value, Call call) {
    if (!begin())
        return -1;
    param_bindings_t::clear();
    param_bindings_t::bind(0, raw, value, 4);
    if (value)
        *value = 0;
    current_params = params;
    scan_params_t copy = *params;
    int32_t r = run([&] { call(&copy); });
    current_params = nullptr;
    return r;
}

namespace {
// Changes a copy, so the caller's parameters keep their own first action.
scan_params_t with_action(const scan_params_t* params, bool action) {
    scan_params_t copy = *params;
    copy.actions[0] = CHAR(action ? 1 : 0);
    return copy;
}
} // namespace

int32_t se_client_t::call_proc6(const scan_params_t* params, uint32_t* value) {
    return run_with_value(params, value, [&](scan_params_t* copy) { ScanProc6(binding, context, copy); });
}

// The changed copy has to live until the inner call returns, because current_params points at it
// meanwhile.
int32_t se_client_t::call_proc6(const scan_params_t* params, uint32_t* value, bool action) {
    scan_params_t copy = with_action(params, action);
    return call_proc6(&copy, value);
}

int32_t se_client_t::call_proc7(char c, const scan_params_t* params, uint32_t* value) {
    return run_with_value(params, value,
                          [&](scan_params_t* copy) { ScanProc7(binding, context, copy, CHAR(c)); });
}

int32_t se_client_t::call_proc7(char c, const scan_params_t* params, uint32_t* value, bool action) {
    scan_params_t copy = with_action(params, action);
    return call_proc7(c, &copy, value);
}

int32_t se_client_t::call_proc8(const scan_params_t* params, uint32_t* value) {
    return run_with_value(params, value, [&](scan_params_t* copy) { ScanProc8(binding, context, copy); });
}

// Needs no context and no record stream, since the answer comes back in the call's own arguments.
// Both outputs are written even on failure, so the return value has to be checked first.
int32_t se_client_t::fetch_proc10(uint32_t* size, char** block) {
    LONG n = 0;
    CHAR* b = nullptr;
    // The resets are inside the lambda so that a repeated attempt starts from empty values.
    bool ok = engine_call(*this, [&] {
        n = 0;
        b = nullptr;
        ScanProc10(binding, &n, &b);
    });
    current_params = nullptr;
    if (size)
        *size = uint32_t(n);
    // Ownership of the block passes to the caller; without a place to put it, it is freed here.
    if (block)
        *block = b;
    else
        std::free(b);
    return ok ? 0 : -1;
}

// Answers from the running operation's parameters, and with 0 outside of one. Kind 4 is 1 when
// either bit of 0x802 is set, so flags of 0x800 or 0x2 are enough.
uint32_t se_client_t::get_option(uint32_t kind, void*) {
    if (!current_params)
        return 0;
    if (kind == 4)
        return (current_params->flags & 0x802) ? 1 : 0;
    if (kind == 5)
        return (current_params->flags & 0x4) ? 1 : 0;
    return 0;
}

} // namespace kyrix
