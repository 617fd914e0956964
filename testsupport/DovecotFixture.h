// A private Dovecot for tests: Debian's Dovecot with its own configuration, base and
// state folders and mail homes in a folder of the test machine, its master in the
// foreground as a child of the test, IMAP and LMTP on free 127.0.0.1 ports, users from
// a passwd-file (plain passwords: test accounts only), mail in Maildir under each
// user's home. The system's /etc/dovecot and its instance are never touched. Stopped
// when the object goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testsupport {

class DovecotFixture {
public:
    // Users and their passwords.
    explicit DovecotFixture(const std::vector<std::pair<std::string, std::string>>& users);
    ~DovecotFixture();
    DovecotFixture(const DovecotFixture&) = delete;
    DovecotFixture& operator=(const DovecotFixture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int imapPort() const { return imapPort_; }
    int lmtpPort() const { return lmtpPort_; }
    const std::string& folder() const { return folder_; }
    const std::string& config() const { return config_; }
    // "doveadm -c <config>", for command lines.
    std::string Doveadm() const;
    std::string Log() const;
    // Saves a message into a user's mailbox (created when missing) with flags and keywords
    // ("\\Seen $Work"); false with the reason in error.
    bool Save(const std::string& user, const std::string& mailbox, const std::string& message,
              const std::string& flags, std::string* error) const;

private:
    std::string folder_, config_, error_;
    int imapPort_ = 0, lmtpPort_ = 0;
    pid_t pid_ = -1;
};

} // namespace testsupport
