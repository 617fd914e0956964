/*
 * Builds real archives on disk with the writer, then checks their raw bytes, the listing, what the
 * readers extract and which result codes come back. The fixture gives a test its own folder; its
 * helpers make source files there and feed them to AddFile, after CreateArchive has made the
 * archive. Damage tests patch or cut the finished bytes and write them back before a reader opens
 * them. A recording subclass catches the reader notifications, so a test can tell which entries
 * were reported as well as which files appeared.
 */
#include "logs/compressor/ZLibEngineFilesList.h"

#include "ArchiveTestSupport.h"
#include "platform/file/File.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

using namespace archivetest;

namespace {

// Records what the readers report, entry by entry.
struct RecordingList : ZLibEngineFilesList {
    // Both vectors grow over the life of the object and are not cleared between calls, so counts
    // are exact only for a reader used once so far.
    std::vector<std::wstring> names;
    std::vector<int32_t> results;
    void OnEntry(const EntryRecord& record) override { names.push_back(record.name); }
    void OnEntryDone(int32_t result) override { results.push_back(result); }
};

class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        folder = NewFolder("arc");
        // Ends in a slash so that tests can append an entry name directly.
        out = folder + "/out/";
        mkdir(out.c_str(), 0755);
        // Only the path is set here; the file appears when a test calls CreateArchive or
        // WriteBytes.
        archive = folder + "/2026.12.22_10_00_00.kvla";
    }

    // Adds a file of the given content under the entry name.
    int32_t Add(ZLibEngineFilesList& writer, const std::wstring& name, const std::string& content) {
        // The counter gives each source its own path, so two contents added under one entry name
        // do not overwrite each other. The source path also differs from the entry name, which
        // shows that the stored name comes from the argument.
        std::string path = folder + "/src-" + std::to_string(counter++);
        WriteBytes(path, content);
        LongPathFile file;
        EXPECT_TRUE(file.Open(W(path), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ));
        // The writer is given a duplicate, so the handle held by the local file object stays
        // separate from the one passed on.
        return writer.AddFile(file.Duplicate(), name.c_str(), W(path).c_str(), W(archive).c_str());
    }

    // A failed ASSERT in here leaves only this helper; the calling test goes on with whatever
    // archive exists at that point.
    void BuildThree() {
        ZLibEngineFilesList writer;
        ASSERT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
        ASSERT_EQ(Add(writer, L"a.log", contents[0]), 0);
        ASSERT_EQ(Add(writer, L"MailHost.log", contents[1]), 0);
        ASSERT_EQ(Add(writer, L"MailHostScan.log", contents[2]), 0);
    }

    std::string folder, out, archive;
    int counter = 0;
    // The sizes are 40000, 0 and 70000 bytes, so the middle entry covers empty content between two
    // filled ones.
    std::string contents[3] = {LogText(40000, 1), LogText(0), LogText(70000, 3)};
};

// Gives the unsigned pointer that GetU32 and zlib take. There is no bounds check: the caller keeps
// the offset and the bytes read from it inside the string.
const unsigned char* U(const std::string& s, size_t offset) {
    return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

} // namespace

TEST_F(Archive, BlocksStandBackToBackWithHeaderRecordAndStream) {
    BuildThree();
    std::string bytes = ReadBytes(archive);
    const wchar_t* names[3] = {L"a.log", L"MailHost.log", L"MailHostScan.log"};
    size_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_LE(offset + 20, bytes.size());
        // The explicit length 4 keeps the final NUL; without it the expected string would have
        // three characters and never match.
        EXPECT_EQ(bytes.substr(offset, 4), std::string("KRX\0", 4));
        EXPECT_EQ(GetU32(U(bytes, offset + 4)), contents[i].size());
        // The inner call yields Adler-32's start value 1, which is also the expected checksum of
        // the empty entry. The sum covers the content before compression.
        uLong adler = adler32(adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(contents[i].data()),
                              static_cast<uInt>(contents[i].size()));
        EXPECT_EQ(GetU32(U(bytes, offset + 8)), adler);
        uint32_t nameBytes = GetU32(U(bytes, offset + 12));
        EXPECT_EQ(nameBytes, 2 * std::wcslen(names[i]));
        EXPECT_EQ(platform::FromUtf16LE(bytes.substr(offset + 16, nameBytes)), names[i]);
        uint32_t compressed = GetU32(U(bytes, offset + 16 + nameBytes));
        // The data is one zlib stream of exactly the stored length.
        std::string back(contents[i].size() + 1, '\0');
        // On entry this holds the buffer capacity, on return the bytes inflated. The buffer has
        // one byte to spare, so the empty entry gets a capacity of 1 and comes back as 0.
        uLongf backLength = static_cast<uLongf>(back.size());
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backLength,
                             U(bytes, offset + 20 + nameBytes), compressed),
                  Z_OK);
        EXPECT_EQ(back.substr(0, backLength), contents[i]);
        // The 20 is the 16 bytes before the name plus the 4-byte compressed size after it. For
        // a.log the name takes 10 bytes, so its stream starts at 30 and the next block at 30 + c.
        offset += 20 + nameBytes + compressed;
    }
    // Landing exactly on the file size proves that nothing follows the last block.
    EXPECT_EQ(offset, bytes.size());
    // The worked layout of a five-character name.
    EXPECT_EQ(GetU32(U(bytes, 12)), 10u);
}

TEST_F(Archive, PrintListShowsHeaderThenEveryEntryInWritingOrder) {
    BuildThree();
    std::string bytes = ReadBytes(archive);
    // For a.log the compressed size stands at 16 + 2 * 5 = 26.
    uint32_t c0 = GetU32(U(bytes, 26));
    ZLibEngineFilesList reader;
    std::vector<std::wstring> lines;
    reader.PrintList(W(archive).c_str(), lines);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], L"File name: \t\tCompressed size: \tSize: \tRatio: \n");
    // The ratio is a truncated percentage: 5000 compressed bytes of 40000 would print 12%. The
    // product is taken in 64 bits so that it cannot wrap.
    EXPECT_EQ(lines[1], L"a.log\t" + std::to_wstring(c0) + L"\t40000\t" +
                            std::to_wstring(static_cast<uint64_t>(c0) * 100 / 40000) + L"%\n");
    EXPECT_EQ(lines[2].rfind(L"MailHost.log\t", 0), 0u);
    // These six characters are the size and ratio columns of the empty entry, where a ratio of 0
    // stands in for a division by zero.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 6), L"\t0\t0%\n");
    EXPECT_EQ(lines[3].rfind(L"MailHostScan.log\t", 0), 0u);

    // The same vector is passed again and ends with two lines instead of six, so PrintList
    // replaces earlier content.
    reader.PrintList(W(folder + "/missing.kvla").c_str(), lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], L"Can't open file " + W(folder + "/missing.kvla") + L"\n");
}

TEST_F(Archive, ExtractAllWritesEveryEntryAndEmptyOnesToo) {
    BuildThree();
    RecordingList reader;
    EXPECT_EQ(reader.ExtractAll(W(archive).c_str(), W(out).c_str(), false), 0);
    EXPECT_EQ(ReadBytes(out + "a.log"), contents[0]);
    // Existence is checked separately because ReadBytes also returns an empty string for a missing
    // file.
    EXPECT_TRUE(Exists(out + "MailHost.log"));
    EXPECT_EQ(ReadBytes(out + "MailHost.log"), "");
    EXPECT_EQ(ReadBytes(out + "MailHostScan.log"), contents[2]);
    EXPECT_EQ(reader.results, (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(Archive, ExtractAllOnEmptyOrMissingArchive) {
    WriteBytes(archive, "");
    ZLibEngineFilesList reader;
    // An empty archive opens but has no first block to read, hence the magic code; a missing one
    // fails at opening.
    EXPECT_EQ(reader.ExtractAll(W(archive).c_str(), W(out).c_str(), false), kZLibResultMagic);
    EXPECT_EQ(reader.ExtractAll(W(folder + "/none.kvla").c_str(), W(out).c_str(), false), kZLibResultIo);
}

TEST_F(Archive, ExtractFilesTakesTheFirstEntryStartingWithTheNameInAnyCase) {
    BuildThree();
    RecordingList reader;
    EXPECT_EQ(reader.ExtractFiles(W(archive).c_str(), W(out).c_str(), L"mailhost", false), 0);
    EXPECT_TRUE(Exists(out + "MailHost.log"));
    EXPECT_FALSE(Exists(out + "MailHostScan.log"));
    // One result means that the search stops at the first match and that the skipped a.log reports
    // no completion.
    EXPECT_EQ(reader.results.size(), 1u);

    RecordingList none;
    // No match and a missing archive both return 0, so the result alone does not tell a caller
    // that something was extracted.
    EXPECT_EQ(none.ExtractFiles(W(archive).c_str(), W(out).c_str(), L"nothing", false), 0);
    EXPECT_TRUE(none.results.empty());
    EXPECT_EQ(none.ExtractFiles(W(folder + "/none.kvla").c_str(), W(out).c_str(), L"a", false), 0);
    EXPECT_EQ(reader.ExtractFiles(W(archive).c_str(), W(out).c_str(), L"MAILHOSTSCAN.LOG", false), 0);
    EXPECT_EQ(ReadBytes(out + "MailHostScan.log"), contents[2]);
}

TEST_F(Archive, AppendFlagJoinsEntriesOfOneName) {
    ZLibEngineFilesList writer;
    ASSERT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
    ASSERT_EQ(Add(writer, L"x.log", "first\r\n"), 0);
    ASSERT_EQ(Add(writer, L"x.log", "second\r\n"), 0);
    ZLibEngineFilesList reader;
    // With appending, 7 and 8 bytes join in archive order. Without it, each entry replaces the
    // file, so the last one wins and the joined text is gone.
    EXPECT_EQ(reader.ExtractAll(W(archive).c_str(), W(out).c_str(), true), 0);
    EXPECT_EQ(ReadBytes(out + "x.log"), "first\r\nsecond\r\n");
    EXPECT_EQ(reader.ExtractAll(W(archive).c_str(), W(out).c_str(), false), 0);
    EXPECT_EQ(ReadBytes(out + "x.log"), "second\r\n");
}

TEST_F(Archive, CreateArchiveEmptiesAnExistingFileAndMakesItsFolder) {
    WriteBytes(archive, "old content");
    ZLibEngineFilesList writer;
    EXPECT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
    EXPECT_EQ(ReadBytes(archive), "");
    std::string nested = folder + "/2026.12.22/a.kvla";
    EXPECT_EQ(writer.CreateArchive(W(nested).c_str()), S_OK);
    EXPECT_TRUE(Exists(nested));
    // One missing folder level is created, as above, but three missing levels make the call fail.
    EXPECT_NE(writer.CreateArchive(W(folder + "/no/such/deep/a.kvla").c_str()), S_OK);
}

TEST_F(Archive, AddFileWithoutValidSourceGivesIoResult) {
    ZLibEngineFilesList writer;
    ASSERT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
    EXPECT_EQ(writer.AddFile(INVALID_HANDLE_VALUE, L"a.log", L"", W(archive).c_str()), kZLibResultIo);
    // The refusal comes before anything is written, so the archive is still empty.
    EXPECT_EQ(ReadBytes(archive), "");
}

TEST_F(Archive, EntryNamesThatLeaveTheDestinationAreNotExtracted) {
    const wchar_t* unsafe[] = {L"..", L"../evil.log", L"..\\evil.log", L"sub/x.log", L"C:x.log", L"\\abs.log",
                               L""};
    for (const wchar_t* name : unsafe) {
        ZLibEngineFilesList writer;
        ASSERT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
        // The writer accepts these names; the refusal is the readers' task.
        ASSERT_EQ(Add(writer, name, "payload"), 0);
        RecordingList reader;
        std::string dest = folder + "/deep/";
        // The destination lies one level down, so a "../evil.log" that got through would land in
        // the folder inspected below. From the second round on, the folder already exists and
        // mkdir just fails.
        mkdir(dest.c_str(), 0755);
        EXPECT_EQ(reader.ExtractAll(W(archive).c_str(), W(dest).c_str(), false), kZLibResultIo)
            << platform::ToUtf8(name);
        EXPECT_EQ(reader.results, std::vector<int32_t>{kZLibResultIo});
        EXPECT_FALSE(Exists(folder + "/evil.log"));
        EXPECT_FALSE(Exists("/abs.log"));
        RecordingList one;
        // An empty search name is a prefix of any name, so the first entry is chosen and then
        // refused.
        EXPECT_EQ(one.ExtractFiles(W(archive).c_str(), W(dest).c_str(), L"", false), kZLibResultIo);
        EXPECT_FALSE(Exists(folder + "/evil.log"));
    }
    // Two dots inside a longer part do not climb, so such a name stays allowed.
    EXPECT_TRUE(IsSafeEntryName(L"a..b.log"));
}

TEST_F(Archive, DamagedRecordsAndStreamsGiveTheirCodes) {
    BuildThree();
    std::string good = ReadBytes(archive);
    // The offsets lie in the first block: 0 is the magic, 8 the checksum, 12 the name length. The
    // length 9 fails for being odd, while 0x7FFFFFF0 is even and fails for exceeding the limit.
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int32_t expected;
    } cases[] = {
        {"odd name length", 12, 9, kZLibResultMagic},
        {"huge name length", 12, 0x7FFFFFF0, kZLibResultMagic},
        {"checksum", 8, 12345, kZLibResultChecksum},
        {"magic", 0, 0x11223344, kZLibResultMagic},
    };
    for (const Case& c : cases) {
        // Starting from the intact bytes keeps the damage of one case out of the next.
        std::string bytes = good;
        PutU32(reinterpret_cast<unsigned char*>(bytes.data()) + c.offset, c.value);
        WriteBytes(archive, bytes);
        RecordingList reader;
        EXPECT_EQ(reader.ExtractAll(W(archive).c_str(), W(out).c_str(), false), c.expected) << c.what;
        std::vector<std::wstring> lines;
        reader.PrintList(W(archive).c_str(), lines);
        EXPECT_GE(lines.size(), 1u);
    }
    // A record cut short by the end of the file.
    WriteBytes(archive, good.substr(0, 18));
    // Eighteen bytes hold the 16-byte header but only 2 of the 10 name bytes.
    RecordingList cut;
    EXPECT_EQ(cut.ExtractAll(W(archive).c_str(), W(out).c_str(), false), kZLibResultMagic);
    // Truncated data in the middle of the first stream.
    WriteBytes(archive, good.substr(0, 200));
    // Here the 30-byte record is whole and 170 bytes of its stream remain, so extraction fails
    // while the listing can still show the entry.
    ZLibEngineFilesList reader;
    EXPECT_LT(reader.ExtractAll(W(archive).c_str(), W(out).c_str(), false), 0);
    std::vector<std::wstring> lines;
    reader.PrintList(W(archive).c_str(), lines);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Archive, ExtractCorruptedPassesOverABlockWithABadSizeAndKeepsTheOthers) {
    BuildThree();
    std::string bytes = ReadBytes(archive);
    size_t second = 20 + 10 + GetU32(U(bytes, 26));
    // The second block's compressed size now points past the third block's magic.
    size_t sizeField = second + 16 + 24;
    // The name of the second block takes 24 bytes, which puts its size field at 16 + 24. The new
    // value, 1 MiB, is larger than the whole archive.
    PutU32(reinterpret_cast<unsigned char*>(bytes.data()) + sizeField, 0x100000);
    // And the sequential readers stop at a zeroed first block.
    std::string zeroed = bytes;
    // Clears magic, size and checksum of the first block, leaving nothing to recognise it by.
    std::fill(zeroed.begin(), zeroed.begin() + 12, '\0');
    WriteBytes(archive, zeroed);
    RecordingList reader;
    // The result is 0 although two of three blocks were lost; the files and notifications tell
    // what was recovered.
    EXPECT_EQ(reader.ExtractCorrupted(W(archive).c_str(), W(out).c_str()), 0);
    EXPECT_FALSE(Exists(out + "a.log"));
    EXPECT_FALSE(Exists(out + "MailHost.log"));
    EXPECT_EQ(ReadBytes(out + "MailHostScan.log"), contents[2]);

    WriteBytes(archive, bytes);
    RecordingList again;
    EXPECT_EQ(again.ExtractCorrupted(W(archive).c_str(), W(out).c_str()), 0);
    EXPECT_EQ(ReadBytes(out + "a.log"), contents[0]);
    // The block with the bad size is passed over before OnEntry, so its name is not reported at
    // all.
    EXPECT_EQ(again.names, (std::vector<std::wstring>{L"a.log", L"MailHostScan.log"}));

    // Both inputs are shorter than the four-byte magic and count as archives with nothing to
    // recover.
    for (const char* tiny : {"", "KRX"}) {
        WriteBytes(archive, tiny);
        RecordingList none;
        EXPECT_EQ(none.ExtractCorrupted(W(archive).c_str(), W(out).c_str()), 0);
        EXPECT_TRUE(none.results.empty());
    }
    EXPECT_EQ(ZLibEngineFilesList().ExtractCorrupted(W(folder + "/none").c_str(), W(out).c_str()), 0);
}

TEST_F(Archive, WriterRefusesABlockBeyondTheFormatsOffsets) {
    ZLibEngineFilesList writer;
    ASSERT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
    // A sparse archive near 4 GiB: the next block could not be addressed.
    ASSERT_EQ(truncate(archive.c_str(), 0xFFFFF000ll), 0);
    // Only 4096 bytes remain below 4 GiB, less than this text needs even when compressed.
    EXPECT_EQ(Add(writer, L"a.log", LogText(100000)), kZLibResultIo);
    // The unchanged length shows that no partial block was left behind. GetSize avoids reading the
    // 4 GiB file into memory.
    EXPECT_EQ(LongPathFile(W(archive)).GetSize(), 0xFFFFF000ull);
    // An entry of 4 GiB or more would keep only the low bits of its size.
    ASSERT_EQ(writer.CreateArchive(W(archive).c_str()), S_OK);
    // The size is exactly 2^32, whose low 32 bits are 0, so the header would describe an empty
    // entry.
    std::string big = folder + "/big.log";
    WriteBytes(big, "");
    ASSERT_EQ(truncate(big.c_str(), 0x100000000ll), 0);
    LongPathFile file;
    ASSERT_TRUE(file.Open(W(big), GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ));
    EXPECT_EQ(writer.AddFile(file.Duplicate(), L"big.log", W(big).c_str(), W(archive).c_str()),
              kZLibResultIo);
    EXPECT_EQ(ReadBytes(archive), "");
}
