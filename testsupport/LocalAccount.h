// Test helpers for logons against the machine's own accounts: a free loopback port
// for a server the test starts, and a throw-away local account with its own group.
// Creating accounts needs root.
#pragma once

#include "testsupport/TestMachine.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

// A loopback port nobody listened on a moment ago.
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A random user named prefix + digits with a random password; removed with its group
// when the object goes. useradd and chpasswd are tried again while the account
// database is locked by a parallel test.
struct LocalAccount {
    explicit LocalAccount(std::string prefix) : prefix_(std::move(prefix)) {}
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    bool Make() {
        user = prefix_ + std::to_string(std::random_device{}() % 100000000);
        password = "Pw-" + std::to_string(std::random_device{}()) + "-" + prefix_;
        for (int i = 0; i < 20 && !made; ++i) {
            made = RunCommand("useradd -M -U -s /usr/sbin/nologin " + user + " 2>&1") == 0;
            if (!made)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool ok = false;
        for (int i = 0; made && i < 20 && !ok; ++i) {
            ok = RunCommand("echo '" + user + ":" + password + "' | chpasswd 2>&1") == 0;
            if (!ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ok;
    }
    ~LocalAccount() {
        for (int i = 0; made && i < 20; ++i) {
            if (RunCommand("userdel " + user + " 2>&1") == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        RunCommand("groupdel " + user + " 2>/dev/null");
    }

    std::string user, password;
    bool made = false;

private:
    std::string prefix_;
};

} // namespace testsupport
