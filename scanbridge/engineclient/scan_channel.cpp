/*
 * Receives a scan's results over a polled channel. begin() opens a remote context, pump() fetches
 * blocks and hands them to on_data(), and end() closes the context. scan_callback_target_t cuts
 * each block into length-prefixed frames, and dispatch() unpacks a frame into a callback, a bound
 * output value or the final code. Output destinations must be bound before pump() runs. A non-zero
 * return from a handler travels back through on_data() and stops the pump, whose result is the
 * stored final code.
 */
#include "scanbridge/engineclient/scan_channel.h"

#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

namespace kyrix {

// --- param_bindings_t --------------------------------------------------------------------

struct param_bindings_t::state_t {
    // The destination belongs to the caller and must outlive the pump. The size is compared only
    // for raw values; strings take whatever length arrives.
    struct binding_t {
        uint32_t type;
        void* destination;
        uint32_t size;
    };
    std::map<uint32_t, binding_t> bindings;
    uint32_t final_code = 0;
    // Tells a code sent in a final record from one set locally after a failure.
    bool final_seen = false;
};

param_bindings_t::param_bindings_t() : state_(new state_t) {}

param_bindings_t::~param_bindings_t() {
    delete state_;
}

void param_bindings_t::clear() {
    state_->bindings.clear();
    state_->final_code = 0;
    state_->final_seen = false;
}

void param_bindings_t::bind(uint32_t id, uint32_t type, void* destination, uint32_t size) {
    // emplace keeps the first binding: a second one for the same id is ignored until clear().
    state_->bindings.emplace(id, state_t::binding_t{type, destination, size});
}

// Stores one received value. An unknown id, another type than the bound one or a raw value of
// another size returns false, which dispatch() turns into a stop.
bool param_bindings_t::apply(uint32_t id, uint32_t type, const uint8_t* data, uint32_t n) {
    auto found = state_->bindings.find(id);
    if (found == state_->bindings.end() || found->second.type != type)
        return false;
    const auto& b = found->second;
    if (type == raw && n != b.size)
        return false;
    // A null destination accepts the value and discards it, so the pump goes on.
    if (!b.destination)
        return true;
    switch (type) {
    case raw:
        std::memcpy(b.destination, data, n);
        break;
    case narrow_string:
        static_cast<std::string*>(b.destination)->assign(reinterpret_cast<const char*>(data), n);
        break;
    // An odd last byte is dropped: 5 bytes are read as 4, two UTF-16 units.
    case wide_string:
        *static_cast<std::wstring*>(b.destination) =
            platform::FromUtf16LE(std::string_view(reinterpret_cast<const char*>(data), n & ~1u));
        break;
    // Adds to what is there, so one value can arrive over several records; the two string types
    // replace.
    case append_bytes:
        static_cast<std::string*>(b.destination)->append(reinterpret_cast<const char*>(data), n);
        break;
    default:
        break;
    }
    return true;
}

uint32_t param_bindings_t::final_code() const {
    return state_->final_code;
}

void param_bindings_t::set_final_code(uint32_t code, bool from_final_record) {
    state_->final_code = code;
    if (from_final_record)
        state_->final_seen = true;
}

bool param_bindings_t::final_seen() const {
    return state_->final_seen;
}

// --- cb_client_t -------------------------------------------------------------------------

cb_client_t::cb_client_t(rpc_client_t* owner_client) : owner(owner_client) {
    // A count of one lets a single scan at a time use this object.
    semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
}

// Closing the context makes a remote call through the owner, so the owner must outlive this
// object.
cb_client_t::~cb_client_t() {
    if (owner && context)
        close_context();
    owner = nullptr;
    if (semaphore)
        CloseHandle(semaphore);
}

bool cb_client_t::begin() {
    // The zero wait makes begin() fail at once while another scan holds the channel, instead of
    // blocking.
    if (!semaphore || WaitForSingleObjectEx(semaphore, 0, FALSE) != WAIT_OBJECT_0)
        return false;
    bool ok = engine_call(*owner, [&] { ScanChannelOpen(owner->binding, &context); });
    if (!ok) {
        // A failed open can still have left a context; it is closed before the semaphore is given
        // back, so begin() can be called again.
        if (context)
            close_context();
        ReleaseSemaphore(semaphore, 1, nullptr);
        return false;
    }
    return true;
}

void cb_client_t::end() {
    if (context)
        close_context();
    if (semaphore)
        ReleaseSemaphore(semaphore, 1, nullptr);
}

// Closes the remote context. An unavailable server ends the close at once instead of being retried
// up to the time limit.
void cb_client_t::close_context() {
    if (!context)
        return;
    RPC_STATUS kept = owner->status;
    engine_call(
        *owner, [&] { ScanChannelClose(owner->binding, &context); }, true);
    // A context still set here was not closed by the call, so its local part is freed without the
    // server.
    if (context)
        RpcSsDestroyClientContext(&context);
    context = nullptr;
    // The close does not hide why the scan failed.
    if (kept != 0)
        owner->status = kept;
}

// Returns the byte count, 0 when nothing waits, or -1 when there is no context or the call failed;
// the cause is then in the owner's status.
long cb_client_t::fetch(long capacity, char* buffer) {
    if (!context)
        return -1;
    long result = -1;
    engine_call(
        *owner,
        [&] {
            result = -1;
            result = ScanChannelFetch(owner->binding, context, capacity, buffer);
        },
        true);
    return owner->status == 0 ? result : -1;
}

// Runs until a fetch fails, the time limit passes on an empty fetch, or on_data() returns
// non-zero. The final code is returned in all these cases, so the owner's status and final_seen()
// are needed to tell them apart.
int32_t cb_client_t::pump() {
    constexpr long kCapacity = 65536;
    std::vector<char>& buffer = fetched_;
    buffer.resize(kCapacity);
    // Set once and tested only after an empty fetch, so a scan that keeps sending data may run
    // longer.
    const uint64_t deadline = engine_clock_now() + owner->timeout;
    unsigned empty = 0;
    for (;;) {
        long n = fetch(kCapacity, buffer.data());
        if (n < 0)
            break;
        if (n == 0) {
            // Nothing waits yet: try again at once a few times, then back off briefly,
            // never past the time limit.
            if (engine_clock_now() >= deadline) {
                owner->status = RPC_S_CALL_CANCELLED;
                break;
            }
            // The first three empty fetches in a row are repeated at once; from the fourth on each
            // waits 1 ms. Data resets the count.
            if (++empty > 3)
                SleepEx(1, FALSE);
            continue;
        }
        empty = 0;
        // The size test comes first, so on_data() is never given a length beyond the buffer.
        if (n > kCapacity || on_data(reinterpret_cast<const uint8_t*>(buffer.data()), uint32_t(n)) != 0)
            break;
    }
    return int32_t(final_code());
}

// The base class takes no data, so the first block stops the pump unless a derived class overrides
// this.
int32_t cb_client_t::on_data(const uint8_t*, uint32_t) {
    return 1;
}

// --- scan_callback_target_t --------------------------------------------------------------

namespace {

// Reads fields one after another from a single frame it does not own. Reading past the end throws,
// and on_data() catches that.
class unpacker_t {
public:
    unpacker_t(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
    uint32_t value() {
        need(4);
        uint32_t v;
        // Fields can start at any offset; memcpy avoids an unaligned read.
        std::memcpy(&v, data_ + pos_, 4);
        pos_ += 4;
        return v;
    }
    uint64_t value64() {
        // Two statements fix the order: the low half comes first in the frame.
        uint64_t low = value();
        uint64_t high = value();
        return high << 32 | low;
    }
    std::wstring wide() {
        // The count is in bytes, not characters, and the position moves by all of it even when it
        // is odd.
        uint32_t c = value();
        need(c);
        std::wstring s =
            platform::FromUtf16LE(std::string_view(reinterpret_cast<const char*>(data_ + pos_), c & ~1u));
        pos_ += c;
        return s;
    }
    // The pointer leads into the frame and is valid only as long as the fetched block.
    const uint8_t* bytes(uint32_t* n) {
        *n = value();
        need(*n);
        const uint8_t* p = data_ + pos_;
        pos_ += *n;
        return p;
    }

private:
    void need(uint32_t n) const {
        // pos_ never passes size_, so the subtraction cannot wrap, while pos_ + n could. With size
        // 10 and position 8, a need of 4 throws because 2 is less than 4.
        if (size_ - pos_ < n)
            throw std::out_of_range("no enough data to unpack");
    }
    const uint8_t* data_;
    uint32_t size_;
    uint32_t pos_ = 0;
};

} // namespace

// Each frame is a 4-byte length and its payload. For a 12-byte block with length 8, the payload
// starts at 4, 8 bytes remain, and the position ends at 12. Frames are not joined across blocks.
int32_t scan_callback_target_t::on_data(const uint8_t* buffer, uint32_t length) {
    try {
        uint32_t pos = 0;
        while (length - pos >= 4) {
            uint32_t l;
            std::memcpy(&l, buffer + pos, 4);
            pos += 4;
            if (pos == length || length - pos < l)
                return 0; // a partial frame and what follows it are dropped
            int32_t r = dispatch(buffer + pos, l);
            pos += l;
            if (r != 0)
                return r;
        }
        return 0;
    } catch (...) {
        // Reached for a frame that is too short and for exceptions from the callbacks alike. The
        // scan then ends as cancelled, without counting as a final record.
        set_final_code(ERROR_CANCELLED, false);
        return 1;
    }
}

// The first word is zero to stop; otherwise the second word selects the record. Returning 0 goes
// on to the next frame.
int32_t scan_callback_target_t::dispatch(const uint8_t* payload, uint32_t length) {
    unpacker_t u(payload, length);
    if (u.value() == 0)
        return 1;
    uint32_t kind = u.value();
    scan_callbacks_t& cb = *this;
    switch (kind) {
    case 0: {
        // Fields are read into locals first, because the order in which call arguments are
        // evaluated is not fixed.
        uint32_t v1 = u.value();
        std::wstring name = u.wide();
        uint64_t v2 = u.value64();
        uint64_t v3 = u.value64();
        uint32_t v4 = u.value();
        return cb.object_begin(v1, name.c_str(), v2, v3, v4);
    }
    case 1: {
        uint32_t v1 = u.value(), flags = u.value(), v3 = u.value();
        return cb.object_end(v1, flags, v3);
    }
    case 2: {
        uint32_t a = u.value(), b = u.value(), c = u.value(), d = u.value();
        uint64_t e = u.value64();
        return cb.slot3(a, b, c, d, e);
    }
    case 3:
    case 4:
    case 5:
    case 6:
    // These five kinds share one layout and differ only in the callback they reach.
    case 7: {
        uint32_t a = u.value(), b = u.value();
        std::wstring t = u.wide();
        uint32_t c = u.value();
        switch (kind) {
        case 3:
            return cb.slot4(a, b, t.c_str(), c);
        case 4:
            return cb.slot5(a, b, t.c_str(), c);
        case 5:
            return cb.infected_by(a, b, t.c_str(), c);
        case 6:
            return cb.slot7(a, b, t.c_str(), c);
        default:
            return cb.slot8(a, b, t.c_str(), c);
        }
    }
    case 8: {
        uint32_t a = u.value(), b = u.value();
        return cb.slot9(a, b);
    }
    case 9:
        return cb.slot10(u.value());
    case 10:
    case 11: {
        uint32_t a = u.value(), b = u.value();
        std::wstring t = u.wide();
        uint32_t c = u.value(), d = u.value();
        return kind == 10 ? cb.slot11(a, b, t.c_str(), c, d) : cb.slot12(a, b, t.c_str(), c, d);
    }
    case 12: {
        uint32_t a = u.value();
        std::wstring t = u.wide();
        return cb.slot13(a, t.c_str());
    }
    case 0xFFFE: {
        uint32_t id = u.value(), type = u.value(), n = 0;
        const uint8_t* data = u.bytes(&n);
        return apply(id, type, data, n) ? 0 : 1;
    }
    case 0xFFFF:
        // Returning 1 stops the pump; frames behind this one in the block are not looked at.
        set_final_code(u.value(), true);
        return 1;
    // An unknown kind is skipped, since on_data() moves on by the frame length whatever was read.
    default:
        return 0;
    }
}

} // namespace kyrix
