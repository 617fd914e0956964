/*
 * Receives mail over SMTP, runs each message through the transport host and answers the client
 * with what the host decided. Open must come before Serve, which accepts connections and gives
 * each a thread running Session. Session reads commands through its own Lines buffer, collects
 * envelope and text, and hands them to Message, which calls the host, writes the result files and
 * replies. The envelope is local to the session; what the threads share is the host, the settings
 * and the atomic counters, and Serve reads the counters to limit clients and to know when to stop.
 */
#include "standins/smtptransport/SmtpListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace smtptransport {
namespace {

constexpr size_t kMaxLine = 1024 * 1024;
constexpr size_t kMaxRecipients = 20000;
constexpr int kMaxClients = 16;
constexpr int kIdleSeconds = 60;

// Buffered line reading from one client.
class Lines {
public:
    explicit Lines(int fd) : m_fd(fd) {}
    // A line without its CR LF (or LF); false when the client is gone, silent too
    // long or sent a line over the limit (then tooLong is set).
    bool Next(std::string& line, bool& tooLong) {
        tooLong = false;
        for (;;) {
            size_t eol = m_buf.find('\n', m_pos);
            if (eol != std::string::npos) {
                // The test against m_pos keeps an empty line from looking at a byte before its own
                // start. In "a\r\nb\n" the first line feed is at 2 with a CR before it, so end is
                // 1 and the line is "a"; the second, at 4, follows 'b' and gives "b".
                size_t end = eol > m_pos && m_buf[eol - 1] == '\r' ? eol - 1 : eol;
                line.assign(m_buf, m_pos, end - m_pos);
                m_pos = eol + 1;
                // Used bytes are removed only after 64 KiB of them have gathered, so the rest of
                // the buffer is not moved for every short line.
                if (m_pos > 65536) {
                    m_buf.erase(0, m_pos);
                    m_pos = 0;
                }
                return true;
            }
            // Counts only unread bytes, among which the search above found no line feed, so this
            // measures one unfinished line. The buffer still holds it, and the callers end the
            // session when tooLong is set.
            if (m_buf.size() - m_pos > kMaxLine) {
                tooLong = true;
                return false;
            }
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, kIdleSeconds * 1000) <= 0)
                return false;
            char chunk[65536];
            ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return false;
            m_buf.append(chunk, size_t(n));
        }
    }

private:
    int m_fd;
    std::string m_buf;
    size_t m_pos = 0;
};

// Repeats until the whole text is out, since send may take part of it. False means that the client
// is gone or, with the send timeout set in Session, that it has stopped reading.
bool Send(int fd, const std::string& line) {
    std::string text = line + "\r\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Changes ASCII letters only and keeps the length, so an offset found in the upper-case copy also
// fits the original line.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// The address inside <...> after "MAIL FROM:" or "RCPT TO:"; false when malformed.
bool PathArgument(const std::string& line, size_t prefix, std::string& address) {
    size_t open = line.find('<', prefix);
    size_t close = open == std::string::npos ? std::string::npos : line.find('>', open);
    if (close == std::string::npos)
        return false;
    address = line.substr(open + 1, close - open - 1);
    // Refuses control characters, space and DEL. The cast matters where char is signed: without
    // it, bytes from 0x80 up would be negative and refused too. An empty address passes, as MAIL
    // needs it for the null sender; RCPT tests for it separately.
    for (char c : address)
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F)
            return false;
    return true;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

} // namespace

SmtpListener::SmtpListener(TransportHost& host, std::string folder, unsigned maxMessages, size_t maxSize)
    : m_host(host), m_folder(std::move(folder)), m_max(maxMessages), m_maxSize(maxSize) {}

SmtpListener::~SmtpListener() {
    if (m_listen >= 0)
        close(m_listen);
}

// The descriptor is stored before anything can throw, so the destructor closes it if bind or
// listen fails.
int SmtpListener::Open(int port) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 64) != 0)
        throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " +
                                 std::strerror(errno));
    socklen_t n = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Accepts clients until m_max messages have been answered, or without end when m_max is 0.
// Sessions still open at that point are waited for, so Serve returns only after their clients have
// left or timed out.
void SmtpListener::Serve() {
    std::vector<std::thread> threads;
    while (m_max == 0 || m_done < m_max) {
        pollfd p = {m_listen, POLLIN, 0};
        // Wakes every 200 ms even without a new client, so that the loop notices when a session
        // has finished the last wanted message.
        if (poll(&p, 1, 200) <= 0)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (m_clients >= kMaxClients) {
            Send(fd, "421 4.3.2 Too many connections");
            close(fd);
            continue;
        }
        // Counted here and not in the thread, so the next pass already sees this client when it
        // tests the limit.
        ++m_clients;
        threads.emplace_back([this, fd] {
            Session(fd);
            close(fd);
            --m_clients;
        });
    }
    for (std::thread& t : threads)
        t.join();
}

// Returns whether the session may go on: false when the reply could not be sent or a sink asked
// for the session to be dropped. A message that cannot be created gets 451 and counts in neither
// m_count nor m_done.
bool SmtpListener::Message(int fd, const std::string& sender, const std::vector<std::string>& recipients,
                           std::string text) {
    platform::smtp::MailEnvelope env;
    env.sender = sender;
    env.recipients = recipients;
    CComPtr<IMailMsgProperties> msg;
    if (FAILED(platform::smtp::CreateMailMsg(env, std::move(text), &msg.p)))
        return Send(fd, "451 4.3.0 Message not taken");
    // Returns only after all delivery attempts and the waits between them, so the client waits
    // that long for its answer to DATA. Several session threads may be in here at once.
    Outcome o = m_host.Run(msg);
    unsigned n = ++m_count;
    std::string base = m_folder + "/" + std::to_string(n);
    // Only a delivered message leaves an .eml, but each one run leaves a .txt record. Both are
    // written before the reply, so a client that has its answer can look for them.
    if (o.delivery == Delivery::Delivered)
        WriteFile(base + ".eml", o.content);
    WriteFile(base + ".txt", RecordText(o));
    bool ok;
    // A sink's own reply goes first, even for a refused message. Otherwise a refusal gets 554, and
    // delivered, dropped and queued messages alike get 250.
    if (o.replied)
        ok = Send(fd, o.reply);
    else if (o.delivery == Delivery::Refused)
        ok = Send(fd, "554 5.7.1 Message refused");
    else
        ok = Send(fd, "250 2.0.0 Ok: queued as " + std::to_string(n));
    // Raised after the reply, so Serve does not count a message whose client is still waiting.
    ++m_done;
    return ok && !o.dropSession;
}

void SmtpListener::Session(int fd) {
    timeval tv = {kIdleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!Send(fd, "220 127.0.0.1 ESMTP smtptransport"))
        return;
    Lines lines(fd);
    std::string line, sender;
    // Kept apart from sender because the null sender is an empty string, which could not be told
    // from a missing MAIL.
    bool haveSender = false;
    std::vector<std::string> recipients;
    bool tooLong = false;
    while (lines.Next(line, tooLong)) {
        std::string verb = Upper(line.substr(0, line.find(' ')));
        std::string upper = Upper(line);
        if (verb == "EHLO" || verb == "HELO") {
            haveSender = false;
            recipients.clear();
            if (!Send(fd, verb == "EHLO" ? "250-127.0.0.1\r\n250 SIZE " + std::to_string(m_maxSize)
                                         : "250 127.0.0.1"))
                return;
        } else if (upper.rfind("MAIL FROM:", 0) == 0) {
            if (!PathArgument(line, 10, sender)) {
                Send(fd, "501 5.1.7 Bad sender address syntax");
                continue;
            }
            haveSender = true;
            recipients.clear();
            Send(fd, "250 2.1.0 Ok");
        } else if (upper.rfind("RCPT TO:", 0) == 0) {
            std::string address;
            if (!haveSender)
                Send(fd, "503 5.5.1 Need MAIL first");
            else if (!PathArgument(line, 8, address) || address.empty())
                Send(fd, "501 5.1.3 Bad recipient address syntax");
            else if (recipients.size() >= kMaxRecipients)
                Send(fd, "452 4.5.3 Too many recipients");
            else {
                recipients.push_back(address);
                Send(fd, "250 2.1.5 Ok");
            }
        } else if (verb == "DATA") {
            if (recipients.empty()) {
                Send(fd, "503 5.5.1 Need RCPT first");
                continue;
            }
            if (!Send(fd, "354 End data with <CR><LF>.<CR><LF>"))
                return;
            std::string text;
            bool overflow = false, ended = false;
            while (lines.Next(line, tooLong)) {
                if (line == ".") {
                    ended = true;
                    break;
                }
                if (overflow)
                    continue;
                if (!line.empty() && line[0] == '.')
                    line.erase(0, 1);
                // Counts the line after its stuffed dot is removed, plus CR LF; a text of exactly
                // m_maxSize still fits. With a limit of 10, "hello" takes 7 and "abc" would make
                // 12, so the text is freed at once. Reading goes on to the closing dot, or the
                // rest of the mail would be taken for commands.
                if (text.size() + line.size() + 2 > m_maxSize) {
                    overflow = true;
                    text.clear();
                    text.shrink_to_fit();
                    continue;
                }
                text += line;
                text += "\r\n";
            }
            // The closing dot never came, so the host does not get the partial message. An
            // overlong line is reported here because this return bypasses the report after the
            // loop.
            if (!ended) {
                if (tooLong)
                    Send(fd, "500 5.5.2 Line too long");
                return;
            }
            bool keep = overflow ? Send(fd, "552 5.3.4 Message too big")
                                 : Message(fd, sender, recipients, std::move(text));
            haveSender = false;
            recipients.clear();
            if (!keep)
                return;
        } else if (verb == "RSET") {
            haveSender = false;
            recipients.clear();
            Send(fd, "250 2.0.0 Ok");
        } else if (verb == "NOOP") {
            Send(fd, "250 2.0.0 Ok");
        } else if (verb == "QUIT") {
            Send(fd, "221 2.0.0 Bye");
            return;
        } else {
            Send(fd, "502 5.5.2 Command not recognized");
        }
    }
    if (tooLong)
        Send(fd, "500 5.5.2 Line too long");
}

} // namespace smtptransport
