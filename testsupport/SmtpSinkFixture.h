// A private SMTP server for tests: the smtpsink program on a free loopback port,
// writing the messages it accepts into a folder of the test machine. Stopped when
// the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class SmtpSinkFixture {
public:
    // arguments: further smtpsink options ("--user u --password p --require-auth").
    explicit SmtpSinkFixture(const std::string& arguments = std::string());
    ~SmtpSinkFixture();
    SmtpSinkFixture(const SmtpSinkFixture&) = delete;
    SmtpSinkFixture& operator=(const SmtpSinkFixture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }

    // The received messages (NNNN.eml) in arrival order.
    std::vector<std::string> Messages() const;
    // The journal, one line per session step ("<session> <event>").
    std::vector<std::string> Journal() const;
    // The journal lines without their session number.
    std::vector<std::string> Events() const;

private:
    std::string folder_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace testsupport
