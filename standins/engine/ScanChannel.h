// Scan contexts of the stand-in engine and the record stream a scan leaves in its
// context for ScanChannelFetch.
//
// Stream: frames of a 32-bit payload length and the payload; a payload is a nonzero
// word, the record kind and its fields (values 32-bit, 64-bit values low word first,
// wide strings and bytes as a 32-bit byte count and the bytes, UTF-16LE for text).
// Kinds used: 0 object begin, 1 object end, 5 infected by, 0xFFFE a bound value,
// 0xFFFF the final record. A fetch hands out whole frames only.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace kvengine {

enum RecordKind : uint32_t {
    kObjectBegin = 0,
    kObjectEnd = 1,
    kInfectedBy = 5,
    kBinding = 0xFFFE,
    kFinal = 0xFFFF
};

// Result flags of an object, as the client reads them.
enum ResultFlags : uint32_t {
    kInfected = 0x1,
    kSuspicious = 0x4,
    kCured = 0x8,
    kReadError = 0x20,
    kPasswordProtected = 0x100,
    kArchive = 0x1000,
    kMail = 0x80000,
    kContainer = 0x100000,
    kCureError = 0x400000,
    kSkippedObjects = 0x2000000,
    kTooLong = 0x4000000,
    kNoEngines = 0x10000000,
    kTooDeep = 0x20000000,
    kTimedOut = 0x40000000,
    kEngineCrashed = 0x80000000
};

class RecordWriter {
public:
    explicit RecordWriter(uint32_t kind);
    RecordWriter& Value(uint32_t v);
    RecordWriter& Value64(uint64_t v);
    RecordWriter& Wide(const std::wstring& text);
    RecordWriter& Bytes(const void* data, size_t size);
    // The frame: length word and payload.
    std::string Frame() const;
    const std::string& Payload() const { return payload_; }

private:
    std::string payload_;
};

class ScanContext {
public:
    void Push(std::string frame);
    // Moves whole frames, up to capacity bytes, into buffer; returns the byte count.
    // Raises 1782 when the first waiting frame alone is larger than capacity.
    // emptyFetches > 0 answers that many fetches with 0 bytes first; split cuts the
    // next fetch inside its second frame.
    long Fetch(char* buffer, long capacity);
    void SetEmptyFetches(unsigned n);
    void SetSplit();
    size_t Waiting();

private:
    std::mutex mutex_;
    std::deque<std::string> frames_;
    unsigned emptyFetches_ = 0;
    bool split_ = false;
};

} // namespace kvengine
