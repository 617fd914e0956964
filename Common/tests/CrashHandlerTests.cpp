// The crash handler: which dumper values it accepts, and what a crashing program
// leaves behind (its own ELF core, or what the configured dumper was given).
#include "Common/CrashHandler.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// A value starts with the bare file name of the dumper and a closing quote, with no opening one.
// Five conversions must follow in this order: number, text, number, address, number. In the second
// row %% is a literal percent sign, so it does not count as a sixth.
TEST(CrashHandlerUserDump, AcceptsOnlyThePlainFiveArguments) {
    struct Case {
        const wchar_t* value;
        bool accepted;
    } cases[] = {
        {L"CrashSnap\" %u \"%s\" %d %p %u", true},
        {L"CrashSnap\" -p %d -f \"%ls\" -t %u -e 0x%llx -i %d 100%%", true},
        {L"CrashSnap\" %u %s %d %p", false},        // four arguments
        {L"CrashSnap\" %u %s %d %p %u %s", false},  // six
        {L"CrashSnap\" %s %u %d %p %u", false},     // wrong order: a text read as a number
        {L"CrashSnap\" %u %s %d %p %n", false},     // a conversion that writes
        {L"CrashSnap\" %u %.999s %d %p %u", false}, // precision or width
        {L"../bin/CrashSnap\" %u %s %d %p %u", false},
        {L"sub\\CrashSnap\" %u %s %d %p %u", false},
        {L"CrashSnap %u %s %d %p %u", false}, // no closing quote after the name
        {L"", false},
    };
    for (const Case& c : cases) {
        std::wstring name;
        std::vector<CCrashHandler::Piece> pieces;
        EXPECT_EQ(c.accepted, CCrashHandler::ParseUserDump(c.value, &name, &pieces))
            << platform::ToUtf8(c.value);
        if (c.accepted) {
            EXPECT_EQ(L"CrashSnap", name);
        }
    }
    // Five conversions in the accepted order, padded with 1024 spaces to 1049 characters, so that
    // the length is what gets the value refused.
    std::wstring name, longValue = L"CrashSnap\" %u %s %d %p %u" + std::wstring(1024, L' ');
    std::vector<CCrashHandler::Piece> pieces;
    EXPECT_FALSE(CCrashHandler::ParseUserDump(longValue, &name, &pieces));
}

// Copies the crashing program into a folder of its own, because the handler looks for the dumper
// and puts Dumps beside the program. Each test sets UserDump if it needs one, calls Crash, then
// inspects output, Dumps() and the dumper-args file.
class CrashingProgram : public ::testing::Test {
protected:
    void SetUp() override {
        folder = platform::MachineRoot() + "/inst/";
        fs::create_directories(folder);
        fs::copy_file(testsupport::BinPath("crashhandler_peer"), folder + "crashhandler_peer");
        std::ofstream dumper(folder + "fakedumper");
        // The script records its arguments beside itself and exits with FAKE_DUMPER_EXIT, or 0 if
        // that is unset. It writes no dump, so whatever appears in Dumps is the program's own.
        dumper << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/dumper-args\"\nexit ${FAKE_DUMPER_EXIT:-0}\n";
        // The script must be flushed and closed before it is run: Linux refuses to execute a file
        // that is still open for writing.
        dumper.close();
        fs::permissions(folder + "fakedumper", fs::perms::owner_all);
    }
    void SetUserDump(const std::wstring& value) {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Debug", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
        std::wstring data = value + L'\0';
        RegSetValueExW(key, L"UserDump", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    // Runs the program; its exit status as the shell reports it.
    int Crash(const std::string& how, const std::string& dumperExit = "0") {
        std::string out;
        // The sanitizer options leave SIGSEGV and SIGABRT to the crash handler. The dumper's exit
        // code travels through the environment, which the program passes on to the script.
        int status = testsupport::RunCommand("ASAN_OPTIONS=handle_segv=0:handle_abort=0 FAKE_DUMPER_EXIT=" +
                                                 dumperExit + " " + folder + "crashhandler_peer " + how,
                                             &out);
        output = out;
        return status;
    }
    // A missing folder counts as no dumps.
    std::vector<std::string> Dumps() {
        std::vector<std::string> files;
        if (fs::exists(folder + "Dumps"))
            for (auto& e : fs::directory_iterator(folder + "Dumps"))
                files.push_back(e.path().string());
        return files;
    }
    std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string folder, output;
};

TEST_F(CrashingProgram, WritesItsOwnCoreWithoutADumper) {
    for (const char* how : {"segv", "terminate", "abort"}) {
        // Clears the dump of the round before, so that the single file found belongs to this way
        // of crashing.
        fs::remove_all(folder + "Dumps");
        EXPECT_NE(0, Crash(how)) << how;
        std::vector<std::string> dumps = Dumps();
        ASSERT_EQ(1u, dumps.size()) << how << ": " << output;
        std::string name = fs::path(dumps[0]).filename().string();
        EXPECT_EQ(0u, name.find("KRXE")) << name;
        EXPECT_EQ(name.size() - 4, name.rfind(".dmp")) << name;
        // Only the length of the time stamp is compared, not its digits: 28 characters in all,
        // with .dmp starting at 24.
        EXPECT_EQ(std::string("KRXE00_00_00__00_00_0000.dmp").size(), name.size()) << name;
        std::string core = ReadAll(dumps[0]);
        ASSERT_GT(core.size(), 64u);
        // The literal is split because a hex escape takes in every hex digit that follows: written
        // as one, \x7fE would swallow the E.
        EXPECT_EQ(0, core.compare(0, 4,
                                  "\x7f"
                                  "ELF"));
        EXPECT_EQ(4, core[16]); // ET_CORE
        struct stat st {};
        ASSERT_EQ(0, stat(dumps[0].c_str(), &st));
        // A core holds the program's memory, so only the owner may read it or enter its folder.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        ASSERT_EQ(0, stat((folder + "Dumps").c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);
    }
}

TEST_F(CrashingProgram, ExternalDumperGetsTheFiveArguments) {
    SetUserDump(L"fakedumper\" %u \"%s\" %d %p %u");
    EXPECT_NE(0, Crash("segv"));
    EXPECT_NE(std::string::npos, output.find("dumps: dumper")) << output;
    // echo drops the quotes, so the arguments are split at blanks, in the order of the conversions
    // in UserDump. If the script never ran, the text is empty and stoul throws, which fails the
    // test.
    std::istringstream args(ReadAll(folder + "dumper-args"));
    std::string pid, path, type, address, tid;
    args >> pid >> path >> type >> address >> tid;
    EXPECT_GT(std::stoul(pid), 0u);
    EXPECT_EQ(0u, path.find(folder + "Dumps/KRXE")) << path;
    EXPECT_EQ("2", type);
    EXPECT_EQ(0u, address.find("0x")) << address;
    EXPECT_GT(std::stoul(tid), 0u);
    // The dumper succeeded: no dump of the program's own.
    EXPECT_TRUE(Dumps().empty());
}

// A refused value shows at start-up, before the crash, as "in process". In the first row the
// dumper is accepted and runs, and only its exit code 1 makes the program write its own core.
TEST_F(CrashingProgram, FailingOrRefusedDumperFallsBackToTheOwnCore) {
    struct Case {
        const wchar_t* value;
        const char* dumperExit;
        const char* mode;
    } cases[] = {
        {L"fakedumper\" %u \"%s\" %d %p %u", "1", "dumper"},             // the dumper fails
        {L"../inst/fakedumper\" %u \"%s\" %d %p %u", "0", "in process"}, // outside the folder
        {L"fakedumper\" %u \"%s\" %d %p %u %s", "0", "in process"},      // a sixth argument
        {L"nosuchdumper\" %u \"%s\" %d %p %u", "0", "in process"},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder + "Dumps");
        // Arguments left by an earlier row must not pass for this one's.
        fs::remove(folder + "dumper-args");
        SetUserDump(c.value);
        EXPECT_NE(0, Crash("segv", c.dumperExit));
        EXPECT_NE(std::string::npos, output.find(std::string("dumps: ") + c.mode)) << output;
        std::vector<std::string> dumps = Dumps();
        ASSERT_EQ(1u, dumps.size()) << platform::ToUtf8(c.value);
        if (std::string(c.mode) == "dumper") {
            // The own core goes under the name the dumper was given.
            std::istringstream args(ReadAll(folder + "dumper-args"));
            std::string pid, path;
            args >> pid >> path;
            EXPECT_EQ(path, dumps[0]);
        }
    }
}

} // namespace
