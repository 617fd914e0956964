// Byte streams under the runtime: Unix sockets for ncalrpc and ncacn_np, TCP inside
// TLS for ncacn_ip_tcp. A stream moves whole PDU fragments; it is used by one thread at
// a time (the calling thread on a client, the connection's thread on a server).
#pragma once

#include "platform/rpc/Rpc.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace platform::rpc::detail {

enum class Protseq { Lrpc, Np, Tcp };

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Where a binding or an endpoint leads.
struct Target {
    Protseq protseq = Protseq::Lrpc;
    std::string path; // Unix socket path (lrpc, np)
    std::string host; // tcp
    uint16_t port = 0;
};

// Maps a protocol sequence name; false when it is not one of ours.
bool ParseProtseq(const std::wstring& name, Protseq* protseq);
const wchar_t* ProtseqName(Protseq protseq);
// Checks an endpoint and maps it to a socket path or a port (server: host may be given
// as "address:port"; default all addresses). Returns RPC_S_INVALID_ENDPOINT_FORMAT
// for names that could leave the endpoint folder.
RPC_STATUS ResolveEndpoint(Protseq protseq, const std::wstring& netaddr, const std::wstring& endpoint,
                           bool server, Target* target);

class Stream {
public:
    Stream(int fd, Protseq protseq) : fd_(fd), protseq_(protseq) {}
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads one fragment: RPC_S_OK, RPC_S_CALL_CANCELLED when the deadline passes,
    // RPC_S_CALL_FAILED when the peer is gone, RPC_S_PROTOCOL_ERROR for a bad header.
    // A fragment longer than maxBytes is a protocol error.
    RPC_STATUS ReadFragment(std::vector<uint8_t>* fragment, const Deadline& deadline,
                            size_t maxBytes = 0xFFFF);
    bool Write(const std::vector<uint8_t>& bytes);
    // True when an idle connection can still carry a call (no EOF, nothing unread).
    bool Idle();
    // Wakes a thread blocked reading this stream.
    void Shutdown();

    // TLS on top of the socket; false when the handshake or the verification fails.
    // The server's handshake ends by the deadline, however slowly the peer sends.
    bool StartTlsClient();
    bool StartTlsServer(const Deadline& deadline = std::nullopt);
    // Non-blocking reads keep a deadline even inside a TLS record the peer drips.
    void SetBlocking(bool blocking);
    // True when the peer has closed or reset its side (nothing is read).
    bool PeerGone() const;

    int fd() const { return fd_; }
    Protseq protseq() const { return protseq_; }
    // The peer's uid on a Unix socket.
    bool PeerUid(uint32_t* uid) const;

private:
    bool ReadExact(uint8_t* data, size_t size, const Deadline& deadline, RPC_STATUS* status);
    // One read of at most size bytes (at least one unless it fails).
    ssize_t ReadSome(uint8_t* data, size_t size, const Deadline& deadline, RPC_STATUS* status);
    bool WaitReadable(const Deadline& deadline);
    bool WaitFor(short events, const Deadline& deadline);
    int fd_;
    Protseq protseq_;
    SSL* ssl_ = nullptr;
    // Bytes read ahead of the fragment being read: a message's fragments and the next
    // header mostly arrive in one read.
    std::unique_ptr<uint8_t[]> ahead_;
    size_t aheadPos_ = 0, aheadEnd_ = 0;
};

// Connects a client; RPC_S_SERVER_UNAVAILABLE when nothing listens.
RPC_STATUS Connect(const Target& target, unsigned comTimeout, std::unique_ptr<Stream>* stream);

// Checks a TCP caller's name and password with PAM; fills uid on success. A name with
// a control character (an embedded NUL would pass PAM on its prefix) is refused.
bool PamCheck(const std::wstring& user, const std::wstring& password, uint32_t* uid);
// True for a name PAM may be asked about: not empty, no control characters.
bool AcceptableUserName(const std::wstring& user);
// The uid of a local account; false when there is none.
bool AccountUid(const std::wstring& user, uint32_t* uid);
// The peer's address of a TCP socket ("" when unknown).
std::string PeerAddress(int fd);
// The account name of a uid ("#<uid>" when it has none).
std::wstring AccountName(uint32_t uid);
// This host's name, for the domain part of TCP callers.
std::wstring HostName();

} // namespace platform::rpc::detail
