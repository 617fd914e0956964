// The scan callback channel: a scan's reports are fetched after the scan call as a
// record stream (ScanChannelFetch), unpacked, and handed to virtual callbacks.
//
// Record stream (little-endian): frames of a 32-bit payload length and the payload; a
// payload is a nonzero word, the record kind, then its fields (value 32-bit, 64-bit
// value low word first, wide string and bytes as a 32-bit byte count and the bytes).
// Kinds 0..12 go to the slots of scan_callbacks_t, 0xFFFE is a bound value
// (param_bindings_t::apply), 0xFFFF the final record with the scan's result code; other
// kinds are skipped. A malformed payload ends the processing with final code 1223.
//
// Where this differs from the system it was written for, on purpose: the pump is bounded
// by the owner's time limit and backs off briefly on empty fetches, and it records
// whether the final record arrived (final_seen), so a broken or truncated stream can be
// told from a scan that ran.
#pragma once

#include "scanbridge/engineclient/rpc_client.h"

#include "EngineScanRpc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kyrix {

struct scan_callbacks_t {
    virtual ~scan_callbacks_t() = default;
    virtual int32_t object_begin(uint32_t, const wchar_t* /*name*/, uint64_t, uint64_t, uint32_t) {
        return 0;
    }
    virtual int32_t object_end(uint32_t, uint32_t /*flags*/, uint32_t) { return 0; }
    virtual int32_t slot3(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t) { return 0; }
    virtual int32_t slot4(uint32_t, uint32_t, const wchar_t*, uint32_t) { return 0; }
    virtual int32_t slot5(uint32_t, uint32_t, const wchar_t*, uint32_t) { return 0; }
    virtual int32_t infected_by(uint32_t, uint32_t /*type*/, const wchar_t* /*name*/, uint32_t) { return 0; }
    virtual int32_t slot7(uint32_t, uint32_t, const wchar_t*, uint32_t) { return 0; }
    virtual int32_t slot8(uint32_t, uint32_t, const wchar_t*, uint32_t) { return 0; }
    virtual int32_t slot9(uint32_t, uint32_t) { return 0; }
    virtual int32_t slot10(uint32_t) { return 0; }
    virtual int32_t slot11(uint32_t, uint32_t, const wchar_t*, uint32_t, uint32_t) { return 0; }
    virtual int32_t slot12(uint32_t, uint32_t, const wchar_t*, uint32_t, uint32_t) { return 0; }
    virtual int32_t slot13(uint32_t, const wchar_t*) { return 0; }
};

// Destinations of engine values by binding id. Types: 0 raw value into a buffer of
// exactly the bound size; 1 replaces a std::string; 2 replaces a std::wstring (UTF-16
// bytes); 3 appends to a std::string. A null destination accepts and drops the value.
class param_bindings_t {
public:
    enum : uint32_t { raw = 0, narrow_string = 1, wide_string = 2, append_bytes = 3 };
    param_bindings_t();
    ~param_bindings_t();
    param_bindings_t(const param_bindings_t&) = delete;
    param_bindings_t& operator=(const param_bindings_t&) = delete;

    void clear();
    // An id that is already bound keeps its first binding.
    void bind(uint32_t id, uint32_t type, void* destination, uint32_t size);
    bool apply(uint32_t id, uint32_t type, const uint8_t* data, uint32_t n);
    uint32_t final_code() const;
    void set_final_code(uint32_t code, bool from_final_record);
    bool final_seen() const;

private:
    struct state_t;
    state_t* state_;
};

class cb_client_t : public virtual scan_callbacks_t, public param_bindings_t {
public:
    explicit cb_client_t(rpc_client_t* owner);
    ~cb_client_t() override;

    bool begin();
    void end();
    int32_t pump();
    virtual int32_t on_data(const uint8_t* buffer, uint32_t length);

    // ScanChannelFetch under the retry rule (1722 ends it); -1 when it failed.
    long fetch(long capacity, char* buffer);
    void close_context();

    scan_context_t context = nullptr;
    HANDLE semaphore = nullptr;
    rpc_client_t* owner = nullptr;

private:
    std::vector<char> fetched_; // the fetch buffer, kept from scan to scan
};

class scan_callback_target_t : public cb_client_t {
public:
    explicit scan_callback_target_t(rpc_client_t* owner) : cb_client_t(owner) {}
    int32_t on_data(const uint8_t* buffer, uint32_t length) override;

private:
    int32_t dispatch(const uint8_t* payload, uint32_t length);
};

} // namespace kyrix
