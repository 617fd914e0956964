// The client half: connections per binding, bind, request, the answer, and the
// callbacks the server makes while the caller waits.
#include "platform/rpc/Ndr.h"
#include "platform/rpc/Pdu.h"
#include "platform/rpc/RpcInternal.h"

#include <openssl/crypto.h>
#include <unistd.h>

using namespace platform::rpc;
using namespace platform::rpc::detail;

namespace {

// Idle connections kept per association. A call that ends when 8 are already parked destroys its
// connection instead of returning it.
constexpr size_t kMaxIdle = 8;
// Upper bound on a reassembled stub. It is tested after each fragment has been decoded, so the
// buffer can pass it by one fragment before the call fails.
constexpr size_t kMaxCallBytes = 256u * 1024 * 1024;
constexpr size_t kMaxReserve = 16u * 1024 * 1024; // trusted of an announced size

// A callback from the server, served on the calling thread.
class CallbackCall : public ServerCallBase {
public:
    // Keeps a reference to the identity, not a copy, so the identity must outlive the call object.
    // ServeCallback passes conn.server, which lives as long as the connection.
    CallbackCall(unsigned opnum, const ClientIdentity& server) : opnum_(opnum), server_(server) {}
    unsigned Opnum() const override { return opnum_; }
    const std::optional<GUID>& ObjectUuid() const override { return object_; }
    RPC_MGR_EPV* ManagerEpv() const override { return nullptr; }
    const ClientIdentity& Identity() const override { return server_; }
    RPC_STATUS Callback(unsigned, const std::vector<uint8_t>&, std::vector<uint8_t>*) override {
        return RPC_S_CALL_FAILED_DNE; // nested callbacks go on another connection
    }
    // A callback has no context handles to offer: both looking one up and updating one throw
    // rather than return a value the routine could go on with.
    void* LookupContext(const NDR_CONTEXT_WIRE&) override { throw RpcException(RPC_X_SS_CONTEXT_MISMATCH); }
    NDR_CONTEXT_WIRE UpdateContext(const NDR_CONTEXT_WIRE&, void*, NDR_RUNDOWN) override {
        throw RpcException(RPC_X_SS_CONTEXT_MISMATCH);
    }
    ULONG AuthnLevel() const override { return RPC_C_AUTHN_LEVEL_PKT_PRIVACY; }
    ULONG AuthnSvc() const override { return RPC_C_AUTHN_WINNT; }

private:
    unsigned opnum_;
    std::optional<GUID> object_;
    const ClientIdentity& server_;
};

constexpr size_t kKeptBufferBytes = 1024 * 1024;

// Big messages' buffers are not kept with an idle connection.
void Trim(std::vector<uint8_t>& buffer) {
    // Swapping with an empty temporary releases the storage, where clear() would keep the
    // capacity.
    if (buffer.capacity() > kKeptBufferBytes)
        std::vector<uint8_t>().swap(buffer);
}

// Sets *out only on success. On an error the half-made connection is destroyed with the local
// pointer.
RPC_STATUS Open(ClientBinding& b, const Target& target, std::unique_ptr<ClientConnection>* out) {
    if (b.connectCheck)
        if (RPC_STATUS s = b.connectCheck())
            return s;
    auto conn = std::make_unique<ClientConnection>();
    // Open receives no call deadline. Connecting is given the binding's own comTimeout instead.
    if (RPC_STATUS s = Connect(target, b.comTimeout, &conn->stream))
        return s;
    if (target.protseq != Protseq::Tcp) {
        // Talk only to a server run by the system or by ourselves.
        uint32_t uid = 0;
        // A client running as uid 1000 accepts a peer of uid 0 or 1000 and refuses 1001. A peer
        // whose uid cannot be read is refused as well.
        if (!conn->stream->PeerUid(&uid) || (uid != 0 && uid != uint32_t(::geteuid())))
            return ERROR_ACCESS_DENIED;
        conn->server = ClientIdentity{AccountName(uid), uid, true, 0, std::string()};
    }
    *out = std::move(conn);
    return RPC_S_OK;
}

// Makes sure the interface is bound on this connection and hands back its context id. An interface
// bound earlier is found in conn.contexts and costs no round trip; otherwise one message is sent
// and one reply read. After an error the connection must not be used again, and ClientCall drops
// it by returning.
RPC_STATUS Bind(ClientBinding& b, Association& assoc, ClientConnection& conn, const RPC_INTERFACE_SPEC* spec,
                const Deadline& deadline, uint16_t* contextId) {
    std::vector<uint8_t> key = InterfaceKey(spec->InterfaceId);
    auto found = conn.contexts.find(key);
    if (found != conn.contexts.end()) {
        *contextId = found->second;
        return RPC_S_OK;
    }
    pdu::Bind bind;
    {
        // The lock covers only the copy of the group. Holding it across the write and read below
        // would block other calls on the association for a whole round trip.
        std::lock_guard<std::mutex> lock(assoc.mutex);
        bind.assocGroup = assoc.group;
    }
    // The id is used up even if the server refuses the interface; it enters conn.contexts only
    // after an accepting answer.
    bind.contextId = conn.nextContext++;
    if (conn.stream->protseq() != Protseq::Tcp)
        bind.maxXmit = bind.maxRecv = pdu::kMaxFragLocal;
    bind.zeroRuns = true;
    bind.abstract = spec->InterfaceId;
    bind.ndrOffered = true;
    // Must be taken before the new context is stored. It decides the message type, whether
    // credentials go along and whether the fragment size is negotiated.
    bool first = conn.contexts.empty();
    // Credentials travel only with the first bind of a TCP connection, so further interfaces bound
    // on it send none.
    if (first && conn.stream->protseq() == Protseq::Tcp && b.hasIdentity &&
        b.authnLevel > RPC_C_AUTHN_LEVEL_NONE) {
        pdu::AuthTrailer auth;
        auth.type = uint8_t(b.authnSvc == ULONG(RPC_C_AUTHN_DEFAULT) ? RPC_C_AUTHN_WINNT : b.authnSvc);
        auth.level = uint8_t(b.authnLevel);
        auth.value = pdu::EncodeCredentials({b.user, b.domain, b.password});
        bind.auth = std::move(auth);
    }
    uint32_t callId = conn.nextCall++;
    std::vector<uint8_t> bytes = pdu::EncodeBind(first ? pdu::kBind : pdu::kAlterContext, callId, bind);
    // Both the trailer and the encoded message contain the password. They are wiped before the
    // result of the write is looked at, so the failure path leaves neither behind.
    if (bind.auth)
        OPENSSL_cleanse(bind.auth->value.data(), bind.auth->value.size());
    bool sent = conn.stream->Write(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!sent)
        return RPC_S_SERVER_UNAVAILABLE;
    std::vector<uint8_t> reply;
    RPC_STATUS s = conn.stream->ReadFragment(&reply, deadline);
    if (s == RPC_S_CALL_CANCELLED)
        return s;
    // No request has been sent at this point, so the remote routine cannot have run. A broken
    // connection is therefore reported as an unavailable server, not as a failed call.
    if (s != RPC_S_OK)
        return s == RPC_S_CALL_FAILED ? RPC_S_SERVER_UNAVAILABLE : s;
    pdu::Header h;
    pdu::ParseHeader(reply.data(), reply.size(), &h);
    if (h.type == pdu::kBindNak) {
        pdu::BindNak nak;
        if (pdu::DecodeBindNak(reply, &nak) != RPC_S_OK)
            return RPC_S_PROTOCOL_ERROR;
        // A status given by the server wins. Without one, reasons 1 and 2 become "too busy" and
        // every other reason "access denied".
        if (nak.status)
            return RPC_STATUS(nak.status);
        return nak.reason == 1 || nak.reason == 2 ? RPC_S_SERVER_TOO_BUSY : ERROR_ACCESS_DENIED;
    }
    pdu::BindAck ack;
    if (h.callId != callId || pdu::DecodeBindAck(reply, &ack) != RPC_S_OK)
        return RPC_S_PROTOCOL_ERROR;
    if (ack.result != 0)
        return ack.reason == 2 ? RPC_S_UNSUPPORTED_TRANS_SYN : RPC_S_UNKNOWN_IF;
    if (first) {
        uint16_t most = conn.stream->protseq() == Protseq::Tcp ? pdu::kMaxFragDefault : pdu::kMaxFragLocal;
        // Takes the smaller of the server's receive size and our own limit, but not less than
        // kMinFrag. An announced size of 0 thus still yields kMinFrag.
        conn.maxXmit = std::max<uint16_t>(pdu::kMinFrag, std::min<uint16_t>(ack.maxRecv, most));
        conn.zeroRuns = ack.zeroRuns;
        std::lock_guard<std::mutex> lock(assoc.mutex);
        assoc.group = ack.assocGroup;
    }
    // Stored only once the server has accepted, so a refused interface is never mistaken for a
    // bound one by the lookup at the top.
    conn.contexts[key] = bind.contextId;
    *contextId = bind.contextId;
    return RPC_S_OK;
}

// Reads the rest of a multi-fragment request or response that began with first.
RPC_STATUS Reassemble(ClientConnection& conn, const std::vector<uint8_t>& first, const Deadline& deadline,
                      pdu::Request* request, std::vector<uint8_t>* stub) {
    // Starts at the caller's buffer and moves to conn.more for later fragments. The two must
    // differ: ClientCall passes conn.fragment as first, and ServeCallback parses first again after
    // this returns.
    const std::vector<uint8_t>* current = &first;
    std::vector<uint8_t>& fragment = conn.more;
    pdu::Header h;
    pdu::ParseHeader(first.data(), first.size(), &h);
    if (!(h.flags & pdu::kFirstFrag))
        return RPC_S_PROTOCOL_ERROR;
    // Remembered from the first fragment because h is overwritten by each later one.
    uint32_t callId = h.callId;
    uint8_t type = h.type;
    for (;;) {
        RPC_STATUS s;
        if (type == pdu::kRequest)
            s = pdu::DecodeRequest(*current, request, stub);
        else {
            pdu::Response r;
            s = pdu::DecodeResponse(*current, &r, stub);
            // The announced size, within bounds, saves growing the answer piece by piece.
            if (s == RPC_S_OK && current == &first && !(h.flags & pdu::kLastFrag))
                stub->reserve(std::min<size_t>(r.allocHint, kMaxReserve));
        }
        if (s != RPC_S_OK)
            return s;
        if (stub->size() > kMaxCallBytes)
            return RPC_S_PROTOCOL_ERROR;
        if (h.flags & pdu::kLastFrag)
            return RPC_S_OK;
        // The same deadline applies to every fragment; it is a point in time and does not start
        // anew with each read.
        s = conn.stream->ReadFragment(&fragment, deadline);
        if (s != RPC_S_OK)
            return s;
        current = &fragment;
        pdu::ParseHeader(fragment.data(), fragment.size(), &h);
        // Fragments of different messages may not be mixed: each further one must repeat the type
        // and call id and must not claim to be a first fragment.
        if (h.type != type || h.callId != callId || (h.flags & pdu::kFirstFrag))
            return RPC_S_PROTOCOL_ERROR;
    }
}

// Collects the server's request, runs the routine and writes a response or a fault. A routine that
// fails, or does not exist, is answered with a fault and still returns RPC_S_OK here, because the
// outer call can go on. Other results mean that reading the request or writing the answer failed.
RPC_STATUS ServeCallback(ClientConnection& conn, const RPC_INTERFACE_SPEC* spec,
                         const std::vector<uint8_t>& first, const Deadline& deadline) {
    pdu::Request request;
    std::vector<uint8_t> in;
    if (RPC_STATUS s = Reassemble(conn, first, deadline, &request, &in))
        return s;
    pdu::Header h;
    // Parsed again for the call id, which the answer has to repeat so that the server can match
    // it.
    pdu::ParseHeader(first.data(), first.size(), &h);
    std::vector<uint8_t> out;
    RPC_STATUS status = RPC_S_PROCNUM_OUT_OF_RANGE;
    // The number comes from the server, so it is checked against the count before it indexes the
    // table. A missing table or entry keeps RPC_S_PROCNUM_OUT_OF_RANGE, which goes back as the
    // fault.
    if (request.opnum < spec->CallbackCount && spec->Callbacks && spec->Callbacks[request.opnum]) {
        CallbackCall call(request.opnum, conn.server);
        status = RunRoutine(spec->Callbacks[request.opnum], call, in, &out);
    }
    bool sent;
    if (status == RPC_S_OK) {
        std::vector<uint8_t> wire;
        pdu::EncodeResponseTo(&wire, h.callId, {uint32_t(out.size()), request.contextId}, out, conn.maxXmit,
                              conn.zeroRuns);
        sent = conn.stream->Write(wire);
    } else
        sent = conn.stream->Write(pdu::EncodeFault(h.callId, {request.contextId, uint32_t(status)}));
    return sent ? RPC_S_OK : RPC_S_CALL_FAILED;
}

} // namespace

// Takes an idle connection or opens one, binds the interface, sends the request and reads until
// the answer is complete, serving callbacks in between. The connection belongs to the local conn
// throughout: each early return destroys it, so only one whose exchange ended with a full response
// or a fault is parked for reuse.
RPC_STATUS platform::rpc::ClientCall(RPC_BINDING_HANDLE binding, const RPC_INTERFACE_SPEC* spec,
                                     unsigned opnum, const std::vector<uint8_t>& in,
                                     std::vector<uint8_t>* out, const CallOptions* options) {
    ClientBinding* b = LiveClientBinding(binding);
    if (!b)
        return RPC_S_INVALID_BINDING;
    // The number is sent in 16 bits. Without this check 0x10001 would be cut down to 1 and call
    // another routine.
    if (!spec || !out || opnum > 0xFFFF)
        return ERROR_INVALID_PARAMETER;
    out->clear();
    if (b->endpoint.empty())
        return EPT_S_NOT_REGISTERED;
    Target target;
    if (RPC_STATUS s = ResolveEndpoint(b->protseq, b->netaddr, b->endpoint, false, &target))
        return s;
    // A nonzero timeout in the options wins over the binding's: 0 there and 5000 in the binding
    // give five seconds. The deadline is computed once and shared by the bind, callbacks and
    // answer.
    DWORD timeout = options && options->timeoutMs ? options->timeoutMs : b->callTimeoutMs;
    Deadline deadline;
    if (timeout)
        deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // An own reference keeps the association and its mutex alive until the return, even if the
    // binding lets go of it meanwhile.
    std::shared_ptr<Association> assoc = b->association;

    std::unique_ptr<ClientConnection> conn;
    {
        std::lock_guard<std::mutex> lock(assoc->mutex);
        // Takes the most recently parked connection first and discards those whose stream no
        // longer counts as idle. Removal happens under the lock so that two callers cannot get the
        // same one.
        while (!assoc->idle.empty() && !conn) {
            conn = std::move(assoc->idle.back());
            assoc->idle.pop_back();
            if (!conn->stream->Idle())
                conn.reset();
        }
    }
    if (!conn)
        if (RPC_STATUS s = Open(*b, target, &conn))
            return s;

    uint16_t contextId = 0;
    if (RPC_STATUS s = Bind(*b, *assoc, *conn, spec, deadline, &contextId))
        return s;

    // Binds and requests draw from one counter, so a late reply to one is not taken for the other.
    uint32_t callId = conn->nextCall++;
    pdu::Request request;
    request.contextId = contextId;
    request.opnum = uint16_t(opnum);
    if (options && options->objectUuid)
        request.object = options->objectUuid;
    conn->wire.clear();
    pdu::EncodeRequestTo(&conn->wire, callId, request, in, conn->maxXmit, conn->zeroRuns);
    // Part of the request may already have reached the server, hence "call failed" rather than
    // "unavailable".
    if (!conn->stream->Write(conn->wire))
        return RPC_S_CALL_FAILED;

    RPC_STATUS status;
    std::vector<uint8_t>& fragment = conn->fragment;
    for (;;) {
        status = conn->stream->ReadFragment(&fragment, deadline);
        if (status != RPC_S_OK)
            return status; // the connection is dropped with conn
        pdu::Header h;
        pdu::ParseHeader(fragment.data(), fragment.size(), &h);
        // Tested before the call id is compared, since a callback is a request of the server's and
        // not an answer to ours.
        if (h.type == pdu::kRequest) {
            status = ServeCallback(*conn, spec, fragment, deadline);
            if (status != RPC_S_OK)
                return status == RPC_S_CALL_CANCELLED ? status : RPC_S_CALL_FAILED;
            continue;
        }
        if (h.callId != callId)
            return RPC_S_PROTOCOL_ERROR;
        if (h.type == pdu::kFault) {
            pdu::Fault fault;
            if (pdu::DecodeFault(fragment, &fault) != RPC_S_OK)
                return RPC_S_PROTOCOL_ERROR;
            // A fault with status 0 would look like success to the caller, so it is replaced.
            status = fault.status ? RPC_STATUS(fault.status) : RPC_S_CALL_FAILED;
            break;
        }
        if (h.type != pdu::kResponse)
            return RPC_S_PROTOCOL_ERROR;
        // Reassemble fills this only for requests; a response leaves it alone.
        pdu::Request unused;
        status = Reassemble(*conn, fragment, deadline, &unused, out);
        if (status != RPC_S_OK) {
            // Fragments decoded before the error are removed, so the caller never sees part of an
            // answer.
            out->clear();
            return status;
        }
        break;
    }
    Trim(conn->wire);
    Trim(conn->more);
    // Declared after conn and so released before it: a connection that finds the list full is
    // destroyed outside the lock.
    std::lock_guard<std::mutex> lock(assoc->mutex);
    if (assoc->idle.size() < kMaxIdle)
        assoc->idle.push_back(std::move(conn));
    return status;
}
