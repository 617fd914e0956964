// smtpsink as a client sees it: the envelope commands in and out of order (a bounce
// has the null sender), what lands in the mail folder and the journal, and the mode
// of the stored messages.
#include "testsupport/SmtpSinkFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One SMTP session: each command sent, its reply's code read back.
class Client {
public:
    // The receive timeout makes a sink that does not answer show up as code 0 after 10 seconds
    // instead of hanging the test. The constructor does not read the greeting, so a test must take
    // it with Reply before its first Command.
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(port));
        timeval timeout = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(fd_); }
    bool connected() const { return connected_; }

    // The code of the last line of the next reply; 0 when the connection failed.
    int Reply() {
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                // A dash in the fourth place marks a line with more to follow: "250-8BITMIME" is
                // skipped and "250 SIZE ..." gives 250. Bytes past the last line stay in buffer_
                // for the next call.
                if (line.size() >= 4 && line[3] == '-')
                    continue;
                return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
            }
            char chunk[1024];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return 0;
            buffer_.append(chunk, size_t(n));
        }
    }
    // Sends one command and waits for one reply, so commands and replies stay in step. The text
    // may hold several lines, as the mail text after DATA does; the CR LF added here then
    // completes the closing dot.
    int Command(const std::string& line) {
        std::string text = line + "\r\n";
        if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            return 0;
        return Reply();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// One command and the reply code it should bring.
struct Step {
    const char* command;
    int code;
};

// Each case plays its steps against a new sink, so no mail or numbering carries over. A case with
// messages set to 1 must end with an accepted DATA, because the mail text is sent right after its
// steps; with 0 the session goes straight to QUIT.
TEST(SmtpSink, EnvelopeCommandsInAndOutOfOrder) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        size_t messages;
    } cases[] = {
        {"bounce with the null sender",
         {{"EHLO t", 250}, {"MAIL FROM:<>", 250}, {"RCPT TO:<postmaster@x.test>", 250}, {"DATA", 354}},
         1},
        {"ordinary sender, two recipients",
         {{"HELO t", 250},
          {"MAIL FROM:<a@x.test>", 250},
          {"RCPT TO:<b@x.test>", 250},
          {"RCPT TO:<c@x.test>", 250},
          {"DATA", 354}},
         1},
        {"recipient before any sender", {{"HELO t", 250}, {"RCPT TO:<b@x.test>", 503}, {"DATA", 503}}, 0},
        {"recipient after a reset",
         {{"HELO t", 250}, {"MAIL FROM:<>", 250}, {"RSET", 250}, {"RCPT TO:<b@x.test>", 503}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SmtpSinkFixture sink;
        ASSERT_TRUE(sink.ok()) << sink.error();
        Client client(sink.port());
        ASSERT_TRUE(client.connected());
        ASSERT_EQ(client.Reply(), 220);
        for (const Step& step : c.steps)
            EXPECT_EQ(client.Command(step.command), step.code) << step.command;
        if (c.messages) {
            // The doubled dot must arrive as a single one: "..dot" is stored as ".dot", while the
            // last lone dot ends the message and is not stored.
            EXPECT_EQ(client.Command("Subject: s\r\n\r\n..dot\r\n."), 250);
            // The transaction is over: the next recipient needs a new MAIL.
            EXPECT_EQ(client.Command("RCPT TO:<d@x.test>"), 503);
        }
        EXPECT_EQ(client.Command("QUIT"), 221);
        std::vector<std::string> messages = sink.Messages();
        // An ASSERT, because messages[0] is read below and needs the entry to exist.
        ASSERT_EQ(messages.size(), c.messages);
        if (c.messages) {
            EXPECT_EQ(messages[0], "Subject: s\r\n\r\n.dot\r\n");
        }
    }
}

// Sends a bounce, then checks the journal line and the permissions of the three files the sink
// wrote.
TEST(SmtpSink, JournalNamesTheNullSenderAndMessagesArePrivate) {
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    {
        Client client(sink.port());
        ASSERT_EQ(client.Reply(), 220);
        for (const char* line : {"HELO t", "MAIL FROM:<>", "RCPT TO:<p@x.test>", "DATA"})
            client.Command(line);
        // This 250 also vouches for the unchecked commands above: had one been refused, the mail
        // text would have been read as commands and answered with another code.
        EXPECT_EQ(client.Command("x\r\n."), 250);
        EXPECT_EQ(client.Command("QUIT"), 221);
    }
    std::vector<std::string> events = sink.Events();
    // The expected text leaves out the session number that the sink puts in front of each journal
    // line.
    EXPECT_NE(std::find(events.begin(), events.end(), "message 0001.eml from <> to p@x.test"), events.end());
    for (const char* file : {"mail/0001.eml", "journal", "port"}) {
        struct stat st = {};
        ASSERT_EQ(0, stat((sink.folder() + "/" + file).c_str(), &st)) << file;
        // 0077 picks the group and other bits. A file made as 0600 gives 0, while 0644 would give
        // 044 and fail.
        EXPECT_EQ(st.st_mode & 0077, 0u) << file << " mode " << std::oct << (st.st_mode & 0777);
    }
}

} // namespace
