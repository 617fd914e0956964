/*
 * Tests the unpacker mostly by running the built program through a shell and checking its output,
 * exit code and extracted files; the name helpers are called directly. SetUp gives each test its
 * own folder holding a dated subfolder and one archive with two entries. Build makes further
 * archives with the real writer, while Block assembles a single block by hand where the header has
 * to disagree with its content.
 */
#include "tools/JournalUnpack/ArchiveUnpacker.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A missing file reads as empty, so content checks fail on it without a separate test for
// existence.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class Unpack : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a counter together give each test its own folder, even when several
        // test processes run at once.
        static std::atomic<int> n{0};
        folder = platform::MachineRoot() + "/unpack-" + std::to_string(getpid()) + "-" + std::to_string(n++);
        mkdir(folder.c_str(), 0755);
        mkdir((folder + "/2026.12.22").c_str(), 0755);
        archive = folder + "/2026.12.22/2026.12.22_10_00_00.kvla";
        // One entry is short and ends in CR LF, which must survive unchanged. The other is 50000
        // equal characters, a size that is easy to find in the listing.
        Build(archive, {{L"MailHost.log", "host line\r\n"}, {L"Keeper.log", std::string(50000, 'k')}});
    }

    // Writes each content to a source file first, because AddFile takes an open handle. Numbering
    // restarts at src0 on each call, so later archives reuse and overwrite the earlier source
    // files.
    void Build(const std::string& path, const std::vector<std::pair<std::wstring, std::string>>& entries) {
        ZLibEngineFilesList writer;
        ASSERT_EQ(writer.CreateArchive(platform::FromUtf8(path).c_str()), S_OK);
        int i = 0;
        for (const auto& [name, content] : entries) {
            std::string source = folder + "/src" + std::to_string(i++);
            std::ofstream(source, std::ios::binary) << content;
            HANDLE h = CreateFileW(platform::FromUtf8(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_EQ(writer.AddFile(h, name.c_str(), L"", platform::FromUtf8(path).c_str()), 0);
        }
    }

    // One block whose header states the given size, around the zlib stream of content.
    static std::string Block(const std::wstring& name, uint32_t statedSize, const std::string& content) {
        // The extra one percent and 1024 bytes leave room for the header and for content that does
        // not shrink.
        std::vector<unsigned char> image(content.size() + content.size() / 100 + 1024);
        uint32_t length = 0;
        // EXPECT is used because a fatal assertion cannot stand in a function that returns a
        // value.
        EXPECT_EQ(ZLibEngineMemory().CompressBuffer(content.data(), static_cast<uint32_t>(content.size()),
                                                    image.data(), static_cast<uint32_t>(image.size()),
                                                    &length),
                  0);
        std::string stream(reinterpret_cast<const char*>(image.data()) + kZLibHeaderSize,
                           length - kZLibHeaderSize);
        std::string utf16 = platform::ToUtf16LE(name);
        // The header takes 20 bytes plus the name: magic, stated size, a field copied from the
        // memory header, name length in bytes, the name, then the stream length. "bomb.log" is 16
        // bytes in UTF-16, so its stream length sits at offset 32 and the stream starts at 36.
        std::string block(20 + utf16.size(), '\0');
        auto put = [&](size_t at, uint32_t v) { PutU32(reinterpret_cast<unsigned char*>(&block[at]), v); };
        std::memcpy(&block[0], kZLibMagic, 4);
        put(4, statedSize);
        put(8, GetU32(image.data() + 8));
        put(12, static_cast<uint32_t>(utf16.size()));
        std::memcpy(&block[16], utf16.data(), utf16.size());
        put(16 + utf16.size(), static_cast<uint32_t>(stream.size()));
        return block + stream;
    }

    // Standard error is merged into the output. The arguments pass through a shell, so callers put
    // paths in single quotes.
    int Run(const std::string& args, std::string* out) {
        return testsupport::RunCommand(testsupport::BinPath("JournalUnpack") + " " + args + " 2>&1", out);
    }

    std::string folder, archive;
};

} // namespace

TEST_F(Unpack, ArchiveAloneIsListedAndListWinsOverExtract) {
    for (const char* extra : {"", "-l -x "}) {
        std::string out;
        EXPECT_EQ(Run(std::string(extra) + "'" + archive + "'", &out), 0);
        EXPECT_NE(out.find("File name: \t\tCompressed size: \tSize: \tRatio: \n"), std::string::npos) << out;
        EXPECT_NE(out.find("MailHost.log\t"), std::string::npos);
        EXPECT_NE(out.find("\t50000\t"), std::string::npos);
        // Listing must not create the folder that extraction would use.
        EXPECT_FALSE(Exists(folder + "/2026.12.22/2026.12.22_10_00_00"));
    }
}

TEST_F(Unpack, ExtractWritesBesideTheArchiveOrIntoTheDestination) {
    std::string out;
    EXPECT_EQ(Run("-x '" + archive + "'", &out), 0) << out;
    std::string beside = folder + "/2026.12.22/2026.12.22_10_00_00/";
    EXPECT_EQ(Read(beside + "MailHost.log"), "host line\r\n");
    EXPECT_EQ(Read(beside + "Keeper.log"), std::string(50000, 'k'));
    EXPECT_NE(out.find("MailHost.log - "), std::string::npos);
    EXPECT_NE(out.find("OK        \n"), std::string::npos);

    std::string dest = folder + "/out";
    // The lower-case "keeper" has to find Keeper.log, so names match by their beginning and
    // without regard to case.
    EXPECT_EQ(Run("-x '" + archive + "' -d '" + dest + "' -f keeper", &out), 0) << out;
    EXPECT_TRUE(Exists(dest + "/Keeper.log"));
    EXPECT_FALSE(Exists(dest + "/MailHost.log"));
}

TEST_F(Unpack, FailuresPrintTheirLineAndExitWithTheCode) {
    std::string out;
    // The destination can be created, so the failure comes from opening the archive: 0x80070002 is
    // the Windows code for a file not found.
    int code = Run("-x '" + folder + "/none.kvla' -d '" + folder + "/o'", &out);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("Error: cannot open file \"" + folder + "/none.kvla\""), std::string::npos) << out;
    EXPECT_NE(out.find("0x80070002"), std::string::npos) << out;

    // Only the last level is created. Its parents "no/such" do not exist, so creation fails and
    // the program reports 0x80070057.
    code = Run("-x '" + archive + "' -d '" + folder + "/no/such/deep'", &out);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("Error: cannot create directory"), std::string::npos) << out;
    EXPECT_NE(out.find("0x80070057"), std::string::npos) << out;

    std::string bad = folder + "/bad.kvla";
    // The file opens normally, so the error comes from the engine when it reads the content. Its
    // negative result -102 is printed as 0xFFFFFF9A.
    std::ofstream(bad, std::ios::binary) << "not an archive at all";
    code = Run("-x '" + bad + "' -d '" + folder + "/o2'", &out);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("0xFFFFFF9A"), std::string::npos) << out;
}

TEST_F(Unpack, RecursiveExtractGoesOnPastACorruptArchive) {
    // The upper-case extension also checks that the search ignores case. Three bytes are too short
    // for a whole block header.
    std::string bad = folder + "/2026.12.22/broken.KVLA";
    std::ofstream(bad, std::ios::binary) << "KRX";
    Build(folder + "/second.kvla", {{L"a.log", "a\r\n"}});
    std::string dest = folder + "/all";
    std::string out;
    EXPECT_EQ(Run("-x -r '" + folder + "' -d '" + dest + "'", &out), 0) << out;
    EXPECT_NE(out.find(bad + " - File is corrupted"), std::string::npos) << out;
    // Each archive lands in a subfolder named after its stem, directly below the destination. The
    // dated source folder does not appear in the path.
    EXPECT_EQ(Read(dest + "/2026.12.22_10_00_00/MailHost.log"), "host line\r\n");
    EXPECT_EQ(Read(dest + "/second/a.log"), "a\r\n");
}

TEST_F(Unpack, HostileEntryNamesStayInsideTheDestination) {
    std::string evil = folder + "/evil.kvla";
    // The bad name comes first, so the result for ok.log shows whether a mode goes on after it.
    Build(evil, {{L"../escaped.log", "x"}, {L"ok.log", "fine"}});
    std::string dest = folder + "/safe";
    std::string out;
    EXPECT_NE(Run("-x '" + evil + "' -d '" + dest + "'", &out), 0);
    EXPECT_NE(out.find("Failed to decompress"), std::string::npos) << out;
    EXPECT_FALSE(Exists(folder + "/escaped.log"));
    // Recovery skips the refused entry, still writes ok.log and exits with 0, where plain
    // extraction reported a failure.
    EXPECT_EQ(Run("-xc '" + evil + "' -d '" + dest + "'", &out), 0);
    EXPECT_FALSE(Exists(folder + "/escaped.log"));
    EXPECT_EQ(Read(dest + "/ok.log"), "fine");
}

// An entry that inflates far beyond its stated size writes no more than that size.
TEST_F(Unpack, AnEntryNeverInflatesBeyondItsStatedSize) {
    std::string bomb = folder + "/bomb.kvla";
    // The first block states 10 bytes but its stream inflates to 8 MiB. The second is correct and
    // shows whether recovery finds the next block.
    std::ofstream(bomb, std::ios::binary)
        << Block(L"bomb.log", 10, std::string(8 << 20, '\0')) << Block(L"after.log", 5, "after");
    for (const char* mode : {"-x", "-xc"}) {
        std::string dest = folder + "/bomb-out" + mode;
        std::string out;
        // The exit code is left unchecked because the two modes treat a failed entry differently.
        // What counts is the file size and the printed result.
        Run(std::string(mode) + " '" + bomb + "' -d '" + dest + "'", &out);
        struct stat st {};
        ASSERT_EQ(stat((dest + "/bomb.log").c_str(), &st), 0) << out;
        EXPECT_LE(st.st_size, 10) << mode;
        EXPECT_NE(out.find("bomb.log - Failed to decompress"), std::string::npos) << out;
    }
    EXPECT_EQ(Read(folder + "/bomb-out-xc/after.log"), "after");
}

// Names from an archive reach the terminal with their control characters escaped.
TEST_F(Unpack, EntryNamesCannotDriveTheTerminal) {
    std::string hostile = folder + "/hostile.kvla";
    // The names cover escape and bell characters, a line break and the control code 0x9B from the
    // upper range.
    Build(hostile, {{L"title\x1B]0;owned\x07.log", "x"}, {L"clear\x1B[2J\r\n\x9B.log", "y"}});
    // Listing and extraction print names through different functions, so both are run.
    for (const char* mode : {"-l", "-x"}) {
        std::string out;
        EXPECT_EQ(Run(std::string(mode) + " '" + hostile + "' -d '" + folder + "/h'", &out), 0) << out;
        EXPECT_EQ(out.find('\x1B'), std::string::npos) << mode;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << mode;
        // U+009B is encoded in UTF-8 as the two bytes C2 9B, so this pair is searched for and not
        // the single byte.
        EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos) << mode;
        EXPECT_NE(out.find("title\\x1B]0;owned\\x07.log"), std::string::npos) << out;
        // The line break is checked in its escaped form only, since the output contains line ends
        // of its own.
        EXPECT_NE(out.find("clear\\x1B[2J\\x0D\\x0A\\x9B.log"), std::string::npos) << out;
    }
}

TEST(UnpackNames, StemAndArchiveNames) {
    // A path with backslashes keeps them, and the added separator is a backslash too.
    EXPECT_EQ(ArchiveUnpacker::ArchiveStem(L"C:\\Logs\\a.kvla"), L"C:\\Logs\\a\\");
    EXPECT_EQ(ArchiveUnpacker::ArchiveStem(L"/x/y.z/a"), L"/x/y/");
    EXPECT_EQ(ArchiveUnpacker::ArchiveStem(L"/x/a.kvla"), L"/x/a/");
    EXPECT_TRUE(ArchiveUnpacker::IsArchiveName(L"A.KvLa"));
    // Without a dot there is no extension, even though the whole name equals it.
    EXPECT_FALSE(ArchiveUnpacker::IsArchiveName(L"kvla"));
    EXPECT_FALSE(ArchiveUnpacker::IsArchiveName(L"a.kvla.zip"));
}

TEST_F(Unpack, UsageVersionAndBadSwitches) {
    std::string out;
    EXPECT_EQ(Run("", &out), 0);
    EXPECT_NE(out.find("JournalUnpack [-v] [-x] [-xc] [-l] [\"Archive name\"] [-r] [-d <value>] [-f <value>]... "
                       "[-reg] [-unreg] [-s]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("-xc\t\tExtract all files from corrupted archive\n"), std::string::npos) << out;
    EXPECT_NE(out.find("-unreg\t\tUnregister archive file extension\n"), std::string::npos) << out;
    // The version flag alone finds nothing to do: the usage comes, banner first.
    EXPECT_EQ(Run("-v", &out), 0);
    // Position 0 means the banner is the very first output.
    EXPECT_EQ(out.find("Kyrix Strata Suite version"), 0u) << out;
    EXPECT_NE(out.find("File name:"), 0u);
    // With an archive given, -v prints no listing, so the version request takes the place of the
    // operation.
    EXPECT_EQ(Run("-v '" + archive + "'", &out), 0);
    EXPECT_EQ(out.find("File name:"), std::string::npos) << out;
    // Mistakes on the command line are explained in the output but still end with exit code 0.
    EXPECT_EQ(Run("-q '" + archive + "'", &out), 0);
    EXPECT_NE(out.find("Unrecognized argument '-q'."), std::string::npos) << out;
    EXPECT_EQ(Run("-x '" + archive + "' -d", &out), 0);
    EXPECT_NE(out.find("Argument 'd' expects a parameter."), std::string::npos) << out;
}

TEST_F(Unpack, RegisterWritesTheDesktopAssociationAndUnregisterRemovesIt) {
    // The folder does not exist yet, so registering also has to create the levels below it.
    std::string data = folder + "/xdg";
    std::string out;
    // The variable is set for the child only.
    EXPECT_EQ(testsupport::RunCommand("XDG_DATA_HOME='" + data + "' " + testsupport::BinPath("JournalUnpack") +
                                          " -reg -s",
                                      &out),
              0)
        << out;
    std::string entry = Read(data + "/applications/kvla_auto_file.desktop");
    EXPECT_NE(entry.find("MimeType=application/x-kvla;"), std::string::npos) << entry;
    EXPECT_NE(entry.find("JournalUnpack\" -x -s %f"), std::string::npos) << entry;
    EXPECT_NE(Read(data + "/mime/packages/kvla_auto_file.xml").find("<glob pattern=\"*.kvla\"/>"), std::string::npos);
    // A second registration without -s must replace the first entry, so the command no longer asks
    // before extracting.
    EXPECT_EQ(testsupport::RunCommand("XDG_DATA_HOME='" + data + "' " + testsupport::BinPath("JournalUnpack") + " -reg",
                                      &out),
              0);
    EXPECT_NE(Read(data + "/applications/kvla_auto_file.desktop").find("JournalUnpack\" -x %f"), std::string::npos);
    EXPECT_EQ(testsupport::RunCommand("XDG_DATA_HOME='" + data + "' " + testsupport::BinPath("JournalUnpack") +
                                          " -unreg",
                                      &out),
              0);
    EXPECT_FALSE(Exists(data + "/applications/kvla_auto_file.desktop"));
    EXPECT_FALSE(Exists(data + "/mime/packages/kvla_auto_file.xml"));
}
