/*
 * Builds a throw-away folder with a password file, a mail home for each user and a dovecot.conf,
 * then starts a Dovecot master on it and probes its IMAP port for a greeting. The constructor does
 * all of this in order, and a step that fails puts its reason in error_ and returns, so callers
 * check ok() before using the rest. Later work goes through the doveadm command line, pointed at
 * the same configuration: Save runs it through a shell to create mailboxes, store messages and set
 * flags. The destructor stops the master first and then removes the folder that held its sockets,
 * logs and mail.
 */
#include "testsupport/DovecotFixture.h"

#include "testsupport/PostfixFixture.h"
#include "testsupport/TestMachine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// A successful connect only shows that the port is being listened on, so at least one received
// byte is required as proof that a login process is answering.
bool Greets(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    char buffer[64];
    ok = ok && ::recv(fd, buffer, sizeof buffer, 0) > 0;
    ::close(fd);
    return ok;
}

// Makes one shell word of any text: inside single quotes only the quote itself is special, so it
// is closed, escaped and opened again. For example it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

DovecotFixture::DovecotFixture(const std::vector<std::pair<std::string, std::string>>& users) {
    const char* machine = std::getenv("STRATA_MACHINE");
    std::string base = std::string(machine && *machine ? machine : "/tmp") + "/dovecot-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that
    // ends in a null byte.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        error_ = "mkdtemp failed";
        return;
    }
    folder_ = name.data();
    // Dovecot refuses mail access as root: the users' mail belongs to nobody then, whose
    // processes must pass through the machine root to the homes.
    uid_t uid = ::getuid();
    // Without root the mail stays with the current user, and the chown of the homes below then
    // changes nothing.
    gid_t gid = ::getgid();
    if (uid == 0) {
        struct passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            error_ = "no nobody account";
            return;
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        if (machine && *machine) {
            // Only the search bits are added to the present mode, for example 0700 becomes 0711:
            // others can pass through but cannot list the folder.
            struct stat st {};
            if (::stat(machine, &st) == 0)
                ::chmod(machine, (st.st_mode & 07777) | 0111);
        }
    }
    ::chmod(folder_.c_str(), 0711);
    namespace fs = std::filesystem;
    for (const char* sub : {"run", "state", "home"})
        fs::create_directories(folder_ + "/" + sub);
    ::chmod((folder_ + "/home").c_str(), 0711);
    imapPort_ = FreeLoopbackPort();
    lmtpPort_ = FreeLoopbackPort();
    // The first port was released again before the second was asked for, so the same number can
    // come back.
    while (lmtpPort_ == imapPort_)
        lmtpPort_ = FreeLoopbackPort();
    {
        // The block closes the stream, so the file is complete on disk before its owner changes
        // and Dovecot reads it.
        std::ofstream passwd(folder_ + "/users");
        for (const auto& [user, password] : users) {
            std::string home = folder_ + "/home/" + user;
            fs::create_directories(home);
            if (::chown(home.c_str(), uid, gid) != 0) {
                error_ = "cannot give " + home + " to the mail account";
                return;
            }
            ::chmod(home.c_str(), 0700);
            // The passwd-file fields are user, password, uid, gid, a comment and home. The middle
            // three stay empty because mail_uid and mail_gid in the configuration supply the ids,
            // giving a line such as ann:{PLAIN}pw::::/tmp/x/home/ann.
            passwd << user << ":{PLAIN}" << password << "::::" << home << "\n";
        }
    }
    // Plain passwords of test accounts: readable by Dovecot's authentication process only.
    if (::getuid() == 0) {
        struct group* dovecot = ::getgrnam("dovecot");
        if (dovecot && ::chown((folder_ + "/users").c_str(), 0, dovecot->gr_gid) == 0)
            ::chmod((folder_ + "/users").c_str(), 0640);
    }
    config_ = folder_ + "/dovecot.conf";
    {
        std::ofstream conf(config_);
        // The process id and port in instance_name keep instances of parallel tests apart. Port 0
        // turns the imaps listener off, and plain logins are allowed because there is no TLS here.
        // The first_valid ids follow the mail account, since Dovecot refuses ids below them.
        conf << "base_dir = " << folder_ << "/run\n"
             << "state_dir = " << folder_ << "/state\n"
             << "instance_name = strata-test-" << ::getpid() << "-" << imapPort_ << "\n"
             << "log_path = " << folder_ << "/dovecot.log\n"
             << "protocols = imap lmtp\nlisten = 127.0.0.1\nssl = no\n"
             << "disable_plaintext_auth = no\nauth_mechanisms = plain\n"
             << "mail_uid = " << uid << "\nmail_gid = " << gid << "\n"
             << "first_valid_uid = " << uid << "\nfirst_valid_gid = " << gid << "\n"
             << "mail_location = maildir:~/Maildir\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << folder_ << "/users\n}\n"
             << "userdb {\n  driver = passwd-file\n  args = " << folder_ << "/users\n}\n"
             << "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = "
             << imapPort_ << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
             << "service lmtp {\n  unix_listener lmtp {\n    mode = 0600\n  }\n  inet_listener lmtp {\n"
             << "    address = 127.0.0.1\n    port = " << lmtpPort_ << "\n  }\n}\n"
             << "service imap-hibernate {\n  unix_listener imap-hibernate {\n    mode = 0600\n  }\n}\n"
             << "protocol lmtp {\n  postmaster_address = postmaster@test.local\n}\n";
    }
    // The -F option keeps the master in the foreground, so pid_ stays the process to stop. The
    // result goes straight to error_, where an empty text means success.
    error_ = StartDaemon(
        pid_, "dovecot", "dovecot", {"dovecot", "-F", "-c", config_}, folder_ + "/master.out", imapPort_,
        [&] { return Greets(imapPort_); }, [&] { return Log(); });
}

DovecotFixture::~DovecotFixture() {
    StopChild(pid_);
    RemoveFixtureFolder(folder_);
}

std::string DovecotFixture::Doveadm() const {
    return "doveadm -c " + Quoted(config_);
}

std::string DovecotFixture::Log() const {
    return ReadFile(folder_ + "/dovecot.log");
}

bool DovecotFixture::Save(const std::string& user, const std::string& mailbox, const std::string& message,
                          const std::string& flags, std::string* error) const {
    // Shared by the fixtures of the process, it gives each saved message a file name of its own.
    static int counter = 0;
    std::string file = folder_ + "/save-" + std::to_string(++counter) + ".eml";
    std::ofstream(file, std::ios::binary) << message;
    std::string out;
    std::string u = " -u " + Quoted(user), m = Quoted(mailbox);
    // The status is ignored because the mailbox may exist already; if it is really missing, the
    // save that follows reports it.
    RunCommand(Doveadm() + " mailbox create" + u + " " + m + " 2>/dev/null");
    int status = RunCommand(Doveadm() + " save" + u + " -m " + m + " < " + Quoted(file) + " 2>&1", &out);
    std::remove(file.c_str());
    if (status == 0 && !flags.empty()) {
        // The newest message of the mailbox is the one just saved.
        status = RunCommand(Doveadm() + " search" + u + " mailbox " + m + " all 2>&1", &out);
        // Each line of the search result is a mailbox GUID and a UID, in ascending UID order, so
        // after "g 3" and "g 7" the flags go to UID 7.
        std::istringstream lines(out);
        std::string guid, uid, last;
        while (lines >> guid >> uid)
            last = uid;
        if (status == 0)
            status = RunCommand(Doveadm() + " flags add" + u + " " + Quoted(flags) + " mailbox " + m +
                                    " uid " + last + " 2>&1",
                                &out);
    }
    if (status != 0 && error)
        *error = out;
    return status == 0;
}

} // namespace testsupport
