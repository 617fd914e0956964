// kvengine: the stand-in scanning engine service.
//
//   kvengine                 runs as the service (started by the service manager)
//   kvengine -install [-account NAME] [-auto]   registers the service
//   kvengine -uninstall      removes it
//   kvengine -console        serves in the foreground until SIGINT or SIGTERM
//
// Exit status: 0, or the low byte of the failing code (1 when that byte is 0).
#include "standins/engine/EngineServer.h"
#include "standins/engine/EngineSettings.h"

#include "platform/base/Text.h"
#include "platform/service/Service.h"

#include <cstdio>
#include <string>

// The RPC runtime's connection threads keep per-thread OpenSSL random state; one that
// is still finishing a connection when the process ends is reported by the leak
// checker of sanitizer builds. That state is OpenSSL's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

namespace {

DWORD StartEngine() {
    std::string error;
    long s = kvengine::StartEngine(&error);
    if (s != 0)
        std::fprintf(stderr, "kvengine: %s\n", error.c_str());
    return DWORD(s);
}

int Install(const std::wstring& account, bool autoStart) {
    return platform::service::InstallCommand("kvengine", kvengine::kServiceName, L"Kyrix scanning engine",
                                             autoStart, account);
}

int Uninstall() {
    return platform::service::UninstallCommand("kvengine", kvengine::kServiceName);
}

int Usage() {
    std::fprintf(stderr, "usage: kvengine [-install [-account NAME] [-auto] | -uninstall | -console]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string action;
    std::wstring account;
    bool autoStart = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-install" || a == "-uninstall" || a == "-console")
            action = a;
        else if (a == "-account" && i + 1 < argc)
            account = platform::FromUtf8(argv[++i]);
        else if (a == "-auto")
            autoStart = true;
        else
            return Usage();
    }
    if (action == "-install")
        return Install(account, autoStart);
    if (action == "-uninstall")
        return Uninstall();
    const platform::service::ServiceBody body{"kvengine", kvengine::kServiceName, 10000, StartEngine,
                                              kvengine::StopEngine};
    if (action == "-console")
        return platform::service::ConsoleCommand(body);
    return platform::service::ServiceCommand(body);
}
