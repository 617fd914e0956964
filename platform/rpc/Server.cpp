// The server half: endpoints (Asio acceptors on one thread), one thread per
// connection, bind with authentication, dispatch with the interface's rules,
// context handles per association group, and listen / stop.
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/rpc/LogonThrottle.h"
#include "platform/rpc/Pdu.h"
#include "platform/rpc/RpcInternal.h"

#include <utility> // asio of this Boost needs std::exchange declared first

#include <boost/asio.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <future>
#include <set>
#include <system_error>
#include <thread>

using namespace platform::rpc;
using namespace platform::rpc::detail;
namespace asio = boost::asio;

namespace {

// A new context handle's bytes come from the random generator, drawn a block at a time
// by each thread: a draw costs about the same for 16 bytes as for a block of them.
void ContextHandleBytes(void* out, size_t size) {
    // Each thread's block, with left counting the unused bytes at its end. A 16-byte draw on a
    // full pool takes offset 0 and leaves 496, the next takes offset 16, so one fill serves 32
    // handles. A request larger than the pool bypasses it.
    thread_local unsigned char pool[512];
    thread_local size_t left = 0;
    if (left < size) {
        if (size > sizeof pool || RAND_bytes(pool, sizeof pool) != 1) {
            RAND_bytes(static_cast<unsigned char*>(out), int(size));
            return;
        }
        left = sizeof pool;
    }
    unsigned char* from = pool + sizeof pool - left;
    std::memcpy(out, from, size);
    // Bytes handed out are wiped from the pool at once, so a handle's value does not linger here
    // after it has gone to the client.
    OPENSSL_cleanse(from, size);
    left -= size;
}

// Upper bound for the argument bytes of one request, for the fragments dropped by SkipRest and for
// the reply to a callback. An interface may ask for less through maxRpcSize, never for more.
constexpr size_t kMaxRequestBytes = 256u * 1024 * 1024;
// How long a local connection may take over each read until its bind is accepted. TCP connections
// use the logon deadline from the limits instead.
constexpr auto kFirstPduWait = std::chrono::seconds(30);
// A bind with its credentials is small; nothing larger is read before the logon.
constexpr size_t kMaxLogonFragment = 8192;

// TCP peers: the limits, what they hold now, and their failed logons. Kept apart from
// the server lock: the acceptor thread takes this one.
struct TcpPeers {
    std::mutex mutex;
    ServerLimits limits;
    unsigned total = 0;
    std::map<std::string, unsigned> perPeer;
    std::function<void(const LogonEvent&)> auditor;
    LogonThrottle throttle;

    static TcpPeers& Get() {
        static TcpPeers* peers = new TcpPeers; // connection threads may outlive main
        return *peers;
    }
    ServerLimits Limits() {
        std::lock_guard<std::mutex> lock(mutex);
        return limits;
    }
    // Takes a place for a new connection of peer, or refuses it. Each true must be matched by
    // exactly one Release, which the ConnectionServer destructor does, or the acceptor itself if
    // it could not pass the socket on.
    bool Admit(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        unsigned& mine = perPeer[peer];
        if (total >= limits.maxConnections || mine >= limits.maxConnectionsPerPeer) {
            // Looking the peer up has created an entry of zero. It is taken out again on refusal,
            // so that refused addresses do not pile up in the map.
            if (mine == 0)
                perPeer.erase(peer);
            return false;
        }
        ++mine;
        ++total;
        return true;
    }
    // Gives back the place taken by Admit. The total is unsigned and lowered without a check, so a
    // call without an earlier Admit would wrap it and block later connections.
    void Release(const std::string& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = perPeer.find(peer);
        if (found != perPeer.end() && --found->second == 0)
            perPeer.erase(found);
        --total;
    }
    void Audit(const LogonEvent& event) {
        // The auditor is copied under the lock and called outside it: it may take its time, or
        // call back into the limits functions, which lock the same mutex, without a deadlock.
        std::function<void(const LogonEvent&)> call;
        {
            std::lock_guard<std::mutex> lock(mutex);
            call = auditor;
        }
        if (call)
            call(event);
    }
};

// One registered interface, shared by the server's list and by the connections bound to it. It
// therefore outlives its unregistration for as long as a connection holds it. The spec itself is
// the registering program's memory and must stay valid that long too.
struct RegisteredInterface {
    const RPC_INTERFACE_SPEC* spec = nullptr;
    RPC_MGR_EPV* epv = nullptr;
    unsigned flags = 0;
    // Zero means no limit for this interface alone; the server-wide maxCalls still applies.
    unsigned maxCalls = 0;
    // Zero means that only kMaxRequestBytes limits a request.
    size_t maxRpcSize = 0;
    RPC_IF_CALLBACK_FN* callback = nullptr;
    // Calls admitted and not yet ended. Raised in HandleRequest and lowered in Run, both under the
    // server lock; RpcServerUnregisterIf can wait for it to reach zero.
    std::atomic<unsigned> active{0};
};

// What a context handle stands for: the routine's own pointer, and the function that frees it if
// the client leaves without closing the handle. A null rundown means the entry is simply dropped.
struct ContextEntry {
    void* value = nullptr;
    NDR_RUNDOWN rundown = nullptr;
};

// Context handles shared by the connections of one client binding. The server lock guards the
// connections count, the group's own mutex guards contexts. Where both are needed, as in Leave,
// the server lock is taken first; taking them the other way round could deadlock.
struct AssocGroup {
    uint32_t id = 0;
    uint32_t uid = 0;
    std::wstring name;
    int connections = 0;
    std::mutex mutex;
    std::map<GUID, ContextEntry> contexts;
};

// One address the server accepts on. Pending accepts hold a raw pointer to it, so it lives behind
// a unique_ptr and keeps its address when the vector grows. It stays in the list after Close, with
// open false, so that a later listen can open it again.
struct Endpoint {
    Protseq protseq = Protseq::Lrpc;
    std::wstring name; // as registered ("Kyrix", "\pipe\Kyrix", "31197", "127.0.0.1:31197")
    Target target;
    std::unique_ptr<asio::local::stream_protocol::acceptor> local;
    std::unique_ptr<asio::ip::tcp::acceptor> tcp;
    bool open = false;
};

// The part of a connection that other threads may touch. Server::connections points to it from the
// start of its thread until Leave.
struct Connection {
    std::unique_ptr<Stream> stream;
    // Running a call's routine (server lock): a stopping server lets only these finish;
    // a connection that waits for or still reads a request is closed at once.
    bool inCall = false;
};

class Server {
public:
    static Server& Get() {
        static Server* server = new Server; // never destroyed: connection threads may outlive main
        return *server;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<RegisteredInterface>> interfaces;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    bool listening = false;
    // Number of registered interfaces with RPC_IF_AUTOLISTEN. While it is above zero the server
    // serves even without RpcServerListen, and stopping the listen closes nothing.
    unsigned autolisten = 0;
    unsigned maxCalls = RPC_C_LISTEN_MAX_CALLS_DEFAULT;
    // Calls of all interfaces, from admission in HandleRequest until Run has finished with them.
    // Waiters on changed look for zero here.
    unsigned activeCalls = 0;
    std::set<Connection*> connections;
    std::map<uint32_t, std::shared_ptr<AssocGroup>> groups;

    asio::io_context io;
    std::thread ioThread;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;

    bool Serving() const { return listening || autolisten > 0; }

    // Runs fn on the acceptor thread and waits for it (acceptors are not thread-safe).
    // Called with the server lock held.
    template <class F> auto OnIoThread(F fn) -> decltype(fn()) {
        // The thread is started on first use, and again after StopIoThreadIfIdle. restart() clears
        // the stopped state left by the earlier run(); without it the new run() would return at
        // once. The work guard keeps run() going while no accept is pending.
        if (!work) {
            io.restart();
            work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
                io.get_executor());
            ioThread = std::thread([this] { io.run(); });
        }
        // The task lives on this stack and is captured by reference, which works because get()
        // blocks until it has run. What fn throws is rethrown here. Never call this from the
        // acceptor thread: it would wait for itself. For the same reason nothing that runs there
        // may take the server lock, which the caller holds.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // Ends the acceptor thread once no endpoint is open (server lock held; that thread
    // never takes it).
    void StopIoThreadIfIdle() {
        if (!work)
            return;
        for (const auto& ep : endpoints)
            if (ep->open)
                return;
        // Without the guard, run() returns once the handlers still queued, such as those of
        // cancelled accepts, have run. A null work then tells OnIoThread to start afresh.
        work.reset();
        if (ioThread.joinable())
            ioThread.join();
    }

    RPC_STATUS Open(Endpoint& ep);
    void Close(Endpoint& ep);
    void AcceptLocal(Endpoint* ep);
    void AcceptTcp(Endpoint* ep);
    std::shared_ptr<RegisteredInterface> Find(const RPC_SYNTAX_IDENTIFIER& id);
};

void StartConnection(int fd, Protseq protseq, const std::string& peer = std::string());

// Connection threads. Each is joined: by the start of a later connection once it has
// ended, or by whoever waits for a server that no longer serves, so that none is left
// running into the process's exit (where libraries free their per-thread state).
struct Workers {
    // Guards both containers. A thread moves itself from running to finished as its last step and
    // cannot join itself, so somebody else does that from finished.
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> finished;

    static Workers& Get() {
        static Workers* workers = new Workers;
        return *workers;
    }
    void Finished(std::thread::id id) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = running.find(id);
            if (found != running.end()) {
                finished.push_back(std::move(found->second));
                running.erase(found);
            }
        }
        ended.notify_all();
    }
    std::vector<std::thread> TakeFinished() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(finished);
    }
    // Waits until no connection thread is running, then joins them. It must not be called from a
    // connection thread, whose own entry would keep running from becoming empty, nor with the
    // server lock held, which the ending threads need.
    void JoinAll() {
        std::vector<std::thread> done;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ended.wait(lock, [&] { return running.empty(); });
            done = std::move(finished);
            finished.clear();
        }
        for (auto& t : done)
            t.join();
    }
};

// Binds and listens on the address in ep.target; runs on the acceptor thread. The acceptor moves
// into ep only after listen has succeeded, and the first accept is started last, so after a
// failure no handler refers to ep and the caller may destroy it.
RPC_STATUS Server::Open(Endpoint& ep) {
    boost::system::error_code ec;
    if (ep.protseq == Protseq::Tcp) {
        // Clients verify against the trust file, so it must exist before anyone connects.
        if (!EnsureMachineTlsIdentity())
            return RPC_S_SEC_PKG_ERROR;
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
        // An empty host listens on all IPv4 addresses. Otherwise the host must be a numeric
        // address: no name is looked up, and anything else ends as a format error.
        asio::ip::address address = ep.target.host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                                           : asio::ip::make_address(ep.target.host, ec);
        if (ec)
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        asio::ip::tcp::endpoint where(address, ep.target.port);
        acceptor->open(where.protocol(), ec);
        if (!ec)
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(where, ec);
        if (ec)
            return ec == boost::system::errc::address_in_use ? RPC_S_DUPLICATE_ENDPOINT
                                                             : RPC_S_CANT_CREATE_ENDPOINT;
        acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return RPC_S_CANT_CREATE_ENDPOINT;
        // With port 0 the system picks one, so the real port is read back. It stays in the target:
        // an endpoint closed by a stop and opened by the next listen asks for the same port again.
        ep.target.port = acceptor->local_endpoint().port();
        ep.tcp = std::move(acceptor);
        ep.open = true;
        AcceptTcp(&ep);
        return RPC_S_OK;
    }
    // The socket must lie at least one folder below the machine root. With a root of "/srv/m" and
    // a path of "/srv/m/rpc/Kyrix", folder is "/srv/m/rpc" and the relative part passed on is
    // "rpc". For a socket directly in the root, substr would throw.
    std::string folder = ep.target.path.substr(0, ep.target.path.rfind('/'));
    platform::EnsureMachineFolder(folder.substr(platform::MachineRoot().size() + 1));
    // A socket file left by a server that died is taken over; a live one is not.
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket. Such things are not removed; the endpoint is reported as taken.
    if (::lstat(ep.target.path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return RPC_S_DUPLICATE_ENDPOINT;
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, ep.target.path.c_str(), ep.target.path.size());
        // A socket file outlasts the process that bound it, so its presence proves nothing. A
        // connect succeeds only while somebody listens. A dead file has to go, because bind fails
        // on a path that exists.
        bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (alive)
            return RPC_S_DUPLICATE_ENDPOINT;
        ::unlink(ep.target.path.c_str());
    }
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(io);
    asio::local::stream_protocol::endpoint where(ep.target.path);
    acceptor->open(where.protocol(), ec);
    if (!ec)
        acceptor->bind(where, ec);
    if (ec)
        return RPC_S_CANT_CREATE_ENDPOINT;
    ::chmod(ep.target.path.c_str(), 0660);
    // Listening starts only after the mode is set. Until then a connect is refused, so no client
    // gets in under the wider permissions the umask might have left.
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return RPC_S_CANT_CREATE_ENDPOINT;
    ep.local = std::move(acceptor);
    ep.open = true;
    AcceptLocal(&ep);
    return RPC_S_OK;
}

// Runs on the acceptor thread. Closing cancels the pending accept, and its handler then finds
// either the abort code or a different acceptor in ep. Closing an endpoint that is already closed
// does nothing, as both pointers are null.
void Server::Close(Endpoint& ep) {
    boost::system::error_code ec;
    if (ep.local) {
        ep.local->close(ec);
        ep.local.reset();
        ::unlink(ep.target.path.c_str());
    }
    if (ep.tcp) {
        ep.tcp->close(ec);
        ep.tcp.reset();
    }
    ep.open = false;
}

// Duplicates the descriptor, because the asio socket closes its own when the accept handler
// returns. The copy belongs to the caller and is not inherited by programs this process starts.
// Returns -1 when no descriptor is left.
int TakeFd(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void Server::AcceptLocal(Endpoint* ep) {
    asio::local::stream_protocol::acceptor* acceptor = ep->local.get();
    acceptor->async_accept(
        [this, ep, acceptor](boost::system::error_code ec, asio::local::stream_protocol::socket s) {
            // A handler may already be queued with success when its endpoint is closed, and a
            // later listen may have put a new acceptor into ep. Comparing with the acceptor it was
            // started on keeps the old handler from starting a second accept loop.
            if (ec == asio::error::operation_aborted || ep->local.get() != acceptor)
                return;
            if (!ec) {
                int fd = TakeFd(s.native_handle());
                if (fd >= 0)
                    StartConnection(fd, ep->protseq);
            }
            // Each accept serves one connection, so the next is started here, also after an error:
            // one failed accept must not silence the endpoint.
            AcceptLocal(ep);
        });
}

void Server::AcceptTcp(Endpoint* ep) {
    asio::ip::tcp::acceptor* acceptor = ep->tcp.get();
    acceptor->async_accept([this, ep, acceptor](boost::system::error_code ec, asio::ip::tcp::socket s) {
        if (ec == asio::error::operation_aborted || ep->tcp.get() != acceptor)
            return;
        if (!ec) {
            // Over the limits the connection is closed at once, before any TLS work.
            std::string peer = PeerAddress(s.native_handle());
            // From here the peer's place is held. StartConnection hands it to the
            // ConnectionServer, whose destructor gives it back even if no thread could be started.
            // Only when the descriptor cannot be duplicated is there no such object, and the place
            // is released here.
            if (TcpPeers::Get().Admit(peer)) {
                s.set_option(asio::ip::tcp::no_delay(true), ec);
                int fd = TakeFd(s.native_handle());
                if (fd >= 0)
                    StartConnection(fd, Protseq::Tcp, peer);
                else
                    TcpPeers::Get().Release(peer);
            }
        }
        AcceptTcp(ep);
    });
}

// Needs the server lock. The major version must be equal and the client's minor no higher than
// ours: a registered 1.2 serves clients of 1.0 to 1.2, but not 1.3 or 2.0. Register refuses a
// second interface with the same id and major, so at most one can match.
std::shared_ptr<RegisteredInterface> Server::Find(const RPC_SYNTAX_IDENTIFIER& id) {
    for (const auto& i : interfaces) {
        const RPC_SYNTAX_IDENTIFIER& have = i->spec->InterfaceId;
        if (have.SyntaxGUID == id.SyntaxGUID &&
            have.SyntaxVersion.MajorVersion == id.SyntaxVersion.MajorVersion &&
            id.SyntaxVersion.MinorVersion <= have.SyntaxVersion.MinorVersion)
            return i;
    }
    return nullptr;
}

// --- one connection ----------------------------------------------------------------------

class ConnectionServer;

// One request as its routine sees it. It lives on the stack of HandleRequest and refers to the
// connection and interface, so a routine must not keep it or its binding handle after returning.
// Level and service of authentication are constants, not what the client's bind asked for.
class Call : public ServerCallBase {
public:
    Call(ConnectionServer& conn, const RegisteredInterface& iface, const pdu::Request& request)
        : conn_(conn), iface_(iface), opnum_(request.opnum), contextId_(request.contextId),
          object_(request.object) {}
    unsigned Opnum() const override { return opnum_; }
    const std::optional<GUID>& ObjectUuid() const override { return object_; }
    RPC_MGR_EPV* ManagerEpv() const override { return iface_.epv; }
    const ClientIdentity& Identity() const override;
    RPC_STATUS Callback(unsigned opnum, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) override;
    void* LookupContext(const NDR_CONTEXT_WIRE& wire) override;
    NDR_CONTEXT_WIRE UpdateContext(const NDR_CONTEXT_WIRE& wire, void* value, NDR_RUNDOWN rundown) override;
    ULONG AuthnLevel() const override { return RPC_C_AUTHN_LEVEL_PKT_PRIVACY; }
    ULONG AuthnSvc() const override { return RPC_C_AUTHN_WINNT; }
    bool ClientGone() const override;
    ULONG ProtocolSequence() const override;
    GUID InterfaceUuid() const override { return iface_.spec->InterfaceId.SyntaxGUID; }

private:
    ConnectionServer& conn_;
    const RegisteredInterface& iface_;
    unsigned opnum_;
    uint16_t contextId_;
    std::optional<GUID> object_;
};

// Serves one connection from accept to close, on one thread. Run reads fragments; binds fill
// identity_, group_ and bound_, which requests then use. Only that thread touches these members,
// so they need no lock, except conn_, which the server also reaches, and the shared group behind
// group_.
class ConnectionServer {
public:
    ConnectionServer(int fd, Protseq protseq, const std::string& peer) : protseq_(protseq), peer_(peer) {
        conn_.stream = std::make_unique<Stream>(fd, protseq);
    }
    ~ConnectionServer() {
        // Closed before the place is released, so that a peer's count never drops while its old
        // socket is still open. After Leave the stream is already gone; this matters when the
        // thread could not be started.
        conn_.stream.reset();
        if (protseq_ == Protseq::Tcp)
            TcpPeers::Get().Release(peer_);
    }
    void Run();

    Connection conn_;
    Protseq protseq_;
    std::string peer_;
    ClientIdentity identity_;
    bool authenticated_ = false;
    std::shared_ptr<AssocGroup> group_;
    // Interfaces by the context id the client chose in its bind. Requests name only this id.
    std::map<uint16_t, std::shared_ptr<RegisteredInterface>> bound_;
    // Largest fragment sent to this client. The first accepted bind sets it and later binds leave
    // it alone.
    uint16_t maxXmit_ = pdu::kMinFrag;
    bool zeroRuns_ = false; // the client reads zero-run fragments
    uint32_t nextCallback_ = 0;
    // Set when a callback exchange fails. The two sides may then no longer agree on what comes
    // next in the stream, so nothing more is written and the connection ends after the call.
    bool broken_ = false;
    RegisteredInterface* counted_ = nullptr; // the interface of a call not yet ended

private:
    bool HandleBind(const std::vector<uint8_t>& fragment);
    bool TcpLogon(const pdu::Header& h, pdu::Bind& bind);
    bool HandleRequest(const std::vector<uint8_t>& fragment);
    bool SkipRest(uint32_t callId, uint8_t flags);
    // The buffers of a call, kept for the next one unless a big message grew them.
    std::vector<uint8_t> in_, out_, wire_, more_;
    // clear() keeps a vector's memory, so a large buffer is swapped with an empty one instead. A
    // buffer of 300 KB stays for the next call; one that grew to 5 MB is freed.
    void TrimBuffers() {
        for (auto* b : {&in_, &out_, &wire_, &more_})
            if (b->capacity() > 1024 * 1024)
                std::vector<uint8_t>().swap(*b);
    }
    uint16_t MostFragment() const {
        return protseq_ == Protseq::Tcp ? pdu::kMaxFragDefault : pdu::kMaxFragLocal;
    }
    void Leave();
};

const ClientIdentity& Call::Identity() const {
    return conn_.identity_;
}

bool Call::ClientGone() const {
    return conn_.conn_.stream && conn_.conn_.stream->PeerGone();
}

ULONG Call::ProtocolSequence() const {
    switch (conn_.protseq_) {
    case Protseq::Tcp:
        return RPC_PROTSEQ_TCP;
    case Protseq::Np:
        return RPC_PROTSEQ_NMP;
    case Protseq::Lrpc:
        break;
    }
    return RPC_PROTSEQ_LRPC;
}

// Calls the client back while it waits for the answer to its own call. Request and reply use the
// same stream, so this works only on the connection's thread, inside a routine. A fault from the
// client leaves the connection usable; a failed read or write, or an unexpected reply, marks it
// broken.
RPC_STATUS Call::Callback(unsigned opnum, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    if (!out || opnum > 0xFFFF)
        return ERROR_INVALID_PARAMETER;
    out->clear();
    if (conn_.broken_)
        return RPC_S_CALL_FAILED;
    // The top bit keeps callback ids apart from those of the client's calls, which count up from
    // 1: the first callback is 0x80000001, the second 0x80000002.
    uint32_t callId = 0x80000000u | ++conn_.nextCallback_;
    pdu::Request request;
    request.contextId = contextId_;
    request.opnum = uint16_t(opnum);
    std::vector<uint8_t> wire;
    pdu::EncodeRequestTo(&wire, callId, request, in, conn_.maxXmit_, conn_.zeroRuns_);
    if (!conn_.conn_.stream->Write(wire)) {
        conn_.broken_ = true;
        return RPC_S_CALL_FAILED;
    }
    std::vector<uint8_t> fragment;
    bool first = true;
    for (;;) {
        if (conn_.conn_.stream->ReadFragment(&fragment, std::nullopt) != RPC_S_OK) {
            conn_.broken_ = true;
            return RPC_S_CALL_FAILED;
        }
        pdu::Header h;
        pdu::ParseHeader(fragment.data(), fragment.size(), &h);
        if (h.callId != callId || (h.type != pdu::kResponse && h.type != pdu::kFault)) {
            conn_.broken_ = true;
            return RPC_S_PROTOCOL_ERROR;
        }
        if (h.type == pdu::kFault) {
            pdu::Fault fault;
            if (pdu::DecodeFault(fragment, &fault) != RPC_S_OK) {
                conn_.broken_ = true;
                return RPC_S_PROTOCOL_ERROR;
            }
            out->clear();
            // A fault with status zero would read as success to the caller, so it becomes a
            // general failure.
            return fault.status ? RPC_STATUS(fault.status) : RPC_S_CALL_FAILED;
        }
        pdu::Response response;
        // The first-fragment flag must be set on the first reply fragment and on no later one. The
        // size is checked after each fragment, so a client cannot make the reply grow without end.
        if (bool(h.flags & pdu::kFirstFrag) != first ||
            pdu::DecodeResponse(fragment, &response, out) != RPC_S_OK || out->size() > kMaxRequestBytes) {
            conn_.broken_ = true;
            return RPC_S_PROTOCOL_ERROR;
        }
        first = false;
        if (h.flags & pdu::kLastFrag)
            return RPC_S_OK;
    }
}

// Turns a handle from the wire back into the routine's pointer. An empty handle gives null. Only
// the caller's own group is searched, so a handle from another association is unknown here; the
// exception then ends the routine and reaches the client as a fault.
void* Call::LookupContext(const NDR_CONTEXT_WIRE& wire) {
    if (wire.Uuid == GUID_NULL)
        return nullptr;
    std::lock_guard<std::mutex> lock(conn_.group_->mutex);
    auto found = conn_.group_->contexts.find(wire.Uuid);
    if (found == conn_.group_->contexts.end())
        throw RpcException(RPC_X_SS_CONTEXT_MISMATCH);
    return found->second.value;
}

// Stores what a routine left in a context handle and returns the handle for the client. A null
// value drops the entry, without calling its rundown, and gives an empty handle. A known handle
// keeps its id and gets the new value. An empty or unknown one gets a fresh id.
NDR_CONTEXT_WIRE Call::UpdateContext(const NDR_CONTEXT_WIRE& wire, void* value, NDR_RUNDOWN rundown) {
    std::lock_guard<std::mutex> lock(conn_.group_->mutex);
    auto& contexts = conn_.group_->contexts;
    if (!value) {
        if (wire.Uuid != GUID_NULL)
            contexts.erase(wire.Uuid);
        return NDR_CONTEXT_WIRE{};
    }
    if (wire.Uuid != GUID_NULL) {
        auto found = contexts.find(wire.Uuid);
        if (found != contexts.end()) {
            found->second = {value, rundown};
            return wire;
        }
    }
    NDR_CONTEXT_WIRE fresh{};
    // An all-zero id means no handle, and an id in use would overwrite another context, so both
    // are drawn again.
    do {
        ContextHandleBytes(&fresh.Uuid, sizeof fresh.Uuid);
    } while (fresh.Uuid == GUID_NULL || contexts.count(fresh.Uuid));
    contexts[fresh.Uuid] = {value, rundown};
    return fresh;
}

// Over the network only a checked user is served, whatever the level asked. Every
// attempt goes to the auditor; failures slow the next attempts of the peer and of the
// account down, and while they wait nothing is checked.
bool ConnectionServer::TcpLogon(const pdu::Header& h, pdu::Bind& bind) {
    TcpPeers& peers = TcpPeers::Get();
    ServerLimits limits = peers.Limits();
    LogonEvent event;
    event.peer = peer_;
    // Records a refusal and returns false for the caller to pass on. With counts it adds to the
    // failures of the peer, and with forAccount to those of the account as well; an empty user
    // name leaves the account out.
    auto refuse = [&](const char* reason, bool counts, bool forAccount) {
        event.reason = reason;
        if (counts)
            peers.throttle.Failed(peer_, forAccount ? event.user : std::wstring(), Clock::now(),
                                  std::chrono::milliseconds(limits.logonDelayBaseMs),
                                  std::chrono::milliseconds(limits.logonDelayMaxMs));
        peers.Audit(event);
        return false;
    };
    if (h.type != pdu::kBind || !bind.auth || bind.auth->level <= RPC_C_AUTHN_LEVEL_NONE)
        return refuse("no credentials", false, false);
    pdu::Credentials credentials;
    bool decoded = pdu::DecodeCredentials(bind.auth->value, &credentials) == RPC_S_OK;
    // The encoded credentials are overwritten before the result is looked at, so this also happens
    // when they could not be decoded.
    std::fill(bind.auth->value.begin(), bind.auth->value.end(), 0);
    if (!decoded)
        return refuse("no credentials", false, false);
    // Overwrites the password on every way out of this function. It refers to credentials and so
    // must be declared after them: locals are destroyed in reverse order.
    struct Wipe {
        std::wstring& text;
        ~Wipe() { std::fill(text.begin(), text.end(), L'\0'); }
    } wipe{credentials.password};
    event.user = credentials.user;
    if (!AcceptableUserName(credentials.user))
        return refuse("bad user name", true, false);
    // An attempt during the delay is refused before the password is checked and is not counted, so
    // it does not lengthen the delay.
    if (!peers.throttle.Allowed(peer_, credentials.user, Clock::now()))
        return refuse("delayed after failed logons", false, false);
    std::wstring domain = credentials.domain;
    std::wstring host = HostName();
    auto same = [](std::wstring a, std::wstring b) {
        for (auto& c : a)
            c = wchar_t(std::towupper(wint_t(c)));
        for (auto& c : b)
            c = wchar_t(std::towupper(wint_t(c)));
        return a == b;
    };
    // Only accounts of this machine are known. The domain may be missing, "." or the host name in
    // upper or lower case.
    bool localDomain = domain.empty() || domain == L"." || same(domain, host);
    if (!localDomain)
        return refuse("foreign domain", false, false);
    uint32_t known = 0;
    // Refused by name before the password is tried, so the answer says nothing about whether
    // root's password was right. The uid that the check returns is tested again below, for a name
    // whose lookup failed here or that turns out to be uid 0.
    if (!limits.rootLogon && AccountUid(credentials.user, &known) && known == 0)
        return refuse("root may not log on", true, false);
    uint32_t uid = 0;
    if (!PamCheck(credentials.user, credentials.password, &uid))
        return refuse("wrong name or password", true, true);
    if (!limits.rootLogon && uid == 0)
        return refuse("root may not log on", true, false);
    peers.throttle.Succeeded(credentials.user);
    // The host part is spelled as this machine spells it, not as the client did. HandleBind
    // compares this name when a client joins a group, so "anna" and "HOST\anna" get separate
    // groups even with the same uid.
    identity_.name = domain.empty() || domain == L"." ? credentials.user : host + L"\\" + credentials.user;
    identity_.uid = uid;
    identity_.local = false;
    event.accepted = true;
    peers.Audit(event);
    return true;
}

// Handles the first bind and later ones that add interfaces. False ends the connection. An unknown
// interface does not: the client gets an acknowledgement that rejects this one context and can go
// on using the others.
bool ConnectionServer::HandleBind(const std::vector<uint8_t>& fragment) {
    pdu::Header h;
    pdu::ParseHeader(fragment.data(), fragment.size(), &h);
    pdu::Bind bind;
    if (pdu::DecodeBind(fragment, &bind) != RPC_S_OK) {
        conn_.stream->Write(pdu::EncodeBindNak(h.callId, {0, RPC_S_PROTOCOL_ERROR}));
        return false;
    }
    Server& server = Server::Get();
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        if (!server.Serving()) {
            conn_.stream->Write(pdu::EncodeBindNak(h.callId, {0, RPC_S_SERVER_UNAVAILABLE}));
            return false;
        }
    }
    // Only the first bind establishes who the client is. Later binds on the connection keep that
    // identity, the fragment size and the group.
    if (!authenticated_) {
        if (protseq_ == Protseq::Tcp) {
            if (!TcpLogon(h, bind)) {
                conn_.stream->Write(pdu::EncodeBindNak(h.callId, {0, ERROR_ACCESS_DENIED}));
                return false;
            }
        } else {
            uint32_t uid = 0;
            // For a local socket the user comes from the system rather than from anything the
            // client sent, so no password is needed.
            if (!conn_.stream->PeerUid(&uid)) {
                conn_.stream->Write(pdu::EncodeBindNak(h.callId, {0, ERROR_ACCESS_DENIED}));
                return false;
            }
            identity_ = ClientIdentity{AccountName(uid), uid, true, 0, std::string()};
        }
        identity_.peer = peer_;
        authenticated_ = true;
        // The client's limit is cut to what this transport allows and raised to kMinFrag if lower:
        // an offer of 0 still gives kMinFrag.
        maxXmit_ = std::max<uint16_t>(pdu::kMinFrag, std::min<uint16_t>(bind.maxRecv, MostFragment()));
        zeroRuns_ = bind.zeroRuns;
    }
    std::shared_ptr<RegisteredInterface> iface;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        if (!group_) {
            auto found = server.groups.find(bind.assocGroup);
            // A client may join an existing group only as the same user, since the group gives
            // access to its context handles. Otherwise it silently gets a new group, whose id the
            // acknowledgement carries. Search and count happen under one lock, so the group cannot
            // be dropped in between.
            if (bind.assocGroup && found != server.groups.end() && found->second->uid == identity_.uid &&
                found->second->name == identity_.name) {
                group_ = found->second;
            } else {
                group_ = std::make_shared<AssocGroup>();
                do {
                    RAND_bytes(reinterpret_cast<unsigned char*>(&group_->id), sizeof group_->id);
                } while (group_->id == 0 || server.groups.count(group_->id));
                // Id 0 is never given out, because a bind that carries 0 asks for a new group.
                group_->uid = identity_.uid;
                group_->name = identity_.name;
                server.groups[group_->id] = group_;
            }
            ++group_->connections;
            identity_.association = group_->id;
        }
        iface = server.Find(bind.abstract);
    }
    pdu::BindAck ack;
    ack.maxXmit = maxXmit_;
    ack.maxRecv = MostFragment();
    ack.zeroRuns = true;
    ack.assocGroup = group_->id;
    if (!iface) {
        ack.result = 2;
        ack.reason = 1;
    } else if (!bind.ndrOffered) {
        ack.result = 2;
        ack.reason = 2;
    } else {
        bound_[bind.contextId] = iface;
    }
    uint8_t type = h.type == pdu::kBind ? pdu::kBindAck : pdu::kAlterContextResp;
    return conn_.stream->Write(pdu::EncodeBindAck(type, h.callId, ack));
}

// Reads and drops the remaining fragments of a refused call, so that the client reads
// the refusal rather than a broken connection.
bool ConnectionServer::SkipRest(uint32_t callId, uint8_t flags) {
    std::vector<uint8_t> fragment;
    size_t skipped = 0;
    // Starts from the flags of the last fragment already read, so a request that fits in one
    // fragment reads nothing here. False means the client broke the order or sent too much; the
    // caller then closes the connection without an answer.
    while (!(flags & pdu::kLastFrag)) {
        if (conn_.stream->ReadFragment(&fragment, std::nullopt) != RPC_S_OK)
            return false;
        pdu::Header h;
        pdu::ParseHeader(fragment.data(), fragment.size(), &h);
        skipped += fragment.size();
        if (h.type != pdu::kRequest || h.callId != callId || (h.flags & pdu::kFirstFrag) ||
            skipped > kMaxRequestBytes)
            return false;
        flags = h.flags;
    }
    return true;
}

// Takes one request from its first fragment to its answer. False ends the connection, for broken
// framing or a failed write. A refused call is answered with a fault and the connection goes on.
bool ConnectionServer::HandleRequest(const std::vector<uint8_t>& first) {
    pdu::Header h;
    pdu::ParseHeader(first.data(), first.size(), &h);
    uint32_t callId = h.callId;
    if (!authenticated_ || !(h.flags & pdu::kFirstFrag))
        return false;
    pdu::Request request;
    std::vector<uint8_t>& in = in_;
    in.clear();
    if (pdu::DecodeRequest(first, &request, &in) != RPC_S_OK)
        return false;
    // The flag tells the client that the routine never started, so that repeating the call cannot
    // do its work twice. It is left out once the routine has run.
    auto fault = [&](RPC_STATUS status, bool executed = false) {
        return conn_.stream->Write(pdu::EncodeFault(callId, {request.contextId, uint32_t(status)},
                                                    executed ? 0 : pdu::kDidNotExecute));
    };
    // Everything that can refuse the call is decided on its first fragment: a caller
    // that may not call costs neither the memory of its arguments nor their decoding.
    auto refuse = [&](RPC_STATUS status) { return SkipRest(callId, h.flags) && fault(status); };
    auto bound = bound_.find(request.contextId);
    if (bound == bound_.end())
        return refuse(RPC_S_UNKNOWN_IF);
    // The reference stays valid during the call: bound_ holds the interface and is changed only by
    // HandleBind, on this same thread.
    RegisteredInterface& iface = *bound->second;
    const RPC_INTERFACE_SPEC* spec = iface.spec;
    if (request.opnum >= spec->RoutineCount || !spec->Routines || !spec->Routines[request.opnum])
        return refuse(RPC_S_PROCNUM_OUT_OF_RANGE);
    if ((iface.flags & RPC_IF_ALLOW_LOCAL_ONLY) && protseq_ == Protseq::Tcp)
        return refuse(ERROR_ACCESS_DENIED);
    Call call(*this, iface, request);
    if (iface.callback) {
        // The security callback may ask for the current call, so it is set for that time and the
        // earlier value put back. The callback is asked for each request, and whatever error it
        // returns, the client sees only access denied.
        ServerCallBase* previous = CurrentCall();
        CurrentCall() = &call;
        RPC_STATUS allowed = iface.callback(const_cast<RPC_INTERFACE_SPEC*>(spec), call.Binding());
        CurrentCall() = previous;
        if (allowed != RPC_S_OK)
            return refuse(ERROR_ACCESS_DENIED);
    }
    // With maxRpcSize 0 the limit is 256 MiB, with 4 MiB it is 4 MiB, and with 1 GiB it is 256 MiB
    // again.
    size_t limit = iface.maxRpcSize ? std::min(iface.maxRpcSize, kMaxRequestBytes) : kMaxRequestBytes;
    // The hint is only the client's claim. At most 16 MiB are set aside for it; beyond that the
    // buffer grows with the bytes that really arrive.
    if (!(h.flags & pdu::kLastFrag))
        in.reserve(std::min<size_t>({request.allocHint, limit, 16u * 1024 * 1024}));
    std::vector<uint8_t>& fragment = more_;
    for (;;) {
        // Checked before the last-fragment test, so a request of one fragment is measured too. The
        // memory is freed before the rest is read and dropped; refuse sees the flags of the latest
        // fragment and skips only what is still to come.
        if (in.size() > limit) {
            std::vector<uint8_t>().swap(in);
            return refuse(RPC_X_BAD_STUB_DATA);
        }
        if (h.flags & pdu::kLastFrag)
            break;
        if (conn_.stream->ReadFragment(&fragment, std::nullopt) != RPC_S_OK)
            return false;
        pdu::ParseHeader(fragment.data(), fragment.size(), &h);
        if (h.type != pdu::kRequest || h.callId != callId || (h.flags & pdu::kFirstFrag))
            return false;
        pdu::Request next;
        if (pdu::DecodeRequest(fragment, &next, &in) != RPC_S_OK)
            return false;
    }
    Server& server = Server::Get();
    {
        // The tests, the counts and inCall belong under one lock. A stopping server then either
        // finds this call running and lets it finish, or this call finds the server stopped. The
        // request has been read in full here, so a fault can be sent without skipping anything.
        std::lock_guard<std::mutex> lock(server.mutex);
        if (server.activeCalls >= server.maxCalls || (iface.maxCalls && iface.active >= iface.maxCalls))
            return fault(RPC_S_SERVER_TOO_BUSY);
        if (!server.Serving()) // stopped while the request was read
            return fault(RPC_S_SERVER_UNAVAILABLE);
        ++server.activeCalls;
        ++iface.active;
        conn_.inCall = true;
    }
    std::vector<uint8_t>& out = out_;
    out.clear();
    // The server lock is not held here, so a routine may call the server functions, which take it.
    RPC_STATUS status = RunRoutine(spec->Routines[request.opnum], call, in, &out);
    bool sent = false;
    if (!broken_ && status != RPC_S_OK) {
        sent = fault(status, true);
    } else if (!broken_) {
        wire_.clear();
        pdu::EncodeResponseTo(&wire_, callId, {uint32_t(out.size()), request.contextId}, out, maxXmit_,
                              zeroRuns_);
        sent = conn_.stream->Write(wire_);
    }
    TrimBuffers();
    // The call counts until the connection is idle again (Run), so that whoever
    // waits for the calls of a stopped server to end finds this connection closed.
    counted_ = &iface;
    return sent && !broken_;
}

void ConnectionServer::Run() {
    Server& server = Server::Get();
    bool ok = true;
    Deadline logon;
    if (protseq_ == Protseq::Tcp) {
        // A peer that never finishes its handshake and logon must not hold the thread:
        // one deadline covers both, however slowly the bytes come.
        logon = Clock::now() + std::chrono::milliseconds(TcpPeers::Get().Limits().logonTimeoutMs);
        conn_.stream->SetBlocking(false);
        ok = conn_.stream->StartTlsServer(logon);
    }
    std::vector<uint8_t> fragment;
    bool first = true;
    while (ok) {
        Deadline deadline;
        size_t maxBytes = 0xFFFF;
        if (!authenticated_) {
            deadline = logon ? logon : Deadline(Clock::now() + kFirstPduWait);
            maxBytes = kMaxLogonFragment;
        } else if (logon) {
            // After the logon a TCP connection may stay idle as long as it likes, so the deadline
            // is dropped. Clearing logon also makes this step happen only once.
            conn_.stream->SetBlocking(true);
            logon.reset();
        } else if (first) {
            deadline = Clock::now() + kFirstPduWait;
        }
        first = false;
        if (conn_.stream->ReadFragment(&fragment, deadline, maxBytes) != RPC_S_OK)
            break;
        pdu::Header h;
        pdu::ParseHeader(fragment.data(), fragment.size(), &h);
        switch (h.type) {
        case pdu::kBind:
        case pdu::kAlterContext:
            ok = HandleBind(fragment);
            break;
        case pdu::kRequest:
            ok = HandleRequest(fragment);
            break;
        case pdu::kShutdown:
            break;
        default:
            ok = false;
        }
        // Remembered before counted_ is cleared, so that waiters are woken after the lock is
        // released, and only when a call has ended.
        bool ended = counted_ != nullptr;
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            conn_.inCall = false;
            // When the server stopped during the call, the answer has already been sent, and the
            // connection is shut down under the same lock that lowers the counts.
            if (!server.Serving()) {
                ok = false;
                conn_.stream->Shutdown();
            }
            if (counted_) {
                --server.activeCalls;
                --counted_->active;
                counted_ = nullptr;
            }
        }
        if (ended)
            server.changed.notify_all();
    }
    Leave();
}

// Takes the connection out of the server. If it was the last of its group, the client's open
// context handles are run down. The group leaves the map under the server lock, so no new
// connection can join it meanwhile.
void ConnectionServer::Leave() {
    Server& server = Server::Get();
    std::map<GUID, ContextEntry> rundown;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        server.connections.erase(&conn_);
        if (group_ && --group_->connections == 0) {
            server.groups.erase(group_->id);
            std::lock_guard<std::mutex> groupLock(group_->mutex);
            rundown.swap(group_->contexts);
        }
    }
    // Closed only after the connection has left Server::connections; CloseIdleConnections, which
    // needs the same lock, can no longer reach the stream. The rundown functions follow without
    // any lock, as they are the program's own code and may call back into the server.
    conn_.stream.reset();
    for (auto& [uuid, entry] : rundown)
        if (entry.rundown)
            entry.rundown(entry.value);
    server.changed.notify_all();
}

std::atomic<bool> g_failThreads{false};

// Closes the connections that run no routine (idle, or a request still coming in);
// the others close after their call.
void CloseIdleConnections(Server& server) {
    for (Connection* c : server.connections)
        if (!c->inCall && c->stream)
            c->stream->Shutdown();
}

void StartConnection(int fd, Protseq protseq, const std::string& peer) {
    // Runs on the acceptor thread, which never takes the server lock: the new thread
    // registers itself.
    Workers& workers = Workers::Get();
    // These threads have already taken their last step, so joining them hardly holds up the
    // acceptor thread.
    for (auto& t : workers.TakeFinished())
        t.join();
    // Owned by the new thread once that runs, and deleted there. If no thread can be started, the
    // handler below deletes it, which closes the socket and frees the TCP place.
    auto* conn = new ConnectionServer(fd, protseq, peer);
    try {
        if (g_failThreads)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // Held while the thread is stored, which it needs when it ends.
        std::lock_guard<std::mutex> lock(workers.mutex);
        std::thread t([conn] {
            {
                Server& server = Server::Get();
                std::lock_guard<std::mutex> lock(server.mutex);
                server.connections.insert(&conn->conn_);
                // Accepted just before the server stopped: nobody else wakes it.
                if (!server.Serving())
                    conn->conn_.stream->Shutdown();
            }
            conn->Run();
            delete conn;
            Workers::Get().Finished(std::this_thread::get_id());
        });
        // The thread reports itself finished only after deleting its connection, so when JoinAll
        // returns, the sockets are closed and the peers' places given back.
        workers.running.emplace(t.get_id(), std::move(t));
    } catch (const std::system_error&) {
        delete conn; // no thread to be had: the connection is refused, the server goes on
    }
}

// Closes the endpoints and wakes idle connections once nothing keeps the server
// serving (server lock held).
void StopServing(Server& server) {
    if (server.Serving())
        return;
    // Checked first, because OnIoThread would otherwise start a thread only to close nothing.
    if (std::any_of(server.endpoints.begin(), server.endpoints.end(),
                    [](const auto& ep) { return ep->open; }))
        server.OnIoThread([&] {
            for (auto& ep : server.endpoints)
                server.Close(*ep);
            return 0;
        });
    // Follows the closing of the endpoints, so no further connection is accepted. One accepted
    // earlier but not yet in the list shuts itself down when it registers.
    CloseIdleConnections(server);
}

// After the calls of a stopped server have ended: joins its connection threads and
// its acceptor thread, unless it serves again (autolisten interfaces, a new listen).
void JoinStoppedServer(Server& server, std::unique_lock<std::mutex>& lock) {
    if (server.Serving())
        return;
    // Ending connections take the server lock in Run and Leave, so it must be free while they are
    // joined. The state may have changed meanwhile and is read again before the acceptor thread is
    // stopped.
    lock.unlock();
    Workers::Get().JoinAll();
    lock.lock();
    if (!server.Serving())
        server.StopIoThreadIfIdle();
}

RPC_STATUS UseProtseq(const std::wstring& protseqName, const std::wstring& endpoint) {
    Protseq protseq;
    // Among names that cannot be parsed, one starting with "nca" is reported as unsupported, any
    // other as invalid.
    if (!ParseProtseq(protseqName, &protseq))
        return protseqName.compare(0, 3, L"nca") == 0 ? RPC_S_PROTSEQ_NOT_SUPPORTED
                                                      : RPC_S_INVALID_RPC_PROTSEQ;
    Target target;
    if (RPC_STATUS s = ResolveEndpoint(protseq, L"", endpoint, true, &target))
        return s;
    Server& server = Server::Get();
    std::lock_guard<std::mutex> lock(server.mutex);
    for (const auto& ep : server.endpoints)
        if (ep->protseq == protseq && ep->name == endpoint)
            return RPC_S_OK;
    auto ep = std::make_unique<Endpoint>();
    ep->protseq = protseq;
    ep->name = endpoint;
    ep->target = target;
    RPC_STATUS status = server.OnIoThread([&] { return server.Open(*ep); });
    if (status == RPC_S_OK)
        server.endpoints.push_back(std::move(ep));
    return status;
}

std::wstring RandomName() {
    unsigned char bytes[8];
    RAND_bytes(bytes, sizeof bytes);
    std::wstring name = L"LRPC-";
    // Eight random bytes become 16 hex digits, high half first: 0x3f gives "3f". With the prefix
    // the name has 21 characters.
    for (unsigned char b : bytes) {
        const wchar_t* hex = L"0123456789abcdef";
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

// Shared by the three public register functions. The minor version is not compared: 1.0 and 1.3 of
// one interface cannot be registered together, 1.0 and 2.0 can.
RPC_STATUS Register(RPC_IF_HANDLE IfSpec, RPC_MGR_EPV* MgrEpv, unsigned flags, unsigned maxCalls,
                    size_t maxRpcSize, RPC_IF_CALLBACK_FN* callback) {
    auto* spec = static_cast<const RPC_INTERFACE_SPEC*>(IfSpec);
    if (!spec)
        return ERROR_INVALID_PARAMETER;
    Server& server = Server::Get();
    std::lock_guard<std::mutex> lock(server.mutex);
    for (const auto& i : server.interfaces)
        if (i->spec == spec ||
            (i->spec->InterfaceId.SyntaxGUID == spec->InterfaceId.SyntaxGUID &&
             i->spec->InterfaceId.SyntaxVersion.MajorVersion == spec->InterfaceId.SyntaxVersion.MajorVersion))
            return RPC_S_TYPE_ALREADY_REGISTERED;
    auto iface = std::make_shared<RegisteredInterface>();
    iface->spec = spec;
    iface->epv = MgrEpv;
    iface->flags = flags;
    // The default value stands for no limit of its own, stored as 0 like an explicit zero.
    iface->maxCalls = maxCalls == RPC_C_LISTEN_MAX_CALLS_DEFAULT ? 0 : maxCalls;
    iface->maxRpcSize = maxRpcSize;
    iface->callback = callback;
    server.interfaces.push_back(iface);
    if (flags & RPC_IF_AUTOLISTEN)
        ++server.autolisten;
    return RPC_S_OK;
}

} // namespace

RPC_STATUS RpcServerUseProtseqEpW(RPC_WSTR Protseq, unsigned int, RPC_WSTR Endpoint, void*) {
    if (!Protseq || !Endpoint)
        return ERROR_INVALID_PARAMETER;
    return UseProtseq(Protseq, Endpoint);
}

RPC_STATUS RpcServerUseProtseqEpA(RPC_CSTR Protseq, unsigned int MaxCalls, RPC_CSTR Endpoint, void* Sd) {
    if (!Protseq || !Endpoint)
        return ERROR_INVALID_PARAMETER;
    std::wstring p = platform::FromUtf8(reinterpret_cast<const char*>(Protseq));
    std::wstring e = platform::FromUtf8(reinterpret_cast<const char*>(Endpoint));
    return RpcServerUseProtseqEpW(p.data(), MaxCalls, e.data(), Sd);
}

RPC_STATUS RpcServerUseProtseqW(RPC_WSTR Protseq, unsigned int, void*) {
    if (!Protseq)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = Protseq;
    if (name == L"ncacn_ip_tcp") {
        // A dynamic TCP endpoint stays on loopback; the chosen port shows in ServerEndpoints.
        Target target;
        Server& server = Server::Get();
        std::lock_guard<std::mutex> lock(server.mutex);
        auto ep = std::make_unique<Endpoint>();
        ep->protseq = detail::Protseq::Tcp;
        ep->target.protseq = detail::Protseq::Tcp;
        ep->target.host = "127.0.0.1";
        RPC_STATUS status = server.OnIoThread([&] { return server.Open(*ep); });
        if (status != RPC_S_OK)
            return status;
        // The name can be formed only now, because Open has just learned the port.
        ep->name = L"127.0.0.1:" + std::to_wstring(ep->target.port);
        server.endpoints.push_back(std::move(ep));
        return RPC_S_OK;
    }
    if (name == L"ncacn_np")
        return UseProtseq(name, L"\\pipe\\" + RandomName());
    return UseProtseq(name, RandomName());
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE IfSpec, UUID*, RPC_MGR_EPV* MgrEpv) {
    return Register(IfSpec, MgrEpv, 0, 0, 0, nullptr);
}

RPC_STATUS RpcServerRegisterIfEx(RPC_IF_HANDLE IfSpec, UUID*, RPC_MGR_EPV* MgrEpv, unsigned int Flags,
                                 unsigned int MaxCalls, RPC_IF_CALLBACK_FN* IfCallback) {
    return Register(IfSpec, MgrEpv, Flags, MaxCalls, 0, IfCallback);
}

RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE IfSpec, UUID*, RPC_MGR_EPV* MgrEpv, unsigned int Flags,
                                unsigned int MaxCalls, unsigned int MaxRpcSize,
                                RPC_IF_CALLBACK_FN* IfCallbackFn) {
    // The largest value means unlimited in this call, which is stored as 0, so only
    // kMaxRequestBytes applies.
    return Register(IfSpec, MgrEpv, Flags, MaxCalls, MaxRpcSize == 0xFFFFFFFFu ? 0 : MaxRpcSize,
                    IfCallbackFn);
}

// Removes one interface, or all of them when IfSpec is null. Connections already bound keep their
// reference. With WaitForCallsToComplete it returns once the removed interfaces have no call left,
// so a routine of such an interface must not ask for that: it would wait for itself.
RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID*, unsigned int WaitForCallsToComplete) {
    Server& server = Server::Get();
    std::unique_lock<std::mutex> lock(server.mutex);
    std::vector<std::shared_ptr<RegisteredInterface>> removed;
    for (auto it = server.interfaces.begin(); it != server.interfaces.end();) {
        if (!IfSpec || (*it)->spec == IfSpec) {
            if ((*it)->flags & RPC_IF_AUTOLISTEN)
                --server.autolisten;
            removed.push_back(*it);
            it = server.interfaces.erase(it);
        } else {
            ++it;
        }
    }
    if (removed.empty())
        return RPC_S_UNKNOWN_IF;
    // Has an effect only if the last autolisten interface went and nobody listens; then the
    // endpoints close.
    StopServing(server);
    if (WaitForCallsToComplete)
        server.changed.wait(lock, [&] {
            for (const auto& r : removed)
                if (r->active)
                    return false;
            return true;
        });
    return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterAuthInfoW(RPC_WSTR, ULONG AuthnSvc, RPC_AUTH_KEY_RETRIEVAL_FN, void*) {
    if (AuthnSvc != RPC_C_AUTHN_WINNT && AuthnSvc != RPC_C_AUTHN_GSS_NEGOTIATE &&
        AuthnSvc != ULONG(RPC_C_AUTHN_DEFAULT))
        return RPC_S_UNKNOWN_AUTHN_SERVICE;
    // The machine's TLS identity is made sure of here, so that a failure shows at registration.
    // The principal name and the key function are not used.
    return EnsureMachineTlsIdentity() ? RPC_S_OK : RPC_S_SEC_PKG_ERROR;
}

RPC_STATUS RpcServerListen(unsigned int, unsigned int MaxCalls, unsigned int DontWait) {
    Server& server = Server::Get();
    std::unique_lock<std::mutex> lock(server.mutex);
    if (server.listening)
        return RPC_S_ALREADY_LISTENING;
    if (server.endpoints.empty())
        return RPC_S_NO_PROTSEQS_REGISTERED;
    // A stop closes the endpoints but keeps them in the list; they are opened again here.
    for (auto& ep : server.endpoints)
        if (!ep->open) {
            RPC_STATUS s = server.OnIoThread([&] { return server.Open(*ep); });
            if (s != RPC_S_OK)
                return s;
        }
    server.listening = true;
    server.maxCalls = MaxCalls ? MaxCalls : RPC_C_LISTEN_MAX_CALLS_DEFAULT;
    if (DontWait)
        return RPC_S_OK;
    // Unlike RpcMgmtWaitServerListen this joins no thread: a service's shutdown may wait
    // for the listening thread while connection threads run down contexts that need the
    // shutdown to go on.
    server.changed.wait(lock, [&] { return !server.listening && server.activeCalls == 0; });
    return RPC_S_OK;
}

// Stops accepting and returns without waiting: running calls finish on their own. Interfaces
// registered with autolisten keep the server open, and then only the listening state ends.
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding) {
    if (Binding)
        return RPC_S_WRONG_KIND_OF_BINDING; // remote management is not offered
    Server& server = Server::Get();
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        if (!server.listening)
            return RPC_S_NOT_LISTENING;
        server.listening = false;
        StopServing(server);
    }
    server.changed.notify_all();
    return RPC_S_OK;
}

// Returns once nobody listens and no call runs, which is at once for a server that never listened.
// It then joins the connection threads, so it must not be called from a routine or a rundown.
RPC_STATUS RpcMgmtWaitServerListen() {
    Server& server = Server::Get();
    std::unique_lock<std::mutex> lock(server.mutex);
    server.changed.wait(lock, [&] { return !server.listening && server.activeCalls == 0; });
    JoinStoppedServer(server, lock);
    return RPC_S_OK;
}

RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE Binding) {
    if (Binding)
        return RPC_S_WRONG_KIND_OF_BINDING;
    Server& server = Server::Get();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.Serving() ? RPC_S_OK : RPC_S_NOT_LISTENING;
}

void platform::rpc::detail::FailConnectionThreadsForTest(bool fail) {
    g_failThreads = fail;
}

void platform::rpc::SetServerLimits(const ServerLimits& limits) {
    TcpPeers& peers = TcpPeers::Get();
    std::lock_guard<std::mutex> lock(peers.mutex);
    // New limits apply to later connections; those already open stay, even above the new counts.
    // Delays from earlier failed logons are forgotten.
    peers.limits = limits;
    peers.throttle.Clear();
}

platform::rpc::ServerLimits platform::rpc::GetServerLimits() {
    return TcpPeers::Get().Limits();
}

void platform::rpc::SetLogonAuditor(std::function<void(const LogonEvent&)> auditor) {
    TcpPeers& peers = TcpPeers::Get();
    std::lock_guard<std::mutex> lock(peers.mutex);
    peers.auditor = std::move(auditor);
}

// Accepted so that programs written for an endpoint mapper run unchanged; nothing is recorded, and
// the arguments are not looked at.
RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE, void*, void*, RPC_WSTR) {
    return RPC_S_OK;
}
RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE, void*, void*) {
    return RPC_S_OK;
}

std::vector<std::wstring> platform::rpc::ServerEndpoints() {
    Server& server = Server::Get();
    std::lock_guard<std::mutex> lock(server.mutex);
    std::vector<std::wstring> out;
    for (const auto& ep : server.endpoints) {
        std::wstring name = ep->name;
        if (ep->protseq == detail::Protseq::Tcp) {
            size_t colon = name.rfind(L':');
            name = colon == std::wstring::npos ? name : name.substr(colon + 1);
            if (ep->target.port)
                name = std::to_wstring(ep->target.port);
        }
        out.push_back(std::wstring(ProtseqName(ep->protseq)) + L":" + name);
    }
    return out;
}
