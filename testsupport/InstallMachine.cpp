#include "testsupport/InstallMachine.h"

#include "testsupport/TestMachine.h"

#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A loopback port no one listens on now.
int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

} // namespace

bool InstallMachine(std::string* output) {
    // The test environment does not always carry the source folder; the build knows it.
    std::string source =
        std::getenv("STRATA_SOURCE_DIR") ? SourceDir() : std::string(STRATA_INSTALL_SOURCE_DIR);
    std::string command = "STRATA_BIN_DIR='" + BinDir() + "' '" + source + "/scripts/install-machine'";
    if (RunCommand(command, output) != 0)
        return false;
    // Test machines run side by side: each main service's administration interface
    // listens on a port of its own instead of the installed one.
    int port = FreePort();
    if (port == 0)
        return true;
    std::string endpoint = "'" + BinDir() +
                           "/reg' add 'HKLM\\SOFTWARE\\Norvane\\Kyrix for Exchange\\AdminGate\\RPC' " +
                           "/v Endpoint /t REG_SZ /d " + std::to_string(port) + " /f";
    std::string ignored;
    return RunCommand(endpoint, output ? output : &ignored) == 0;
}

} // namespace testsupport
