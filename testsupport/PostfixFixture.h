// A private Postfix for tests: Debian's Postfix with its own configuration, queue and
// data folders in a folder of the test machine, its master in the foreground as a
// child of the test, smtpd on a free 127.0.0.1 port, every message relayed to one
// loopback SMTP server (smtpsink) or handed to one loopback LMTP server (a private
// Dovecot's), and nothing delivered locally. The system's
// /etc/postfix and its instance are never touched. Stopped when the object goes.
//
// A small SMTP client sends through it: one session per call, each reply read whole,
// the last reply returned (the DATA answer, or the first refusal). A Session keeps its
// connection for many messages, as a relay does with its next hop.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class SmtpClient;

class PostfixFixture {
public:
    struct Options {
        int relayPort = 0;              // where every message goes
        int lmtpPort = 0;               // instead: delivered to an LMTP server on 127.0.0.1 (Dovecot's)
        std::string milter;             // smtpd_milters, e.g. "unix:/path" (empty: none)
        std::vector<std::string> extra; // more main.cf lines
    };
    explicit PostfixFixture(const Options& options);
    ~PostfixFixture();
    PostfixFixture(const PostfixFixture&) = delete;
    PostfixFixture& operator=(const PostfixFixture&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }
    // Postfix's own log (maillog_file).
    std::string Log() const;
    // True once no message waits in the queue, within the time.
    bool WaitForEmptyQueue(int ms) const;

    struct Reply {
        int code = 0; // 0: no answer (connection failed or closed)
        std::string text;
        bool closed = false; // the server closed the session after this reply
    };
    // MAIL FROM, one RCPT TO each, DATA with the message (dot-stuffed here), QUIT.
    Reply Send(const std::string& from, const std::vector<std::string>& to, const std::string& message) const;
    // The same session cut after `bytes` bytes of the message, without the final dot.
    Reply SendAndDrop(const std::string& from, const std::vector<std::string>& to, const std::string& message,
                      size_t bytes) const;

    // One SMTP session for many messages: EHLO once, then per message MAIL, RCPT and
    // DATA written together (smtpd offers PIPELINING) and their replies read in order,
    // as Postfix's own smtp client does. A transaction that did not end with the DATA
    // answer is reset (RSET); a session the server closed or answered 421 is opened again
    // for the next message. The commands go out before any reply is read, so a message
    // should have no more than a few hundred recipients here. Not for use by two threads
    // at once.
    class Session {
    public:
        explicit Session(const PostfixFixture& postfix);
        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;
        Reply Send(const std::string& from, const std::vector<std::string>& to, const std::string& message);
        unsigned connections() const { return connections_; } // sessions opened so far

    private:
        int port_;
        std::unique_ptr<SmtpClient> client_;
        unsigned connections_ = 0;
    };

private:
    Reply OneSession(const std::string& from, const std::vector<std::string>& to, const std::string& message,
                     size_t dropAfter) const;
    std::string folder_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

} // namespace testsupport
