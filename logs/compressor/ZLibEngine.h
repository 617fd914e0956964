// One zlib deflate or inflate pass between a source and a sink. ZLibEngineBase owns
// the stream, two work buffers and the two driver loops; a subclass says where the
// bytes come from and go through Open, Close, FillInput and FlushOutput.
//
// Single-stream image (little-endian): "KRX\0", uncompressed size (u32), Adler-32 of
// the uncompressed data (u32), then one zlib stream to the end.
//
// Pass results: 0 complete, -100 Adler-32 mismatch (output already written), -101 a
// source or sink cannot be opened / short write / output would overflow (also output
// beyond the size the image states), -102 wrong magic, other negatives are zlib's
// own codes.
#pragma once

#include "logs/compressor/LongPathFile.h"

#include <cstdint>
#include <vector>
#include <zlib.h>

constexpr int kZLibResultChecksum = -100;
constexpr int kZLibResultIo = -101;
constexpr int kZLibResultMagic = -102;
constexpr uint32_t kZLibHeaderSize = 12;
extern const unsigned char kZLibMagic[4];

void PutU32(unsigned char* p, uint32_t value);
uint32_t GetU32(const unsigned char* p);

class ZLibEngineBase {
public:
    ZLibEngineBase();
    virtual ~ZLibEngineBase();
    ZLibEngineBase(const ZLibEngineBase&) = delete;
    ZLibEngineBase& operator=(const ZLibEngineBase&) = delete;

    void Reset();
    void SetLevel(int32_t level);
    void SetBufferSize(int32_t size);
    int32_t Level() const { return level; }
    int32_t BufferSize() const { return bufferSize; }
    uint32_t Checksum() const { return checksum; }

    int32_t Compress();
    int32_t Decompress();

protected:
    virtual int32_t Open(bool compressing) = 0;
    virtual int32_t Close(bool compressing) = 0;
    virtual int32_t FillInput() = 0;
    virtual int32_t FlushOutput() = 0;

    z_stream stream;
    int32_t result;
    int32_t level;
    int32_t bufferSize;
    std::vector<unsigned char> inBuffer;
    std::vector<unsigned char> outBuffer;
    uint32_t checksum;
};

// One file into one compressed file and back.
class ZLibEngineFile : public ZLibEngineBase {
public:
    int32_t CompressFile(const wchar_t* source, const wchar_t* destination);
    int32_t DecompressFile(const wchar_t* source, const wchar_t* destination);

protected:
    int32_t Open(bool compressing) override;
    int32_t Close(bool compressing) override;
    int32_t FillInput() override;
    int32_t FlushOutput() override;

private:
    LongPathFile m_source;
    LongPathFile m_sink;
    const wchar_t* m_sourcePath = nullptr;
    const wchar_t* m_sinkPath = nullptr;
    uint32_t m_size = 0;
    bool m_decompressing = false;
    uint64_t m_written = 0;
};

// One buffer into one buffer and back.
class ZLibEngineMemory : public ZLibEngineBase {
public:
    int32_t CompressBuffer(const void* source, uint32_t length, void* destination, uint32_t capacity,
                           uint32_t* outLength);
    int32_t DecompressBuffer(const void* image, uint32_t length, void* destination, uint32_t capacity);
    // The size word of an image's header (-102 for a wrong magic or a short image).
    static int32_t GetUncompressedSize(const void* image, uint32_t length, uint32_t* size);

protected:
    int32_t Open(bool compressing) override;
    int32_t Close(bool compressing) override;
    int32_t FillInput() override;
    int32_t FlushOutput() override;

private:
    const unsigned char* m_source = nullptr;
    unsigned char* m_destination = nullptr;
    const unsigned char* m_sourceCursor = nullptr;
    unsigned char* m_destinationCursor = nullptr;
    uint32_t m_sourceLength = 0;
    uint32_t m_capacity = 0;
    uint32_t m_remaining = 0;
    uint32_t m_bound = 0;
    bool m_compressing = false;
};
