// SmtpListener: the transport's SMTP receiver on the loopback interface. Each message
// a client sends (EHLO/HELO, MAIL FROM, RCPT TO, DATA) becomes a mail message for the
// transport host; the answer to DATA is the reply a sink set, or "250" when the
// message was accepted (delivered, queued or dropped by a sink). A reply that ends the
// session closes the connection after it.
//
// Limits, so that no client can hold the transport: 16 clients at once (more get 421),
// the message size limit (32 MiB unless given; a bigger message gets 552 and is not
// taken), 20000 recipients (452 for more), 1 MiB per line (500 and the connection
// ends), 60 s without a line ends the connection.
#pragma once

#include "standins/smtptransport/TransportHost.h"

#include <atomic>
#include <string>

namespace smtptransport {

class SmtpListener {
public:
    // Messages are written to folder; after maxMessages (0: no limit) Serve returns.
    SmtpListener(TransportHost& host, std::string folder, unsigned maxMessages, size_t maxSize = 32u << 20);
    ~SmtpListener();
    // Listens on 127.0.0.1:port (0: a free port) and returns the port. Throws.
    int Open(int port);
    void Serve();

private:
    void Session(int fd);
    bool Message(int fd, const std::string& sender, const std::vector<std::string>& recipients,
                 std::string text);

    TransportHost& m_host;
    std::string m_folder;
    unsigned m_max;
    size_t m_maxSize;
    int m_listen = -1;
    std::atomic<unsigned> m_count{0};
    std::atomic<unsigned> m_done{0};
    std::atomic<int> m_clients{0};
};

} // namespace smtptransport
