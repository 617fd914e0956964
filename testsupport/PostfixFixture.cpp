/*
 * Runs a private Postfix in a temporary folder and speaks SMTP to it as a client. The constructor
 * prepares the folders, writes main.cf and master.cf, lets postfix check lay out the queue, and
 * starts the master; a failing step leaves its reason in error_. Messages then go in by one of two
 * paths, both built on SmtpClient: OneSession opens a connection for each message and waits for
 * each answer, while Session keeps its connection and pipelines the commands. Mail accepted there
 * is passed on to the relay or LMTP port of the options, and WaitForEmptyQueue tells when it has
 * left the queue.
 */
#include "testsupport/PostfixFixture.h"
#include "testsupport/TestMachine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {

const char kPostfixDaemons[] = "/usr/lib/postfix/sbin";

// The master itself holds the listening socket, so connecting works before any smtpd runs. Only a
// 220 greeting within ten seconds counts as ready.
bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
        char greeting[256];
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = ::recv(fd, greeting, sizeof greeting, 0) > 3 && std::strncmp(greeting, "220", 3) == 0;
        (void)!::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
    }
    ::close(fd);
    return ok;
}

// Prepares a message for DATA: a dot at the start of a line is doubled so that it cannot end the
// message early, and the text is made to end in CR LF. For example "a\r\n.b" becomes
// "a\r\n..b\r\n". The closing dot line is left to the caller.
std::string DotStuffed(const std::string& message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    // The first character of the message also starts a line.
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

} // namespace

// A blocking SMTP connection. Bytes received beyond the current line stay in buffer_ for the next
// Read, which is what lets several pipelined answers arrive in one packet and still be read one by
// one.
class SmtpClient {
public:
    explicit SmtpClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            // The value -1 marks a failed connection: connected() tests it and the destructor then
            // has nothing to close.
            fd_ = -1;
        }
        // A large message is scanned before DATA is answered.
        timeval tv{300, 0};
        if (fd_ >= 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~SmtpClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    // Loops because send may take only part of a large text. MSG_NOSIGNAL turns a connection
    // closed by the server into a false result instead of a SIGPIPE that would end the test. After
    // false, part of the text may already have been sent.
    bool Write(const std::string& text) {
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }
    // Collects one whole reply, which may have several lines: "250-SIZE" followed by "250 DSN"
    // gives code 250 and both lines in text, joined by a line feed.
    PostfixFixture::Reply Read() {
        PostfixFixture::Reply reply;
        for (;;) {
            size_t eol = buffer_.find("\r\n");
            if (eol == std::string::npos) {
                char chunk[4096];
                ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                // A hang-up, an error and the receive timeout all end here, with whatever lines
                // had already arrived kept in the reply.
                if (n <= 0) {
                    reply.closed = true;
                    return reply;
                }
                buffer_.append(chunk, size_t(n));
                continue;
            }
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 2);
            if (line.size() >= 3)
                reply.code = std::atoi(line.substr(0, 3).c_str());
            reply.text += (reply.text.empty() ? "" : "\n") + line;
            // A hyphen after the code announces another line; a space or nothing ends the reply.
            if (line.size() < 4 || line[3] != '-')
                break;
        }
        // Whether the server hangs up right after: a 421 does.
        if (reply.code == 421) {
            char c;
            timeval tv{5, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            reply.closed = ::recv(fd_, &c, 1, 0) <= 0;
        }
        return reply;
    }
    // Takes the line without its CR LF. Use it only when no pipelined answers are outstanding,
    // since it returns the next reply in the stream.
    PostfixFixture::Reply Command(const std::string& line) {
        if (!Write(line + "\r\n")) {
            PostfixFixture::Reply r;
            r.closed = true;
            return r;
        }
        return Read();
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// Port 0 in the bind makes the system choose, and getsockname tells which port it was. The socket
// is closed before returning, so the number is free but not reserved. The result is 0 when either
// call fails.
int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

PostfixFixture::PostfixFixture(const Options& options) {
    const char* machine = std::getenv("STRATA_MACHINE");
    std::string base = std::string(machine && *machine ? machine : "/tmp") + "/postfix-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        error_ = "mkdtemp failed";
        return;
    }
    folder_ = name.data();
    struct passwd* owner = ::getpwnam("postfix");
    // Both names are written into main.cf below, so their absence is reported here with a clear
    // reason rather than by a failing daemon.
    if (!owner || !::getgrnam("postdrop")) {
        error_ = "no postfix account or postdrop group (is the postfix package installed?)";
        return;
    }
    // Postfix's own processes pass through to their queue (the machine root is passable
    // as on an installed machine); only its data folder is theirs.
    if (machine && *machine) {
        struct stat st {};
        if (::stat(machine, &st) == 0)
            ::chmod(machine, (st.st_mode & 07777) | 0111);
    }
    ::chmod(folder_.c_str(), 0755);
    std::filesystem::create_directories(folder_ + "/etc");
    std::filesystem::create_directories(folder_ + "/queue");
    std::filesystem::create_directories(folder_ + "/data");
    ::chmod((folder_ + "/etc").c_str(), 0755);
    ::chmod((folder_ + "/queue").c_str(), 0755);
    // The Postfix processes that write the data folder run as the mail owner, so root's ownership
    // would lock them out once the mode is 0700.
    if (::chown((folder_ + "/data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        error_ = "cannot give the data folder to postfix";
        return;
    }
    ::chmod((folder_ + "/data").c_str(), 0700);
    port_ = FreeLoopbackPort();
    {
        // Both configuration streams live in this block, so they are closed and complete before
        // postfix check reads them.
        std::ofstream main(folder_ + "/etc/main.cf");
        // Where it lives and who it runs as: the test's folder, Debian's accounts.
        main << "compatibility_level = 3.6\n"
             << "queue_directory = " << folder_ << "/queue\n"
             << "data_directory = " << folder_ << "/data\n"
             << "mail_owner = postfix\nsetgid_group = postdrop\n"
             << "maillog_file = " << folder_ << "/maillog\n"
             << "maillog_file_prefixes = " << folder_
             << "\n"
             // A relay for loopback clients only: nothing is delivered here, no DNS, no TLS.
             << "myhostname = postfix.milter.test\nmydomain = milter.test\nmyorigin = milter.test\n"
             << "mydestination =\ninet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
             << "mynetworks = 127.0.0.0/8\nsmtpd_relay_restrictions = permit_mynetworks, reject\n"
             << "relayhost = [127.0.0.1]:" << options.relayPort << "\n"
             << "alias_maps =\nalias_database =\nlocal_transport = error:local delivery is off\nbiff = no\n"
             << "smtp_dns_support_level = disabled\nsmtp_tls_security_level = none\n"
             << "smtpd_tls_security_level = none\n"
             // The hostile-input tests send 50 MB.
             << "message_size_limit = 104857600\n"
             // A deferred message is tried again within seconds, not minutes.
             << "queue_run_delay = 1s\nminimal_backoff_time = 1s\nmaximal_backoff_time = 2s\n"
             // A filter that does not answer means try again later, never pass unfiltered; a
             // large message is scanned before the end of DATA is answered.
             << "milter_default_action = tempfail\nmilter_protocol = 6\n"
             << "milter_content_timeout = 300s\n";
        // Left at Postfix's defaults on purpose: in_flow_delay (it pauses a client only
        // while arrivals outrun deliveries, which is part of what a throughput figure
        // measures), the process limits (100 smtpd, cleanup and smtp processes, far more
        // than the senders), the queue on the machine's own file system with its fsyncs.
        // The relay's connection to the next hop is kept and reused for the following
        // messages (otherwise only once a backlog for it builds up), as for a busy
        // smarthost. The queue's own safety is untouched: every queue file is still
        // flushed to disk before the client hears 250.
        if (options.relayPort && !options.lmtpPort)
            main << "smtp_connection_cache_destinations = [127.0.0.1]:" << options.relayPort << "\n";
        // A next hop named in default_transport takes precedence over relayhost, so with an LMTP
        // port set the mail goes there even though relayhost is written above.
        if (options.lmtpPort)
            main << "default_transport = lmtp:inet:127.0.0.1:" << options.lmtpPort << "\n"
                 << "lmtp_tls_security_level = none\n";
        if (!options.milter.empty())
            main << "smtpd_milters = " << options.milter << "\n";
        // These lines come last because Postfix uses the last setting of a parameter, so a test
        // can override any value above.
        for (const std::string& line : options.extra)
            main << line << "\n";
        // The fifth column is n throughout, which turns chroot off: the daemons see the ordinary
        // file system and the queue needs no copies of system files. The smtpd entry is bound to
        // the loopback address and port_, the port probed below.
        std::ofstream master(folder_ + "/etc/master.cf");
        master << "127.0.0.1:" << port_ << " inet n - n - - smtpd\n"
               << "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\n"
               << "qmgr unix n - n 300 1 qmgr\nrewrite unix - - n - - trivial-rewrite\n"
               << "bounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\n"
               << "trace unix - - n - 0 bounce\nverify unix - - n - 1 verify\n"
               << "flush unix n - n 1000? 0 flush\nproxymap unix - - n - - proxymap\n"
               << "smtp unix - - n - - smtp\nrelay unix - - n - - smtp\nlmtp unix - - n - - lmtp\nshowq unix "
                  "n - n - - showq\n"
               << "error unix - - n - - error\nretry unix - - n - - error\n"
               << "discard unix - - n - - discard\nanvil unix - - n - 1 anvil\n"
               << "scache unix - - n - 1 scache\npostlog unix-dgram n - n - 1 postlogd\n";
    }
    // Lays out the queue folders with their owners and modes.
    std::string check = "postfix -c '" + folder_ + "/etc' check >'" + folder_ + "/check.out' 2>&1";
    // A nonzero status stops the setup before a master runs on a bad configuration; the captured
    // output becomes the reason.
    if (std::system(check.c_str()) != 0) {
        error_ = "postfix check failed: " + ReadFile(folder_ + "/check.out");
        return;
    }
    error_ = StartDaemon(
        pid_, "postfix master", std::string(kPostfixDaemons) + "/master",
        {"master", "-c", folder_ + "/etc", "-d"}, folder_ + "/master.out", port_,
        [&] { return Accepts(port_); }, [&] { return Log(); });
}

// The master is stopped before its folder goes, since it works in the queue there and writes its
// log beside it.
PostfixFixture::~PostfixFixture() {
    StopChild(pid_);
    RemoveFixtureFolder(folder_);
}

std::string PostfixFixture::Log() const {
    return ReadFile(folder_ + "/maillog");
}

// Polls every 50 ms and looks at least once, even when ms is 0. A deferred message still counts as
// queued, so a next hop that keeps refusing temporarily makes this return false at the end of the
// time.
bool PostfixFixture::WaitForEmptyQueue(int ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        bool empty = true;
        for (const char* q : {"incoming", "active", "deferred", "maildrop"}) {
            std::error_code ec;
            // Postfix moves and deletes files during the scan, so errors go to ec instead of being
            // thrown. The walk is recursive because Postfix can spread a queue over hashed
            // subfolders.
            for (auto it = std::filesystem::recursive_directory_iterator(folder_ + "/queue/" + q, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file())
                    empty = false;
        }
        if (empty)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

PostfixFixture::Reply PostfixFixture::Send(const std::string& from, const std::vector<std::string>& to,
                                           const std::string& message) const {
    return OneSession(from, to, message, std::string::npos);
}

// The bytes are counted in the dot-stuffed text, not in the message as given.
PostfixFixture::Reply PostfixFixture::SendAndDrop(const std::string& from, const std::vector<std::string>& to,
                                                  const std::string& message, size_t bytes) const {
    return OneSession(from, to, message, bytes);
}

// Goes through one SMTP dialogue step by step and returns the reply that decided it: the first
// unexpected one, or the answer to the finished message. An early return just closes the
// connection, through the destructor of c. Unlike Session::Send, a single refused recipient ends
// the attempt.
PostfixFixture::Reply PostfixFixture::OneSession(const std::string& from, const std::vector<std::string>& to,
                                                 const std::string& message, size_t dropAfter) const {
    SmtpClient c(port_);
    Reply r;
    if (!c.connected())
        return r;
    r = c.Read();
    if (r.code != 220)
        return r;
    r = c.Command("EHLO client.milter.test");
    if (r.code != 250)
        return r;
    r = c.Command("MAIL FROM:<" + from + ">");
    if (r.code != 250)
        return r;
    for (const std::string& rcpt : to) {
        r = c.Command("RCPT TO:<" + rcpt + ">");
        if (r.code != 250)
            return r;
    }
    r = c.Command("DATA");
    if (r.code != 354)
        return r;
    std::string data = DotStuffed(message);
    if (dropAfter != std::string::npos) {
        // The closing dot is not sent even when dropAfter exceeds the data, so the server never
        // sees a finished message. Returning closes the socket, and the closed reply is made here
        // rather than read.
        c.Write(data.substr(0, std::min(dropAfter, data.size())));
        Reply dropped;
        dropped.closed = true;
        return dropped;
    }
    if (!c.Write(data + ".\r\n")) {
        r = Reply();
        r.closed = true;
        return r;
    }
    r = c.Read();
    // The answer to QUIT is dropped, so r stays the verdict on the message. After a 421 or a
    // hang-up there is nobody left to say it to.
    if (!r.closed && r.code != 421)
        c.Command("QUIT");
    return r;
}

// No connection is made until the first Send.
PostfixFixture::Session::Session(const PostfixFixture& postfix) : port_(postfix.port()) {}

PostfixFixture::Session::~Session() {
    // Send clears client_ whenever the connection has ended, so a remaining one can still take a
    // QUIT.
    if (client_)
        client_->Command("QUIT");
}

PostfixFixture::Reply PostfixFixture::Session::Send(const std::string& from,
                                                    const std::vector<std::string>& to,
                                                    const std::string& message) {
    Reply r;
    if (!client_) {
        auto c = std::make_unique<SmtpClient>(port_);
        if (!c->connected())
            return r;
        // Counted once the connection stands, before the greeting, so one that is then turned away
        // counts too.
        ++connections_;
        if ((r = c->Read()).code != 220 || (r = c->Command("EHLO client.milter.test")).code != 250)
            return r;
        // Kept only after the greeting and EHLO both succeeded; otherwise the attempt is discarded
        // and the next Send connects afresh.
        client_ = std::move(c);
    }
    // The whole envelope goes out in one write without waiting for answers, which saves a round
    // trip per command.
    std::string commands = "MAIL FROM:<" + from + ">\r\n";
    for (const std::string& rcpt : to)
        commands += "RCPT TO:<" + rcpt + ">\r\n";
    commands += "DATA\r\n";
    Reply refusal;
    bool ended = !client_->Write(commands);
    // Every pipelined command is answered, in order; the first refusal is the answer.
    for (size_t i = 0; i < to.size() + 2 && !ended; ++i) {
        r = client_->Read();
        ended = r.closed || r.code == 421;
        // With two recipients there are four answers: indexes 0 to 2 for MAIL and both RCPT
        // commands want 250, and index 3 for DATA wants 354.
        int wanted = i == to.size() + 1 ? 354 : 250;
        // Later refusals often only follow from the first, such as DATA failing because no
        // recipient was accepted, so they do not replace it.
        if (r.code != wanted && refusal.code == 0)
            refusal = r;
    }
    if (!ended && r.code == 354) {
        // Some recipient was taken: the message goes to it, as a relay would send it.
        ended = !client_->Write(DotStuffed(message) + ".\r\n");
        if (!ended) {
            r = client_->Read();
            ended = r.closed || r.code == 421;
        }
    } else if (!ended) {
        // DATA was refused, but the server may still hold the sender and recipients. RSET clears
        // them so that the next message can use this connection; if that fails the connection is
        // given up.
        Reply reset = client_->Command("RSET");
        ended = reset.closed || reset.code != 250;
    }
    // A refused recipient outweighs a successful delivery to the others: answers of 550 for one
    // recipient and 250 for the message return the 550. A hang-up or 421 is reported as it is.
    if (refusal.code != 0 && !r.closed && r.code != 421)
        r = refusal;
    if (ended)
        client_.reset();
    // Without a code no answer was read, for example when writing the commands failed, and the
    // caller sees this as a closed connection.
    if (r.code == 0)
        r.closed = true;
    return r;
}

} // namespace testsupport
