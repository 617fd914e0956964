/*
 * Drives the zlib engines through memory buffers and through files, and checks the 12-byte header,
 * the round trip and the code given for each kind of failure. Compressed output starts with a
 * 4-byte magic, followed by the uncompressed size at offset 4 and the Adler-32 of the plain data
 * at offset 8. The tests read these fields directly as well as through the engine, so a mistake
 * made alike in packing and unpacking is still noticed. Failure cases start from a good image and
 * spoil one thing at a time.
 */
#include "logs/compressor/ZLibEngine.h"

#include "ArchiveTestSupport.h"
#include "platform/file/File.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace archivetest;

namespace {
// The using declarations make these base members public, so tests can look at the buffer itself
// and not just at the reported size.
struct ProbeEngine : ZLibEngineMemory {
    using ZLibEngineBase::bufferSize;
    using ZLibEngineBase::inBuffer;
    using ZLibEngineBase::level;
};

// The inner call returns zlib's start value, 1, so empty data has the checksum 1 and not 0.
uint32_t Adler(const std::string& data) {
    return static_cast<uint32_t>(adler32(adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()),
                                         static_cast<uInt>(data.size())));
}
} // namespace

TEST(ZLibEngine, LevelAndBufferSizeAcceptOnlyTheirRanges) {
    // Levels 2 and 9 are taken, while 1, 0, -1 and 10 leave the level at 5.
    struct Case {
        int32_t level, expected;
    } levels[] = {{1, 5}, {0, 5}, {-1, 5}, {10, 5}, {2, 2}, {9, 9}};
    for (const Case& c : levels) {
        ProbeEngine engine;
        engine.SetLevel(c.level);
        EXPECT_EQ(engine.Level(), c.expected) << c.level;
    }
    ProbeEngine engine;
    // The address is kept to show that a refused size does not reallocate the buffer. The bound is
    // exclusive: 2048 is refused and 2049 is taken.
    const unsigned char* before = engine.inBuffer.data();
    engine.SetBufferSize(2048);
    EXPECT_EQ(engine.BufferSize(), 16384);
    EXPECT_EQ(engine.inBuffer.data(), before);
    engine.SetBufferSize(2049);
    EXPECT_EQ(engine.BufferSize(), 2049);
    EXPECT_EQ(engine.inBuffer.size(), 2049u);
}

TEST(ZLibEngine, MemoryRoundTripsAndWritesTheHeader) {
    // Sizes around the buffer size: empty, one byte, exact multiples, just over.
    for (size_t size :
         {size_t(0), size_t(1), size_t(16384), size_t(3 * 16384), size_t(16385), size_t(200000)}) {
        std::string data = LogText(size, static_cast<unsigned>(size));
        // The extra 1024 bytes leave room for the header and for input that deflate cannot shrink,
        // which matters most at sizes 0 and 1.
        std::vector<unsigned char> image(size + 1024);
        uint32_t length = 0;
        ZLibEngineMemory engine;
        ASSERT_EQ(engine.CompressBuffer(data.data(), static_cast<uint32_t>(size), image.data(),
                                        static_cast<uint32_t>(image.size()), &length),
                  0)
            << size;
        ASSERT_GE(length, 12u);
        // The length 4 is given explicitly because the last magic byte is zero and would otherwise
        // end the string early.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(image.data()), 4), std::string("KRX\0", 4));
        EXPECT_EQ(GetU32(image.data() + 4), size);
        EXPECT_EQ(GetU32(image.data() + 8), Adler(data));
        uint32_t stored = 0;
        EXPECT_EQ(ZLibEngineMemory::GetUncompressedSize(image.data(), length, &stored), 0);
        EXPECT_EQ(stored, size);

        std::string back(size, '\0');
        ZLibEngineMemory reader;
        // The output capacity is exactly the stored size, so unpacking may not need spare room.
        EXPECT_EQ(reader.DecompressBuffer(image.data(), length, back.data(), static_cast<uint32_t>(size)), 0)
            << size;
        EXPECT_EQ(back, data);
    }
}

TEST(ZLibEngine, MemoryFailuresGiveTheirCodes) {
    std::string data = LogText(5000);
    std::vector<unsigned char> image(6000);
    uint32_t length = 0;
    ZLibEngineMemory engine;
    ASSERT_EQ(engine.CompressBuffer(data.data(), 5000, image.data(), 6000, &length), 0);

    // This value must survive both failed calls, which shows that the length is written only on
    // success.
    uint32_t untouched = 77;
    // 11 bytes cannot hold even the 12-byte header; the next call has room for the header but is
    // one byte short for the stream.
    EXPECT_EQ(engine.CompressBuffer(data.data(), 5000, image.data(), 11, &untouched), kZLibResultIo);
    EXPECT_EQ(engine.CompressBuffer(data.data(), 5000, image.data(), length - 1, &untouched), kZLibResultIo);
    EXPECT_EQ(untouched, 77u);

    std::vector<unsigned char> good(image.begin(), image.begin() + length);
    // A buffer of exactly the needed length is enough, and the length pointer may be null.
    ASSERT_EQ(engine.CompressBuffer(data.data(), 5000, good.data(), length, nullptr), 0);
    std::string back(5000, '\0');
    std::vector<unsigned char> bad = good;
    bad[0] = 'Q';
    EXPECT_EQ(engine.DecompressBuffer(bad.data(), length, back.data(), 5000), kZLibResultMagic);
    EXPECT_EQ(ZLibEngineMemory::GetUncompressedSize(bad.data(), length, nullptr), kZLibResultMagic);
    // Input shorter than the header gets the magic code, the same as a wrong first byte.
    EXPECT_EQ(ZLibEngineMemory::GetUncompressedSize(good.data(), 11, nullptr), kZLibResultMagic);
    EXPECT_EQ(engine.DecompressBuffer(good.data(), 5, back.data(), 5000), kZLibResultMagic);

    bad = good;
    // Only the stored checksum changes here. The mismatch is found after unpacking, so the output
    // already holds the full data when the error is returned.
    bad[8] ^= 0x55;
    EXPECT_EQ(engine.DecompressBuffer(bad.data(), length, back.data(), 5000), kZLibResultChecksum);
    EXPECT_EQ(back, data);

    // One byte too little room for the output is an I/O error, not a checksum error.
    EXPECT_EQ(engine.DecompressBuffer(good.data(), length, back.data(), 4999), kZLibResultIo);
    // A stream cut short cannot finish.
    EXPECT_LT(engine.DecompressBuffer(good.data(), length - 10, back.data(), 5000), 0);
}

TEST(ZLibEngine, FileRoundTripsAndRefusesWrongMagicBeforeCreatingOutput) {
    std::string folder = NewFolder("zfile");
    // The sizes cover an empty file, exactly two default buffers and a length that ends in a
    // partly filled buffer.
    for (size_t size : {size_t(0), size_t(16384 * 2), size_t(100001)}) {
        std::string data = LogText(size, 7);
        WriteBytes(folder + "/in", data);
        ZLibEngineFile engine;
        ASSERT_EQ(engine.CompressFile(W(folder + "/in").c_str(), W(folder + "/packed").c_str()), 0);
        std::string packed = ReadBytes(folder + "/packed");
        ASSERT_GE(packed.size(), 12u);
        EXPECT_EQ(packed.substr(0, 4), std::string("KRX\0", 4));
        EXPECT_EQ(GetU32(reinterpret_cast<const unsigned char*>(packed.data()) + 4), size);
        EXPECT_EQ(GetU32(reinterpret_cast<const unsigned char*>(packed.data()) + 8), size ? Adler(data) : 1u);
        ASSERT_EQ(engine.DecompressFile(W(folder + "/packed").c_str(), W(folder + "/out").c_str()), 0);
        EXPECT_EQ(ReadBytes(folder + "/out"), data);
    }
    ZLibEngineFile engine;
    EXPECT_EQ(engine.CompressFile(W(folder + "/missing").c_str(), W(folder + "/x").c_str()), kZLibResultIo);
    // The text is 28 bytes long, more than a header, so the refusal comes from its first bytes and
    // not from its length.
    WriteBytes(folder + "/notpacked", "plain text, no header at all");
    EXPECT_EQ(engine.DecompressFile(W(folder + "/notpacked").c_str(), W(folder + "/never").c_str()),
              kZLibResultMagic);
    // The magic has to be checked before the output is created, or a refused file would leave an
    // empty one behind.
    EXPECT_FALSE(Exists(folder + "/never"));
}
