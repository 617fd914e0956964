/*
 * Serialises scan results as length-prefixed, little-endian records and queues them for a reader
 * to drain in blocks. RecordWriter gathers a payload field by field, Frame closes it with its
 * length, and the result goes to Push. Fetch then packs waiting frames into the caller's buffer.
 * One mutex guards the queue and the two fault switches, so pushing and fetching may run on
 * different threads.
 */
#include "standins/engine/ScanChannel.h"

#include "platform/base/Text.h"
#include "platform/rpc/Rpc.h"

#include <cstring>

namespace kvengine {

namespace {
// Shifts fix the order to low byte first on any host: 0x0102 becomes 02 01 00 00.
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(char((v >> (8 * i)) & 0xFF));
}
} // namespace

RecordWriter::RecordWriter(uint32_t kind) {
    Put32(payload_, 1);
    Put32(payload_, kind);
}

RecordWriter& RecordWriter::Value(uint32_t v) {
    Put32(payload_, v);
    return *this;
}

RecordWriter& RecordWriter::Value64(uint64_t v) {
    Put32(payload_, uint32_t(v));
    Put32(payload_, uint32_t(v >> 32));
    return *this;
}

RecordWriter& RecordWriter::Wide(const std::wstring& text) {
    std::string bytes = platform::ToUtf16LE(text);
    return Bytes(bytes.data(), bytes.size());
}

RecordWriter& RecordWriter::Bytes(const void* data, size_t size) {
    Put32(payload_, uint32_t(size));
    payload_.append(static_cast<const char*>(data), size);
    return *this;
}

// The length leaves out its own four bytes: a record with one Value has a 12-byte payload and a
// 16-byte frame.
std::string RecordWriter::Frame() const {
    std::string frame;
    Put32(frame, uint32_t(payload_.size()));
    return frame + payload_;
}

void ScanContext::Push(std::string frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
}

void ScanContext::SetEmptyFetches(unsigned n) {
    std::lock_guard<std::mutex> lock(mutex_);
    emptyFetches_ = n;
}

void ScanContext::SetSplit() {
    std::lock_guard<std::mutex> lock(mutex_);
    split_ = true;
}

size_t ScanContext::Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
}

long ScanContext::Fetch(char* buffer, long capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (emptyFetches_ > 0) {
        --emptyFetches_;
        return 0;
    }
    size_t used = 0;
    // With fewer than two frames the switch stays armed. Frames of 10 and 12 bytes return 16; the
    // last 6 lead the next fetch, without a length word of their own.
    if (split_ && frames_.size() >= 2) {
        // The first frame whole, then half of the second; the rest follows next time.
        split_ = false;
        std::string first = std::move(frames_.front());
        frames_.pop_front();
        std::string& second = frames_.front();
        size_t half = second.size() / 2;
        if (first.size() + half <= size_t(capacity)) {
            std::memcpy(buffer, first.data(), first.size());
            std::memcpy(buffer + first.size(), second.data(), half);
            second.erase(0, half);
            return long(first.size() + half);
        }
        frames_.push_front(std::move(first));
    }
    // Without this check the loop below would return 0, which reads like an empty queue.
    if (!frames_.empty() && frames_.front().size() > size_t(capacity))
        RpcRaiseException(RPC_X_BYTE_COUNT_TOO_SMALL);
    while (!frames_.empty() && used + frames_.front().size() <= size_t(capacity)) {
        std::memcpy(buffer + used, frames_.front().data(), frames_.front().size());
        used += frames_.front().size();
        frames_.pop_front();
    }
    return long(used);
}

} // namespace kvengine
