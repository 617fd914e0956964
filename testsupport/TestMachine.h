// A fresh machine root for one test: a temporary folder that becomes
// $STRATA_MACHINE for this process and the programs it starts, removed at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class TestMachine {
public:
    TestMachine();
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

private:
    std::string root_;
};

// Folder of the built programs and modules ($STRATA_BIN_DIR).
std::string BinDir();
// Path of a built program or module.
std::string BinPath(const std::string& name);
// The source tree ($STRATA_SOURCE_DIR), for fixtures under <module>/tests/data.
std::string SourceDir();
// Runs a command line through /bin/sh, returns its exit status and fills output with stdout+stderr.
int RunCommand(const std::string& command, std::string* output = nullptr);
// Gives the registry database (and its log files) to a group, as an installation does
// for the accounts its services run under: its members read the settings.
void ShareRegistryWithGroup(unsigned group);
// Ends a child the test started: SIGTERM, up to 10 s for it to go, then SIGKILL; pid
// becomes -1. Nothing happens when pid is not above 0.
void StopChild(int& pid);
// Starts program (found through PATH unless it holds a '/') with argv, its standard
// output and error going to the file output; the child's pid, or -1 when fork fails.
int StartChild(const std::string& program, const std::vector<std::string>& argv, const std::string& output);
// Waits up to 10 s for ready(). False when time ran out or the child ended first; then
// pid is -1.
bool WaitUntilReady(int& pid, const std::function<bool()>& ready);
// StartChild, then WaitUntilReady: empty when the daemon is ready, else what went wrong,
// with its output and log().
std::string StartDaemon(int& pid, const std::string& name, const std::string& program,
                        const std::vector<std::string>& argv, const std::string& output, int port,
                        const std::function<bool()>& ready, const std::function<std::string()>& log);
// Removes a fixture's own folder unless STRATA_KEEP_MACHINE asks to keep it.
void RemoveFixtureFolder(const std::string& folder);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// How many threads this process has now.
size_t ThreadCount();

} // namespace testsupport
