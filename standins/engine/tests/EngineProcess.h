// Runs the stand-in engine (kvengine -console) for a test or a benchmark, waits until
// it answers, and stops it. Its output goes to a file of the machine: an engine left
// behind by a test that died must not hold the test runner's output pipe open.
// Link the engine client.
#pragma once

#include "platform/base/Machine.h"
#include "scanbridge/engineclient/base_client.h"
#include "testsupport/TestMachine.h"

#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace enginetest {

class EngineProcess {
public:
    EngineProcess() = default;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess() { Stop(); }

    // Starts the engine without waiting for it.
    bool Spawn(std::string* why = nullptr) {
        Stop();
        std::string program = testsupport::BinPath("kvengine");
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        std::string log = platform::MachinePath("kvengine.out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned == 0)
            return true;
        pid_ = -1;
        if (why)
            *why = "kvengine does not start: " + std::to_string(spawned);
        return false;
    }
    // Starts the engine and waits until it answers (its endpoints listen, its bases are loaded).
    bool Start(std::string* why = nullptr, DWORD readyMs = 20000) {
        if (!Spawn(why))
            return false;
        kyrix::base_client_t client(nullptr, readyMs);
        if (client.is_engine_ready())
            return true;
        if (why)
            *why = "kvengine does not answer, status " + std::to_string(client.status);
        return false;
    }
    void Stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace enginetest
