/*
 * Checks platform::WriteNewFile from the outside: content goes in through one call, and the
 * results are read back with ordinary file system calls. The fixture gives each test an empty
 * folder, and Write, Content and Names all work on names inside it, so a test can compare the
 * whole folder with what it expects. Wherever an error code matters, it is read straight after the
 * write, before another call can replace it. The tests go from single writes and failures to a
 * watching thread, many writers, another account and a forked child.
 */
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/NewFile.h"
#include "testsupport/FileSizeLimit.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class NewFile : public ::testing::Test {
protected:
    // The folder is named after the running test and emptied first, so files left by an earlier
    // run cannot upset the checks on Names().
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = platform::MachinePath(std::string("NewFile.") + info->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    std::wstring W(const std::string& name) const { return platform::FromUtf8(folder_ + "/" + name); }
    std::string L(const std::string& name) const { return folder_ + "/" + name; }
    BOOL Write(const std::string& name, const std::string& content) const {
        return platform::WriteNewFile(W(name), content.data(), content.size());
    }
    // A file that cannot be opened gives "<missing>" instead of an empty string, which keeps it
    // distinct from the zero-length file that one test writes.
    std::string Content(const std::string& name) const {
        std::ifstream in(L(name), std::ios::binary);
        if (!in)
            return "<missing>";
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The iterator leaves out only "." and "..", so a leftover hidden or temporary file would also
    // show up here and fail the comparison.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::string folder_;
};

// A repeatable pattern: with seed 1, byte 0 is 7 and byte 1 is 131 + 7 = 138. Neighbouring bytes
// differ, and so do seeds below 256 at the same position, so shifted or swapped content is
// noticed.
std::string Bytes(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + size_t(seed) * 7) & 0xFF);
    return bytes;
}

} // namespace

// Enough files that most come from those made ahead; the folder shows only these.
TEST_F(NewFile, EachFileHoldsItsBytesAndTheFolderOnlyTheFilesWritten) {
    // Covers the empty file, both sides of 4096 and a much larger one; 20 rounds of 6 sizes make
    // 120 files.
    const size_t sizes[] = {0, 1, 4095, 4096, 5606, 300000};
    std::set<std::string> written;
    for (int round = 0; round < 20; ++round)
        for (size_t size : sizes) {
            std::string name = "f" + std::to_string(round) + "-" + std::to_string(size) + ".tmp";
            ASSERT_TRUE(Write(name, Bytes(size, round))) << name << " " << GetLastError();
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
            written.insert(name);
            ASSERT_EQ(Content(name), Bytes(size, round)) << name;
            struct stat st {};
            ASSERT_EQ(stat(L(name).c_str(), &st), 0);
            // The mask keeps the permission, set-id and sticky bits and drops the file type. A
            // link count of 1 shows that no second name for the same file remains.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            EXPECT_EQ(st.st_nlink, 1u) << name;
        }
    EXPECT_EQ(Names(), written);
}

TEST_F(NewFile, ATakenNameOrAMissingFolderFailsAndLeavesWhatIsThere) {
    ASSERT_TRUE(Write("taken", "first"));
    EXPECT_FALSE(Write("taken", "second"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_EQ(Content("taken"), "first");

    std::string missing = "missing/file.tmp";
    EXPECT_FALSE(Write(missing, "x"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // Neither failed write may leave a file of its own or create the missing folder.
    EXPECT_EQ(Names(), std::set<std::string>{"taken"});
}

// Files made ahead in a folder that is removed and made again are of no use there; the
// next files still land in the new folder.
TEST_F(NewFile, AFolderRemovedAndMadeAgainGetsTheNextFiles) {
    // The same path names a new directory in each round, so anything remembered about the path has
    // gone stale by the next one.
    std::string sub = folder_ + "/sub";
    for (int round = 0; round < 3; ++round) {
        std::filesystem::create_directories(sub);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(Write("sub/" + std::to_string(i), "r" + std::to_string(round))) << round;
        EXPECT_EQ(Content("sub/4"), "r" + std::to_string(round));
        std::filesystem::remove_all(sub);
        // With the folder gone, a write must fail instead of succeeding into the removed
        // directory.
        EXPECT_FALSE(Write("sub/late", "x"));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND)) << round;
    }
}

// A write that fails midway (here: the process's file size limit) leaves no file, and
// no part of one, under the name.
TEST_F(NewFile, AWriteThatFailsMidwayLeavesNoFile) {
    ASSERT_TRUE(Write("before", "x"));
    BOOL written;
    DWORD error;
    {
        // The limit object lives only in this block. 20000 bytes exceed 8192, so the write can
        // begin but not finish. The result and error are kept in locals for checking after the
        // block.
        testsupport::FileSizeLimit limit(8192);
        written = Write("big", Bytes(20000, 1));
        error = GetLastError();
    }
    EXPECT_FALSE(written);
    EXPECT_NE(error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Names(), std::set<std::string>{"before"});
}

// Another thread listing the folder while files are written finds each one whole or
// not at all.
TEST_F(NewFile, NobodySeesAFileBeforeItIsWhole) {
    const size_t size = 256 * 1024;
    const int files = 60;
    std::atomic<bool> done{false};
    std::atomic<int> partial{0}, seen{0};
    std::thread watcher([&] {
        while (!done) {
            DIR* dir = opendir(folder_.c_str());
            if (!dir)
                continue;
            while (dirent* entry = readdir(dir)) {
                // Skips "." and "..", and any hidden name along with them; only visible names have
                // to be whole.
                if (entry->d_name[0] == '.')
                    continue;
                struct stat st {};
                // A failed stat is not counted. Otherwise any size other than 262144 means that
                // the file was visible too early.
                if (stat(L(entry->d_name).c_str(), &st) == 0) {
                    ++seen;
                    if (size_t(st.st_size) != size)
                        ++partial;
                }
            }
            closedir(dir);
        }
    });
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(Write(std::to_string(i), Bytes(size, i)));
    // The watcher loops until this is set; joining it before reading the counters makes them
    // final.
    done = true;
    watcher.join();
    EXPECT_EQ(partial.load(), 0) << "of " << seen.load() << " looks";
    EXPECT_EQ(Names().size(), size_t(files));
}

TEST_F(NewFile, FilesOfManyThreadsAtOnceAreEachWhole) {
    const int threads = 8, each = 40;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                if (!Write(std::to_string(t) + "-" + std::to_string(i), Bytes(5000 + size_t(i), t)))
                    ++failed;
        });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(Names().size(), size_t(threads * each));
    // The seed tells the threads apart and the size, 5000 to 5039, tells one thread's files apart,
    // so content that landed under another file's name is caught.
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < each; ++i)
            ASSERT_EQ(Content(std::to_string(t) + "-" + std::to_string(i)), Bytes(5000 + size_t(i), t));
}

// A thread acting as another account on the file system owns the files it writes,
// though the files made ahead are the process's.
TEST_F(NewFile, AThreadActingAsAnotherAccountOwnsItsFiles) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    // A folder that account can reach and write to.
    char shared[] = "/tmp/newfile-owner-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array. It creates
    // the folder for its owner only, hence the chmod that follows.
    ASSERT_NE(mkdtemp(shared), nullptr);
    chmod(shared, 0777);
    std::string folder = shared;
    auto write = [&](const std::string& name) {
        std::string content = "x";
        return platform::WriteNewFile(platform::FromUtf8(folder + "/" + name), content.data(),
                                      content.size());
    };
    // Writing as root first gives files made ahead under root a chance to be waiting when the
    // other thread starts.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(write("own" + std::to_string(i)));
    std::vector<unsigned> owners;
    std::thread other([&] {
        // On Linux these two calls change the calling thread alone, so the main thread goes on
        // writing as root.
        setfsuid(65534);
        setfsgid(65534);
        for (int i = 0; i < 3; ++i) {
            std::string name = "other" + std::to_string(i);
            struct stat st {};
            // A failed write or stat records ~0u, which cannot equal 65534, so the list still gets
            // three entries and the final comparison fails.
            owners.push_back(write(name) && stat((folder + "/" + name).c_str(), &st) == 0 ? st.st_uid : ~0u);
        }
    });
    other.join();
    struct stat st {};
    // Root's next file must not pick up the other account's ownership.
    ASSERT_TRUE(write("own-after"));
    ASSERT_EQ(stat((folder + "/own-after").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(owners, std::vector<unsigned>(3, 65534u));
}

// A child forked while files are made ahead in the parent writes files of its own.
TEST_F(NewFile, AForkedChildWritesItsOwnFiles) {
    // These writes come before the fork so that the child inherits a copy of whatever state the
    // writer holds by then.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(Write("parent" + std::to_string(i), "p"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        for (int i = 0; i < 20; ++i)
            ok = ok && Write("child" + std::to_string(i), "c");
        // _exit skips exit handlers and the flushing of buffers copied from the parent, so the
        // test program's output is not written twice.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // 20 parent files plus 20 child files; a file taken by both processes would break this count
    // or a write.
    EXPECT_EQ(Names().size(), 40u);
    EXPECT_EQ(Content("child19"), "c");
    ASSERT_TRUE(Write("parent-after", "p"));
}
