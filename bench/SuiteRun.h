// What the benchmarks of the installed system share: the built programs found from
// the bench folder, commands run with the installation folder first on PATH, and
// kvengine plus the main service started through the service manager and stopped again.
#pragma once

#include "bench/BuiltPrograms.h"
#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "scanbridge/engineclient/base_client.h"
#include "testsupport/TestMachine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace bench {

// Every command of a list finds the built programs first.
inline int Run(const std::string& command, std::string* out = nullptr) {
    std::string ignored;
    return testsupport::RunCommand("export PATH=" + testsupport::BinDir() + ":$PATH; " + command + " 2>&1",
                                   out ? out : &ignored);
}

inline void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// kvengine in console mode and the main service with its test peer. Start says on
// stderr what did not start; Stop ends what Start began and the service manager.
class SuiteRun {
public:
    bool Start(std::string* out) {
        if (platform::service::EnsureServiceManager() != 0) {
            std::fprintf(stderr, "no service manager\n");
            return false;
        }
        std::string engine = testsupport::BinPath("kvengine");
        char* engineArgv[] = {engine.data(), const_cast<char*>("-console"), nullptr};
        if (posix_spawn(&enginePid_, engine.c_str(), nullptr, nullptr, engineArgv, environ) != 0) {
            enginePid_ = -1;
            std::fprintf(stderr, "kvengine did not start\n");
            return false;
        }
        {
            kyrix::base_client_t probe(nullptr, 20000);
            if (!probe.is_engine_ready()) {
                std::fprintf(stderr, "kvengine is not ready\n");
                Stop();
                return false;
            }
        }
        if (Run(testsupport::BinPath("MailHost") + " -Service", out) != 0 ||
            Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", out) != 0) {
            std::fprintf(stderr, "MailHost did not start: %s\n", out->c_str());
            Stop();
            return false;
        }
        return true;
    }

    void Stop() {
        Run("sc stop \"Kyrix Strata Suite\"; sc wait \"Kyrix Strata Suite\" STOPPED 60000");
        if (enginePid_ > 0) {
            ::kill(enginePid_, SIGTERM);
            int status = 0;
            ::waitpid(enginePid_, &status, 0);
            enginePid_ = -1;
        }
        platform::service::StopServiceManager();
    }

private:
    pid_t enginePid_ = -1;
};

} // namespace bench
