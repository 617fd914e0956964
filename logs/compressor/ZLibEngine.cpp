/*
 * Packs one file or one memory buffer into a zlib image and back. Compress and Decompress call
 * Open, alternate FillInput, a zlib step and FlushOutput, then call Close; the subclasses move
 * bytes between source, sink and the two work buffers. They share stream, checksum and result, and
 * FlushOutput signals a failure by setting result, not by its return value. A pass needs a freshly
 * Reset stream, which the file engine prepares before starting and the memory engine inside Open.
 */
#include "logs/compressor/ZLibEngine.h"

#include "platform/file/File.h"

#include <algorithm>
#include <cstring>

const unsigned char kZLibMagic[4] = {'K', 'R', 'X', 0};

void PutU32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

// Each byte is widened before the shift, because an unsigned char promotes to signed int, which
// cannot hold a top byte of 0x80 or more shifted by 24. Bytes 04 03 02 01 give 0x01020304 on a
// host of either byte order.
uint32_t GetU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

ZLibEngineBase::ZLibEngineBase()
    : stream{}, result(0), level(5), bufferSize(16384), inBuffer(16384), outBuffer(16384), checksum(0) {
    Reset();
}

ZLibEngineBase::~ZLibEngineBase() = default;

// Zeroing the stream also selects zlib's default allocators and leaves no pending input, so the
// first FillInput reads. next_out is set here because deflateInit and inflateInit do not set it.
void ZLibEngineBase::Reset() {
    std::memset(&stream, 0, sizeof(stream));
    stream.next_out = outBuffer.data();
    stream.avail_out = static_cast<uInt>(bufferSize);
    result = 0;
    checksum = 0;
}

// Values outside 2 to 9 are ignored and the current level stays; a new one takes effect at the
// next deflateInit.
void ZLibEngineBase::SetLevel(int32_t value) {
    if (value >= 2 && value <= 9)
        level = value;
}

// Sizes up to 2048 are ignored. The swaps free the old buffers before the new ones are allocated,
// and Reset must follow because next_out still points into the freed memory. It wipes the stream
// as well, so do not call this during a pass.
void ZLibEngineBase::SetBufferSize(int32_t size) {
    if (size <= 2048 || size == bufferSize)
        return;
    std::vector<unsigned char>().swap(inBuffer);
    std::vector<unsigned char>().swap(outBuffer);
    inBuffer.resize(static_cast<size_t>(size));
    outBuffer.resize(static_cast<size_t>(size));
    bufferSize = size;
    Reset();
}

int32_t ZLibEngineBase::Compress() {
    int32_t r = Open(true);
    if (r != 0)
        return r;
    r = deflateInit(&stream, level);
    if (r != 0)
        return r;
    // FillInput returns the bytes not yet consumed, so the loop runs until the source is exhausted
    // and deflate has taken everything. A failed flush makes r negative, which ends this loop and
    // skips the finishing one.
    while (r == 0 && FillInput() != 0) {
        r = deflate(&stream, Z_NO_FLUSH);
        FlushOutput();
        if (result != 0)
            r = result;
    }
    if (r >= 0) {
        // Z_FINISH returns Z_OK (0) while output is pending and Z_STREAM_END (1) once the trailer
        // is out, so a full buffer is flushed and the call repeated.
        do {
            r = deflate(&stream, Z_FINISH);
            FlushOutput();
            if (result != 0)
                r = result;
        } while (r == 0);
    }
    // At the end of the stream, adler holds the Adler-32 of the input (1 for empty input). It must
    // be taken before Close, which writes it into the header.
    checksum = static_cast<uint32_t>(stream.adler);
    deflateEnd(&stream);
    if (r == Z_STREAM_END)
        r = 0;
    Close(true);
    return r;
}

int32_t ZLibEngineBase::Decompress() {
    int32_t r = Open(false);
    if (r != 0)
        return r;
    r = inflateInit(&stream);
    if (r != 0)
        return r;
    uLong sum = adler32(0, Z_NULL, 0);
    while (r == 0 && FillInput() != 0) {
        r = inflate(&stream, Z_NO_FLUSH);
        // The sum is taken before FlushOutput, which sets avail_out back to the full size: with a
        // buffer of 16384 and 16000 left, the 384 new bytes are added.
        sum = adler32(sum, outBuffer.data(), static_cast<uInt>(bufferSize) - stream.avail_out);
        FlushOutput();
        if (result != 0)
            r = result;
    }
    // If the loop ended with Z_STREAM_END, this call returns it again without new output. If the
    // input ran out early, it yields a negative zlib code.
    if (r >= 0) {
        do {
            r = inflate(&stream, Z_FINISH);
            sum = adler32(sum, outBuffer.data(), static_cast<uInt>(bufferSize) - stream.avail_out);
            FlushOutput();
            if (result != 0)
                r = result;
        } while (r == 0);
    }
    if (r == Z_STREAM_END)
        r = 0;
    inflateEnd(&stream);
    Close(false);
    // The comparison also runs after a failed pass, and a mismatch then replaces the earlier code.
    if (static_cast<uint32_t>(sum) != checksum)
        r = kZLibResultChecksum;
    return r;
}

// ---- file engine ----

int32_t ZLibEngineFile::CompressFile(const wchar_t* source, const wchar_t* destination) {
    // The paths are kept as pointers, so both strings must stay valid until the pass returns.
    m_sourcePath = source;
    m_sinkPath = destination;
    Reset();
    return Compress();
}

int32_t ZLibEngineFile::DecompressFile(const wchar_t* source, const wchar_t* destination) {
    m_sourcePath = source;
    m_sinkPath = destination;
    Reset();
    return Decompress();
}

int32_t ZLibEngineFile::Open(bool compressing) {
    if (!m_sourcePath || !m_sinkPath)
        return kZLibResultIo;
    if (!m_source.Open(m_sourcePath, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ))
        return kZLibResultIo;
    m_decompressing = false;
    if (compressing) {
        if (!m_sink.Open(m_sinkPath, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ)) {
            m_source.Close();
            return kZLibResultIo;
        }
        m_size = static_cast<uint32_t>(m_source.GetSize());
        // Zero bytes hold the place of the header, since the checksum is known only after the last
        // byte; Close comes back to fill them in.
        unsigned char zeros[kZLibHeaderSize] = {};
        DWORD written = 0;
        if (!WriteFile(m_sink.Handle(), zeros, kZLibHeaderSize, &written, nullptr) ||
            written != kZLibHeaderSize) {
            m_source.Close();
            m_sink.Close();
            return kZLibResultIo;
        }
        return 0;
    }
    unsigned char header[kZLibHeaderSize];
    DWORD read = 0;
    // The header is checked before the sink is opened, because CREATE_ALWAYS would empty an
    // existing destination even when the source is no image.
    if (!ReadFile(m_source.Handle(), header, kZLibHeaderSize, &read, nullptr) || read != kZLibHeaderSize ||
        std::memcmp(header, kZLibMagic, 4) != 0) {
        m_source.Close();
        return kZLibResultMagic;
    }
    m_size = GetU32(header + 4);
    checksum = GetU32(header + 8);
    m_decompressing = true;
    m_written = 0;
    if (!m_sink.Open(m_sinkPath, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ)) {
        m_source.Close();
        return kZLibResultIo;
    }
    return 0;
}

int32_t ZLibEngineFile::Close(bool compressing) {
    if (compressing && m_sink.IsOpen()) {
        unsigned char header[kZLibHeaderSize];
        std::memcpy(header, kZLibMagic, 4);
        PutU32(header + 4, m_size);
        PutU32(header + 8, checksum);
        SetFilePointer(m_sink.Handle(), 0, nullptr, FILE_BEGIN);
        DWORD written = 0;
        WriteFile(m_sink.Handle(), header, kZLibHeaderSize, &written, nullptr);
    }
    m_source.Close();
    m_sink.Close();
    return 0;
}

int32_t ZLibEngineFile::FillInput() {
    // A step that stops on a full output buffer leaves input behind; refilling before it is
    // consumed would overwrite those bytes.
    if (stream.avail_in == 0) {
        stream.next_in = inBuffer.data();
        DWORD read = 0;
        if (!ReadFile(m_source.Handle(), inBuffer.data(), static_cast<DWORD>(bufferSize), &read, nullptr))
            read = 0;
        stream.avail_in = read;
    }
    return static_cast<int32_t>(stream.avail_in);
}

int32_t ZLibEngineFile::FlushOutput() {
    DWORD n = static_cast<DWORD>(bufferSize) - stream.avail_out;
    if (n == 0)
        return 0;
    // The image states its size: a stream that inflates beyond it is refused before
    // its excess reaches the disk.
    if (m_decompressing && m_written + n > m_size) {
        // With a stated size of 20000, a first chunk of 16384 passes and the next may hold at most
        // 3616 bytes.
        result = kZLibResultIo;
        return 0;
    }
    m_written += n;
    DWORD written = 0;
    if (!WriteFile(m_sink.Handle(), outBuffer.data(), n, &written, nullptr) || written < n) {
        result = kZLibResultIo;
        return 0;
    }
    stream.next_out = outBuffer.data();
    stream.avail_out = static_cast<uInt>(bufferSize);
    return static_cast<int32_t>(n);
}

// ---- memory engine ----

int32_t ZLibEngineMemory::CompressBuffer(const void* source, uint32_t length, void* destination,
                                         uint32_t capacity, uint32_t* outLength) {
    m_source = static_cast<const unsigned char*>(source);
    m_sourceLength = length;
    m_destination = static_cast<unsigned char*>(destination);
    m_capacity = capacity;
    // Open does the Reset for this engine. The reported length includes the 12 header bytes, as
    // the cursor starts behind them; on failure outLength is left untouched.
    int32_t r = Compress();
    if (r == 0 && outLength)
        *outLength = static_cast<uint32_t>(m_destinationCursor - m_destination);
    return r;
}

int32_t ZLibEngineMemory::DecompressBuffer(const void* image, uint32_t length, void* destination,
                                           uint32_t capacity) {
    m_source = static_cast<const unsigned char*>(image);
    m_sourceLength = length;
    m_destination = static_cast<unsigned char*>(destination);
    m_capacity = capacity;
    return Decompress();
}

// The size is what the header claims; nothing is inflated to confirm it.
int32_t ZLibEngineMemory::GetUncompressedSize(const void* image, uint32_t length, uint32_t* size) {
    const unsigned char* p = static_cast<const unsigned char*>(image);
    if (!p || length < kZLibHeaderSize || std::memcmp(p, kZLibMagic, 4) != 0)
        return kZLibResultMagic;
    if (size)
        *size = GetU32(p + 4);
    return 0;
}

int32_t ZLibEngineMemory::Open(bool compressing) {
    // Reset has to come first: it clears checksum, which the decompressing branch loads from the
    // header.
    Reset();
    m_compressing = compressing;
    if (compressing) {
        if (m_capacity < kZLibHeaderSize || !m_destination)
            return kZLibResultIo;
        std::memset(m_destination, 0, kZLibHeaderSize);
        m_destinationCursor = m_destination + kZLibHeaderSize;
        m_sourceCursor = m_source;
        m_remaining = m_sourceLength;
        // The bound counts from m_destination, header included, so a capacity of 100 leaves 88
        // bytes for the stream.
        m_bound = m_capacity;
        return 0;
    }
    // An image shorter than its header is refused before anything is read from it.
    if (!m_source || m_sourceLength < kZLibHeaderSize || std::memcmp(m_source, kZLibMagic, 4) != 0)
        return kZLibResultMagic;
    checksum = GetU32(m_source + 8);
    // The smaller of the caller's room and the stated size limits the output: capacity 1000 and
    // size 600 give 600.
    m_bound = std::min(m_capacity, GetU32(m_source + 4));
    m_sourceCursor = m_source + kZLibHeaderSize;
    m_remaining = m_sourceLength - kZLibHeaderSize;
    m_destinationCursor = m_destination;
    return 0;
}

int32_t ZLibEngineMemory::Close(bool compressing) {
    if (compressing) {
        std::memcpy(m_destination, kZLibMagic, 4);
        PutU32(m_destination + 4, m_sourceLength);
        PutU32(m_destination + 8, checksum);
    }
    return 0;
}

int32_t ZLibEngineMemory::FillInput() {
    if (stream.avail_in == 0) {
        uint32_t n = std::min(static_cast<uint32_t>(bufferSize), m_remaining);
        // With nothing left the copy is skipped, so a null source of length 0 never reaches
        // memcpy. A source of 40000 bytes comes in as 16384, 16384 and 7232.
        if (n)
            std::memcpy(inBuffer.data(), m_sourceCursor, n);
        m_sourceCursor += n;
        m_remaining -= n;
        stream.next_in = inBuffer.data();
        stream.avail_in = n;
    }
    return static_cast<int32_t>(stream.avail_in);
}

int32_t ZLibEngineMemory::FlushOutput() {
    uint32_t n = static_cast<uint32_t>(bufferSize) - stream.avail_out;
    if (n == 0)
        return 0;
    // 64 bits keep used + n from wrapping when the bound is near the 32-bit limit.
    uint64_t used = static_cast<uint64_t>(m_destinationCursor - m_destination);
    if (used + n > m_bound) {
        result = kZLibResultIo;
        return 0;
    }
    std::memcpy(m_destinationCursor, outBuffer.data(), n);
    m_destinationCursor += n;
    stream.next_out = outBuffer.data();
    stream.avail_out = static_cast<uInt>(bufferSize);
    return static_cast<int32_t>(n);
}
