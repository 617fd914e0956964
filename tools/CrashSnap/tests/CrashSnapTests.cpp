/*
 * Runs the built CrashSnap program against a live child process and checks the dump from outside,
 * through exit codes, printed text, file attributes and what gdb reads from the core. Each test
 * makes its own Target, whose constructor returns only after the child has reported ready or
 * failed to, and its own TempDir for the output. Both clean up in their destructors, so a failed
 * assertion leaves neither a process nor a folder behind.
 */
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testsupport::BinPath;
using testsupport::RunCommand;

namespace {

// The target process, stopped and reaped at the end.
class Target {
public:
    // The child's standard output is a pipe, and the blocking read of its "ready <address> <thread
    // id>" line is what synchronises the two: by then its threads exist and its context is saved.
    // If anything fails the context stays empty, which tests needing it assert first.
    Target() {
        int out[2];
        if (pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string path = BinPath("crashsnap_target");
            execl(path.c_str(), path.c_str(), nullptr);
            _exit(127);
        }
        // Without this the parent would hold the write end itself, and fgets would never see the
        // end of the pipe if the child died early.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[256] = {0};
        if (in && fgets(line, sizeof line, in)) {
            char address[64] = {0};
            if (sscanf(line, "ready %63s %d", address, &m_mainThread) == 2)
                m_context = address;
        }
        if (in)
            fclose(in);
    }
    ~Target() {
        if (m_pid > 0) {
            // The target waits forever, so it has to be killed; waitpid then removes the zombie.
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    int mainThread() const { return m_mainThread; }
    const std::string& context() const { return m_context; }

private:
    pid_t m_pid = -1;
    int m_mainThread = 0;
    std::string m_context;
};

struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/crashsnap-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// The program is passed along with the core to supply symbols. -nx keeps personal gdb settings out
// of the output, and gdb's exit status is ignored, so callers judge by the text alone.
std::string Gdb(const std::string& core, const std::string& commands) {
    std::string out;
    RunCommand("gdb -batch -nx " + commands + " " + BinPath("crashsnap_target") + " " + core + " 2>&1", &out);
    return out;
}

} // namespace

TEST(CrashSnap, DumpHoldsEveryThreadAndTheProcessMemory) {
    Target target;
    ASSERT_FALSE(target.context().empty());
    TempDir dir;
    for (const char* mode : {"0", "2"}) {
        // new/folder does not exist on the first round, so this also covers the creation of
        // missing parent folders.
        std::string core = (dir.path / ("new/folder/t" + std::string(mode) + ".core")).string();
        std::string out;
        ASSERT_EQ(0, RunCommand(BinPath("CrashSnap") + " " + std::to_string(target.pid()) + " " + core + " -m " + mode,
                                &out))
            << out;
        EXPECT_NE(out.find("Kyrix Strata Suite version"), std::string::npos) << out;
        EXPECT_NE(out.find("creating minidump <" + core + "> ..."), std::string::npos) << out;
        struct stat st {};
        ASSERT_EQ(0, stat(core.c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // g_marker lies in writable data, so mode 0 must hold it as well as mode 2. "* 1 " is
        // gdb's current thread, and a thread 3 proves that main and both waiting threads were
        // recorded.
        std::string gdb = Gdb(core, "-ex 'info threads' -ex 'print/x g_marker'");
        EXPECT_NE(gdb.find("= 0x5eedf00dcafe1234"), std::string::npos) << gdb;
        EXPECT_NE(gdb.find("* 1 "), std::string::npos) << gdb;
        EXPECT_NE(gdb.find("  3 "), std::string::npos) << gdb;
    }
    // The target goes on after the dump.
    EXPECT_EQ(0, kill(target.pid(), 0));
    // kill with signal 0 also succeeds for a zombie; a result of 0 from waitpid shows that the
    // child has not exited.
    int status = 0;
    EXPECT_EQ(0, waitpid(target.pid(), &status, WNOHANG));
}

TEST(CrashSnap, CrashContextGivesTheFirstThreadItsRegisters) {
    Target target;
    ASSERT_FALSE(target.context().empty());
    TempDir dir;
    std::string core = (dir.path / "crash.core").string();
    std::string out;
    ASSERT_EQ(0, RunCommand(BinPath("CrashSnap") + " " + std::to_string(target.pid()) + " " + core + " -m 2 -e " +
                                target.context() + " -t " + std::to_string(target.mainThread()),
                            &out))
        << out;
    // The main thread is really sitting in pause, but its context was saved before that. A
    // backtrace with main and without pause therefore proves that the registers came from -e and
    // not from ptrace.
    std::string gdb = Gdb(core, "-ex bt");
    EXPECT_NE(gdb.find("main"), std::string::npos) << gdb;
    EXPECT_EQ(gdb.find("pause"), std::string::npos) << gdb;
}

TEST(CrashSnap, DefaultNameArgumentFilesAndErrors) {
    Target target;
    TempDir dir;
    std::string pid = std::to_string(target.pid());
    std::string out;
    // Without a path the dump is named after the program, in the current folder.
    ASSERT_EQ(0, RunCommand("cd " + dir.path.string() + " && " + BinPath("CrashSnap") + " " + pid, &out)) << out;
    EXPECT_TRUE(fs::exists(dir.path / "crashsnap_target.dmp")) << out;
    // Arguments from a file.
    std::string args = (dir.path / "args").string();
    FILE* f = fopen(args.c_str(), "w");
    // The quotes must keep the path with its space as one argument, and the CRLF line ends must
    // not become part of a value.
    fprintf(f, "%s \"%s\"\r\n-m 0\r\n", pid.c_str(), (dir.path / "from file.core").c_str());
    fclose(f);
    ASSERT_EQ(0, RunCommand(BinPath("CrashSnap") + " @" + args, &out)) << out;
    EXPECT_TRUE(fs::exists(dir.path / "from file.core")) << out;

    struct Case {
        std::string arguments;
        int code;
        std::string output;
    };
    // System errors come back as the exit code: 3 is ESRCH for a process that does not exist, 2 is
    // ENOENT for a folder that cannot be made. Parser messages and -v end with 0.
    const Case cases[] = {
        {"999999999", 3, "error: failed to open process handle(3)"},
        {"", 0, "Expected argument 'pid'."},
        {"abc", 0, "Argument 'pid' cannot accept parameter: 'abc'."},
        {"-v", 0, "Kyrix Strata Suite version"},
        {pid + " /proc/none/x.core", 2, "error: failed to create dump file(2)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, RunCommand(BinPath("CrashSnap") + " " + c.arguments, &out)) << c.arguments << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << c.arguments << out;
    }
    // Another account may not read this one's processes.
    int code = RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " + BinPath("CrashSnap") + " " + pid +
                              " /tmp/nobody-" + pid + ".core",
                          &out);
    // Only root can switch to another account with setpriv, so the refusal, EPERM or 1, is checked
    // only then.
    if (geteuid() == 0) {
        EXPECT_EQ(1, code) << out;
        EXPECT_NE(out.find("error: failed to set debug privilege(1)"), std::string::npos) << out;
    }
}
