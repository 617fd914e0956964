// Object references, the exporter and its sessions, proxy managers, and the hooks
// that plug all of it into the in-process runtime.
#include "platform/base/Guid.h"
#include "platform/base/Machine.h"
#include "platform/com/TypeInfo.h"
#include "platform/comremote/RemoteInternal.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

using namespace platform::rpc;

namespace platform::com {
namespace detail {
namespace {

// Compares the 16 raw bytes, so two GUIDs are equal as map keys exactly when their bytes are. The
// order has no numeric meaning; the maps need it just to be consistent.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// {6A3E2F10-7C1B-4E55-9B0D-2C8F4A1E0B01}
constexpr GUID kExporterInterface = {
    0x6A3E2F10, 0x7C1B, 0x4E55, {0x9B, 0x0D, 0x2C, 0x8F, 0x4A, 0x1E, 0x0B, 0x01}};
// Asked of a proxy's QueryInterface, answered locally with its manager (not AddRef'd).
// {6A3E2F10-7C1B-4E55-9B0D-2C8F4A1E0B02}
constexpr GUID kProxyManagerIid = {
    0x6A3E2F10, 0x7C1B, 0x4E55, {0x9B, 0x0D, 0x2C, 0x8F, 0x4A, 0x1E, 0x0B, 0x02}};

// The values are the operation numbers sent on the wire and the indexes into kRoutines, so this
// order and the table's order must change together. OpCount has no routine and sizes the table.
enum Op : unsigned {
    OpConnect,
    OpClaim,
    OpRelease,
    OpQueryInterface,
    OpInvoke,
    OpGetClassObject,
    OpReleaseMarshalData,
    OpMarshalRef,
    OpUnmarshalInproc,
    OpCount
};

constexpr uint32_t kRefMagic = 0x4645524F; // "OREF"
constexpr uint32_t kRefVersion = 1;
// Bounds a reference that has no hand-over copy. ReadReference applies it to marshal data in a
// stream, whatever flags that data has.
constexpr size_t kMaxReferenceBytes = 4096;
// Counted in characters of the decoded name, not in encoded bytes.
constexpr size_t kMaxNameChars = 1024;

// Flag bits of a reference beside its marshal flags. Only a client that offered them
// when its session began receives them, and only in answers to its own calls:
// - kRefInSession: the reference is already counted in the caller's session (no token
//   to claim); the object's answer to the reference's IID follows.
// - kRefHandOver: a copy of the stream's content follows (remote::CreateHandOverStream).
constexpr uint32_t kRefInSession = 0x100;
constexpr uint32_t kRefHandOver = 0x200;
// What a client offers in its session's connect call.
constexpr uint32_t kOfferAnswerRefs = 1;

// The decoded form of a reference. process and oid together name the object, endpoint says where
// its exporter listens, and token names the one pending reference the receiver may claim. With
// kRefInSession there is nothing to claim and token is 0.
struct ObjRef {
    GUID process;
    std::wstring endpoint;
    GUID oid;
    uint64_t token;
    uint32_t flags;
    IID iid;
    HRESULT itfResult = S_OK;               // with kRefInSession
    std::shared_ptr<HandOverCopy> handOver; // with kRefHandOver
};

// Writes the fields in the order DecodeRef reads them. The flags decide which optional parts
// follow, so a field added here has to be read at the same place there.
std::vector<uint8_t> EncodeRef(const ObjRef& r) {
    NdrEncoder enc;
    enc.PutU32(kRefMagic);
    enc.PutU32(kRefVersion);
    enc.PutGuid(r.process);
    enc.PutWideString(r.endpoint);
    // The string's length varies, so the position is brought back to a multiple of 4 before the
    // fixed fields. DecodeRef aligns at the same point; with one side alone, every field after it
    // would shift.
    enc.Align(4);
    enc.PutGuid(r.oid);
    enc.PutU64(r.token);
    enc.PutU32(r.flags);
    enc.PutGuid(r.iid);
    if (r.flags & kRefInSession)
        enc.PutI32(r.itfResult);
    // CountIntoSession sets the flag and the copy together. They have to stay paired, because the
    // decoder expects a copy whenever it sees the flag.
    if ((r.flags & kRefHandOver) && r.handOver) {
        const HandOverCopy& c = *r.handOver;
        enc.PutU64(c.position);
        enc.PutU32(c.stat.type);
        enc.PutU64(c.stat.cbSize.QuadPart);
        for (const FILETIME* t : {&c.stat.mtime, &c.stat.ctime, &c.stat.atime}) {
            enc.PutU32(t->dwLowDateTime);
            enc.PutU32(t->dwHighDateTime);
        }
        enc.PutU32(c.stat.grfMode);
        enc.PutU32(c.stat.grfLocksSupported);
        enc.PutGuid(c.stat.clsid);
        enc.PutU32(c.stat.grfStateBits);
        enc.PutU32(c.stat.reserved);
        enc.PutU32(c.hasName ? 1 : 0);
        if (c.hasName) {
            enc.PutWideString(c.name);
            enc.Align(4);
        }
        // Written as a count followed by the bytes. DecodeRef reads the two parts separately so
        // that it learns where the content starts.
        enc.PutByteArray(c.Data(), uint32_t(c.size));
    }
    return std::move(enc.Bytes());
}

// With owner (the vector bytes is), a hand-over copy keeps the reference as its storage.
bool DecodeRef(const std::vector<uint8_t>& bytes, ObjRef* r, std::vector<uint8_t>* owner = nullptr) {
    // A coarse limit before parsing. The last 4096 bytes leave room for the copy's stat fields and
    // name; the tighter limit for plain references has to wait until the flags are read.
    if (bytes.size() > kMaxReferenceBytes + kMaxHandOverBytes + 4096)
        return false;
    // A reference that ends too early makes the decoder throw, which becomes false here. *r may
    // then be partly filled, so callers drop it on failure.
    try {
        NdrDecoder dec(bytes);
        // The version has to match exactly; there is no reading of other layouts.
        if (dec.GetU32() != kRefMagic || dec.GetU32() != kRefVersion)
            return false;
        r->process = dec.GetGuid();
        r->endpoint = dec.GetWideString();
        dec.Align(4);
        r->oid = dec.GetGuid();
        r->token = dec.GetU64();
        r->flags = dec.GetU32();
        r->iid = dec.GetGuid();
        // Only a hand-over copy makes a reference longer than a plain one may be.
        if (!(r->flags & kRefHandOver) && bytes.size() > kMaxReferenceBytes)
            return false;
        if (r->flags & kRefInSession)
            r->itfResult = dec.GetI32();
        if (r->flags & kRefHandOver) {
            auto c = std::make_shared<HandOverCopy>();
            c->position = dec.GetU64();
            c->stat.type = dec.GetU32();
            c->stat.cbSize.QuadPart = dec.GetU64();
            for (FILETIME* t : {&c->stat.mtime, &c->stat.ctime, &c->stat.atime}) {
                t->dwLowDateTime = dec.GetU32();
                t->dwHighDateTime = dec.GetU32();
            }
            c->stat.grfMode = dec.GetU32();
            c->stat.grfLocksSupported = dec.GetU32();
            c->stat.clsid = dec.GetGuid();
            c->stat.grfStateBits = dec.GetU32();
            c->stat.reserved = dec.GetU32();
            c->hasName = dec.GetU32() != 0;
            if (c->hasName) {
                c->name = dec.GetWideString();
                dec.Align(4);
                if (c->name.size() > kMaxNameChars)
                    return false;
            }
            c->size = dec.GetConformance(1);
            // Noted before Take moves on, so it is the index of the first content byte counted
            // from the start of bytes.
            c->offset = dec.Position();
            const uint8_t* content = dec.Take(c->size);
            // The copy stands for the whole stream: its size is the one Stat gives.
            if (c->size > kMaxHandOverBytes || c->size != c->stat.cbSize.QuadPart)
                return false;
            // Moving the vector hands over its heap buffer, so content that began at byte 300 is
            // still at offset 300 of storage. Without an owner the content is copied out and
            // starts at offset 0. After the move bytes is empty, as it is the same vector, so
            // nothing below may read from dec.
            if (owner) {
                c->storage = std::move(*owner);
            } else {
                c->storage.assign(content, content + c->size);
                c->offset = 0;
            }
            r->handOver = std::move(c);
        }
        // Endpoints are names of our own making; anything else could point elsewhere.
        if (r->endpoint.empty() || r->endpoint.size() > 64)
            return false;
        // Letters, digits and hyphens pass, as in com-1234; a slash, a dot or a space makes the
        // whole reference invalid.
        for (wchar_t c : r->endpoint)
            if (!(std::iswalnum(c) || c == L'-'))
                return false;
        return true;
    } catch (const RpcException&) {
        return false;
    }
}

// ---- interfaces known for marshalling

struct ItfEntry {
    // Called for the interface's description. It stays null for an interface registered with a raw
    // stub alone, and DescriptorOf then looks elsewhere.
    const InterfaceDesc* (*desc)() = nullptr;
    ProxyFactory factory = nullptr;
    // When set, SrvInvoke hands the argument bytes straight to this stub and does not use a
    // descriptor.
    RawStub raw = nullptr;
};

// Filled by the two Register functions and read through FindItf; lock guards entries.
struct ItfTable {
    std::mutex lock;
    std::map<IID, ItfEntry, GuidLess> entries;
};
// Made on first use and not deleted, so interfaces can be registered during static initialization
// in any order and looked up while the process exits.
ItfTable& Itfs() {
    static ItfTable* t = new ItfTable;
    return *t;
}

// Copies the entry out, so callers run its functions after the lock is dropped. A desc or factory
// may therefore use this table itself without a deadlock.
bool FindItf(REFIID iid, ItfEntry* out) {
    std::lock_guard<std::mutex> g(Itfs().lock);
    auto it = Itfs().entries.find(iid);
    if (it == Itfs().entries.end())
        return false;
    *out = it->second;
    return true;
}

// ---- the exporter

struct Exported {
    GUID oid;
    // An owned reference, and the object's key in Exporter::byIdentity.
    IUnknown* identity;
    // The sum of the unclaimed pending references and the counts that sessions hold on the object.
    // One pending token and a session holding two make 3; at 0 the object is unexported.
    uint64_t refs = 0;
    // Interfaces already asked for, with one owned reference apiece, given back in DropExported.
    std::map<IID, IUnknown*, GuidLess> itfs;
    IExternalConnection* connection = nullptr; // told while the object is exported
};

// A reference that was marshalled but not yet claimed, stored under its token. It accounts for one
// of the object's refs. flags decides whether a claim uses it up (MSHLFLAGS_NORMAL) or leaves it
// for further claims.
struct Pending {
    GUID oid;
    DWORD flags;
};

// What one client process holds, by object. These counts are a share of Exported::refs, not an
// addition to it. Where both locks are needed the exporter's lock is taken first, then this one;
// the reverse order could deadlock.
struct Session {
    std::mutex lock;
    std::map<GUID, uint64_t, GuidLess> refs;
    uint32_t offers = 0; // what the client offered at connect (kOfferAnswerRefs)
};

// The session whose call's answer is being encoded on this thread, when its client
// takes references counted into the session: set only around the encoding of the out
// values, never while the object's method runs (its own outgoing calls marshal for
// other peers).
thread_local Session* t_answering = nullptr;
// Sets t_answering for one scope and puts the former value back, so nested answers on a thread
// work. For a client that did not offer kOfferAnswerRefs it sets null, even inside an outer scope,
// and references then go out with a token.
struct Answering {
    Session* previous;
    explicit Answering(Session* s) : previous(t_answering) {
        t_answering = (s && (s->offers & kOfferAnswerRefs)) ? s : nullptr;
    }
    ~Answering() { t_answering = previous; }
};

// State of this process as a server. objects and byIdentity describe the same set and have to
// change together under lock. pending may outlive its object after CoDisconnectObject, so users of
// a token look the object up as well.
struct Exporter {
    std::mutex lock;
    bool started = false;
    std::wstring endpoint;
    // Made once per process run. Unmarshalling compares it to tell a reference that came home from
    // a foreign one, which a process id that can be reused would not settle.
    GUID process{};
    std::map<GUID, Exported*, GuidLess> objects;
    // COM guarantees one IUnknown pointer per object, so exporting any interface of the same
    // object again finds the same oid.
    std::map<IUnknown*, GUID> byIdentity;
    std::map<uint64_t, Pending> pending;
    // Starts at 1, so 0 is not a token; CountIntoSession writes 0 into references that have none.
    uint64_t nextToken = 1;
};
// Not deleted, so calls that are still running while the process exits find the tables in place.
Exporter& X() {
    static Exporter* x = [] {
        auto* e = new Exporter;
        CoCreateGuid(&e->process);
        return e;
    }();
    return *x;
}

// Ends the export of an object that is already out of both tables, so no other thread can find it.
// The caller must not hold the exporter's lock, since these releases may run the object's own
// code. The connection is told before the last references go.
void DropExported(Exported* e) {
    if (e->connection) {
        e->connection->ReleaseConnection(EXTCONN_STRONG, 0, FALSE);
        e->connection->Release();
    }
    for (auto& [iid, itf] : e->itfs)
        itf->Release();
    e->identity->Release();
    delete e;
}

// Takes n references off an object; the last one unexports it. Caller holds no lock.
void ReleaseObjectRefs(const GUID& oid, uint64_t n) {
    Exported* dead = nullptr;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto it = X().objects.find(oid);
        // An object already disconnected is not an error: counts may still come back for it from
        // sessions and tokens.
        if (it == X().objects.end())
            return;
        Exported* e = it->second;
        // Clamped at zero, since the count is unsigned: taking 5 off 3 gives 0 and not a huge
        // number.
        e->refs = n >= e->refs ? 0 : e->refs - n;
        if (e->refs == 0) {
            // Both entries go under the lock that saw the count reach zero, so exactly one thread
            // gets to drop the object. If it is exported again later, it gets a new oid.
            X().objects.erase(it);
            X().byIdentity.erase(e->identity);
            dead = e;
        }
    }
    if (dead)
        DropExported(dead); // outside the lock: the object may call out while it goes
}

// Exports unk (any interface of it) and leaves one pending reference for a reference.
HRESULT ExportObject(IUnknown* unk, DWORD flags, GUID* oid, uint64_t* token) {
    IUnknown* identity = nullptr;
    HRESULT hr = unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    if (FAILED(hr))
        return hr;
    bool extra = false;
    Exported* fresh = nullptr;
    IExternalConnection* connection = nullptr;
    // Asked before the lock is taken because it runs the object's code. An object that does not
    // support it leaves connection null, which is no failure.
    identity->QueryInterface(IID_IExternalConnection, reinterpret_cast<void**>(&connection));
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto it = X().byIdentity.find(identity);
        Exported* e;
        // A known object keeps its entry, and the identity reference just obtained is surplus, to
        // be released after the lock. For a new object the entry takes that reference over.
        if (it != X().byIdentity.end()) {
            e = X().objects[it->second];
            extra = true;
        } else {
            e = new Exported;
            CoCreateGuid(&e->oid);
            e->identity = identity;
            X().objects[e->oid] = e;
            X().byIdentity[identity] = e->oid;
            fresh = e;
        }
        // This count belongs to the pending entry stored just below; a claim moves it into a
        // session and ReleasePending takes it off.
        e->refs++;
        *oid = e->oid;
        *token = X().nextToken++;
        X().pending[*token] = Pending{e->oid, flags};
    }
    if (extra)
        identity->Release();
    if (connection) {
        if (fresh) {
            // Counted under the exporter's lock so a racing drop cannot release first.
            std::lock_guard<std::mutex> g(X().lock);
            // Another thread may have disconnected the object since the lock was dropped. The oid
            // is looked up and compared first, so fresh is not dereferenced once it has been
            // deleted. count comes before operator[], which would insert a null entry for an oid
            // that is gone.
            if (X().objects.count(*oid) && X().objects[*oid] == fresh && !fresh->connection) {
                fresh->connection = connection;
                connection->AddConnection(EXTCONN_STRONG, 0);
                // The entry owns the interface now; null keeps the release below from giving it
                // back too.
                connection = nullptr;
            }
        }
        if (connection)
            connection->Release();
    }
    return S_OK;
}

// The object's interface iid (AddRef'd), cached per object.
HRESULT ExportedInterface(const GUID& oid, REFIID iid, IUnknown** out) {
    // Looks in the cache, asks the object without the lock, then stores the answer. A refusal is
    // not cached, so the object is asked again next time.
    IUnknown* identity;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto it = X().objects.find(oid);
        if (it == X().objects.end())
            return CO_E_OBJNOTCONNECTED;
        auto f = it->second->itfs.find(iid);
        if (f != it->second->itfs.end()) {
            f->second->AddRef();
            *out = f->second;
            return S_OK;
        }
        identity = it->second->identity;
        // Keeps the object alive while the lock is off, as another thread could take its last
        // exported reference meanwhile.
        identity->AddRef();
    }
    IUnknown* itf = nullptr;
    HRESULT hr = identity->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    identity->Release();
    if (FAILED(hr))
        return hr;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto it = X().objects.find(oid);
        // During the query the object may have been unexported, or another thread may have cached
        // the same interface. Nothing is stored then, and the caller still gets the reference
        // obtained here.
        if (it != X().objects.end() && !it->second->itfs.count(iid)) {
            // A second reference for the cache; the first one goes to the caller.
            itf->AddRef();
            it->second->itfs[iid] = itf;
        }
    }
    *out = itf;
    return S_OK;
}

// A pending reference of this process taken back (a reference that came home).
HRESULT TakeLocal(const ObjRef& r, REFIID iid, void** ppv) {
    // Hands the object itself to the caller, with no proxy. A normal reference is used up even
    // when the object refuses the interface.
    IUnknown* identity = nullptr;
    bool normal = false;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto p = X().pending.find(r.token);
        // Token and oid must belong together; a token paired with another object's oid is refused.
        if (p == X().pending.end() || std::memcmp(&p->second.oid, &r.oid, sizeof(GUID)) != 0)
            return CO_E_OBJNOTCONNECTED;
        auto it = X().objects.find(r.oid);
        if (it == X().objects.end())
            return CO_E_OBJNOTCONNECTED;
        // The exporter's own record decides, not the flags carried in the reference. A
        // table-marshalled reference stays pending and can be taken again.
        normal = p->second.flags == MSHLFLAGS_NORMAL;
        if (normal)
            X().pending.erase(p);
        identity = it->second->identity;
        identity->AddRef();
    }
    HRESULT hr = identity->QueryInterface(iid, ppv);
    identity->Release();
    // Given back after the query, because this may be the last count and would unexport the
    // object.
    if (normal)
        ReleaseObjectRefs(r.oid, 1);
    return hr;
}

// Gives up a reference that was not claimed. The entry goes whatever its flags are, so this is
// also how a table-marshalled reference ends. If the object is already gone, the release below
// does nothing.
HRESULT ReleasePending(const GUID& oid, uint64_t token) {
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto p = X().pending.find(token);
        if (p == X().pending.end() || std::memcmp(&p->second.oid, &oid, sizeof(GUID)) != 0)
            return CO_E_OBJNOTCONNECTED;
        X().pending.erase(p);
    }
    ReleaseObjectRefs(oid, 1);
    return S_OK;
}

// ---- server routines

void CheckAccess(ServerCall& call) {
    // The raised HRESULT ends the call and is negative, so DisconnectCode on the client passes it
    // through unchanged.
    if (!CallerMayAccess(call.Identity().uid))
        RpcRaiseException(E_ACCESSDENIED);
}

// Registered with the context handle in SrvConnect. It returns the counts the client still holds,
// so a client that goes away without releasing does not keep objects exported.
void RundownSession(void* context) {
    auto* s = static_cast<Session*>(context);
    std::map<GUID, uint64_t, GuidLess> refs;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The counts are taken out first so that objects are released without the session's lock;
        // their code may run for long or make calls.
        refs.swap(s->refs);
    }
    for (auto& [oid, n] : refs)
        ReleaseObjectRefs(oid, n);
    delete s;
}

// Must be the first read from the arguments, as SessionCall puts the handle and a filler word in
// front of them.
Session* SessionOf(ServerCall& call, NdrDecoder& in) {
    auto* s = static_cast<Session*>(call.LookupContext(in.GetContextHandle()));
    if (!s)
        RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH);
    // Skips the filler that pads the 20-byte context handle to 24 bytes, a multiple of 8.
    in.GetU32();
    return s;
}

// Limits a client to objects it holds references to. The answer can be out of date at once if
// another call of the same client releases the object; ExportedInterface then reports it as not
// connected.
bool SessionHolds(Session* s, const GUID& oid) {
    std::lock_guard<std::mutex> g(s->lock);
    auto it = s->refs.find(oid);
    return it != s->refs.end() && it->second > 0;
}

void SrvConnect(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    uint32_t offers = in.Remaining() >= 4 ? in.GetU32() : 0; // older clients send nothing
    // Owned by the context handle from here on; RundownSession deletes it.
    auto* s = new Session;
    s->offers = offers;
    out.PutContextHandle(call.UpdateContext(NDR_CONTEXT_WIRE{}, s, RundownSession));
}

// Moves a pending reference into the caller's session and answers with two results. The first says
// whether the claim counted, the second whether the object has iid. They are separate because a
// client whose interface is refused still holds the claimed reference and has to release it.
void SrvClaim(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    Session* s = SessionOf(call, in);
    GUID oid = in.GetGuid();
    uint64_t token = in.GetU64();
    IID iid = in.GetGuid(); // asked of the object once claimed, saving the caller a round trip
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto p = X().pending.find(token);
        auto it = X().objects.find(oid);
        if (p == X().pending.end() || it == X().objects.end() ||
            std::memcmp(&p->second.oid, &oid, sizeof(GUID)) != 0) {
            hr = CO_E_OBJNOTCONNECTED;
        } else {
            // With refs at 1, claiming a normal reference leaves 1, now counted in the session.
            // Claiming a table reference makes 2: one for the session and one for the entry that
            // stays pending.
            if (p->second.flags == MSHLFLAGS_NORMAL)
                X().pending.erase(p); // its reference moves into the session
            else
                it->second->refs++;
            // Taken inside the exporter's lock, the same order as in CountIntoSession.
            std::lock_guard<std::mutex> sg(s->lock);
            s->refs[oid]++;
        }
    }
    out.PutI32(hr);
    HRESULT answer = hr;
    if (SUCCEEDED(hr)) {
        IUnknown* itf = nullptr;
        // IID_NULL means no interface is wanted, so the object is not asked. Otherwise the query
        // also fills the cache for the calls that follow, and the reference obtained here can go
        // at once.
        answer = IsEqualIID(iid, IID_NULL) ? E_NOINTERFACE : ExportedInterface(oid, iid, &itf);
        if (itf)
            itf->Release();
    }
    out.PutI32(answer);
}

void SrvRelease(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    Session* s = SessionOf(call, in);
    GUID oid = in.GetGuid();
    uint64_t n = in.GetU64();
    uint64_t taken = 0;
    {
        std::lock_guard<std::mutex> g(s->lock);
        auto it = s->refs.find(oid);
        if (it != s->refs.end()) {
            // Limited to this session's own share: holding 2 and releasing 5 takes 2, so the
            // counts of other clients stay as they are.
            taken = n < it->second ? n : it->second;
            it->second -= taken;
            if (!it->second)
                s->refs.erase(it);
        }
    }
    // After the session's lock is dropped, since the last reference runs the object's release
    // code.
    if (taken)
        ReleaseObjectRefs(oid, taken);
    out.PutI32(S_OK);
}

void SrvQueryInterface(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    Session* s = SessionOf(call, in);
    GUID oid = in.GetGuid();
    IID iid = in.GetGuid();
    if (!SessionHolds(s, oid)) {
        out.PutI32(CO_E_OBJNOTCONNECTED);
        return;
    }
    IUnknown* itf = nullptr;
    HRESULT hr = IsEqualIID(iid, IID_NULL) ? E_NOINTERFACE : ExportedInterface(oid, iid, &itf);
    if (itf)
        itf->Release();
    out.PutI32(hr);
}

// Runs one method call for a client. The bytes go to a raw stub when the interface has one;
// otherwise an ArgFrame built from the method's description decodes them, holds the values during
// the call and encodes the results.
void SrvInvoke(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    Session* s = SessionOf(call, in);
    GUID oid = in.GetGuid();
    IID iid = in.GetGuid();
    // The interface that declares the method, which may be a base of iid. index counts within this
    // interface and not from the start of the whole vtable.
    IID declIid = in.GetGuid();
    uint32_t index = in.GetU32();
    if (!SessionHolds(s, oid)) {
        out.PutI32(CO_E_OBJNOTCONNECTED);
        return;
    }
    IUnknown* itf = nullptr;
    HRESULT hr = ExportedInterface(oid, iid, &itf);
    if (FAILED(hr)) {
        out.PutI32(hr);
        return;
    }
    // Releases the interface on the early returns and also when decoding or RpcRaiseException
    // throws.
    struct Holder {
        IUnknown* p;
        ~Holder() { p->Release(); }
    } hold{itf};
    ItfEntry entry;
    if (FindItf(iid, &entry) && entry.raw) {
        std::vector<uint8_t> results;
        // Clears what an earlier call left on this thread, so a failure here cannot be reported
        // with an unrelated error object.
        SetErrorInfo(0, nullptr);
        size_t size = in.Remaining();
        const uint8_t* args = in.Take(size);
        hr = entry.raw(itf, index, args, size, &results);
        out.PutI32(hr);
        // Sent after a failure too, because InvokeRaw reads the results before it looks for error
        // information.
        out.PutByteArray(results.data(), uint32_t(results.size()));
        if (FAILED(hr))
            EncodeErrorInfo(out);
        return;
    }
    const InterfaceDesc* desc = DescriptorOf(iid);
    const InterfaceDesc* decl = DescriptorOf(declIid);
    // The method must come from iid's own chain of interfaces, and index must lie within the
    // declaring one. Both arrive from the client and are used to index the methods table below.
    if (!desc || !decl || !DeclaresFor(*desc, *decl) || index >= decl->methodCount || !decl->invoke)
        RpcRaiseException(RPC_S_PROCNUM_OUT_OF_RANGE);
    ArgFrame frame(decl->methods[index]);
    frame.DecodeIn(in);
    SetErrorInfo(0, nullptr);
    hr = decl->invoke(itf, index, frame.Argv());
    out.PutI32(hr);
    // Out values are sent after success alone. After a failure the error information takes their
    // place, and the client clears its out arguments itself.
    if (SUCCEEDED(hr)) {
        Answering answering(s);
        frame.EncodeOut(out);
    } else
        EncodeErrorInfo(out);
}

// Writes the result code, then the reference as a byte array if there is one. Readers therefore
// check the code before asking for the array.
void PutFreshReference(NdrEncoder& out, IUnknown* unk, REFIID iid) {
    std::vector<uint8_t> ref;
    HRESULT hr = MarshalObjectReference(unk, iid, &ref);
    out.PutI32(hr);
    if (SUCCEEDED(hr))
        out.PutByteArray(ref.data(), uint32_t(ref.size()));
}

void SrvGetClassObject(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CLSID clsid = in.GetGuid();
    IID iid = in.GetGuid();
    // Checked per class and caller, unlike the other routines that use CheckAccess, because this
    // call can come before the client has any session.
    if (!CallerMayLaunch(clsid, call.Identity().uid))
        RpcRaiseException(E_ACCESSDENIED);
    IUnknown* factory = nullptr;
    HRESULT hr = GetRegisteredClassObject(clsid, &factory);
    if (FAILED(hr)) {
        out.PutI32(hr);
        return;
    }
    IUnknown* itf = nullptr;
    hr = factory->QueryInterface(iid, reinterpret_cast<void**>(&itf));
    factory->Release();
    if (FAILED(hr)) {
        out.PutI32(hr);
        return;
    }
    // The export holds its own references to the object, so itf can be released right after.
    PutFreshReference(out, itf, iid);
    itf->Release();
}

// Works without a session: the oid and token alone name the reference, as its holder may have
// received it in marshalled form and not connected.
void SrvReleaseMarshalData(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    GUID oid = in.GetGuid();
    uint64_t token = in.GetU64();
    out.PutI32(ReleasePending(oid, token));
}

// Makes a new single-use reference for a client that passes its proxy on to a third process.
void SrvMarshalRef(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    Session* s = SessionOf(call, in);
    GUID oid = in.GetGuid();
    if (!SessionHolds(s, oid)) {
        out.PutI32(CO_E_OBJNOTCONNECTED);
        return;
    }
    uint64_t token;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto it = X().objects.find(oid);
        if (it == X().objects.end()) {
            out.PutI32(CO_E_OBJNOTCONNECTED);
            return;
        }
        // The new token carries its own count, so the receiver can still claim the object after
        // the client that passed it on has released everything.
        it->second->refs++;
        token = X().nextToken++;
        X().pending[token] = Pending{oid, MSHLFLAGS_NORMAL};
    }
    out.PutI32(S_OK);
    out.PutU64(token);
}

// In-process marshal data (tag 1) of this process, sent by another: unmarshalled here
// and exported.
void SrvUnmarshalInproc(ServerCall& call, NdrDecoder& in, NdrEncoder& out) {
    CheckAccess(call);
    IID iid = in.GetGuid();
    uint64_t pid = in.GetU64();
    uint64_t cookie = in.GetU64();
    // The cookie has meaning in the process that issued it, so data naming another process is
    // refused before it is used.
    if (pid != uint64_t(getpid())) {
        out.PutI32(CO_E_OBJNOTCONNECTED);
        return;
    }
    IStream* stm = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stm))) {
        out.PutI32(E_OUTOFMEMORY);
        return;
    }
    // Rebuilds the marshal data in the order CoUnmarshalInterface reads it: magic, tag, interface
    // id, process id, cookie. The stream is then rewound, since writing left the position at the
    // end.
    const char magic[4] = {'S', 'C', 'O', 'M'};
    DWORD tag = MARSHAL_TAG_INPROC;
    stm->Write(magic, 4, nullptr);
    stm->Write(&tag, sizeof tag, nullptr);
    stm->Write(&iid, sizeof iid, nullptr);
    stm->Write(&pid, sizeof pid, nullptr);
    stm->Write(&cookie, sizeof cookie, nullptr);
    LARGE_INTEGER zero{};
    stm->Seek(zero, STREAM_SEEK_SET, nullptr);
    IUnknown* unk = nullptr;
    HRESULT hr = CoUnmarshalInterface(stm, iid, reinterpret_cast<void**>(&unk));
    stm->Release();
    if (FAILED(hr)) {
        out.PutI32(hr);
        return;
    }
    PutFreshReference(out, unk, iid);
    unk->Release();
}

// Indexed by Op, so the order here must match the enumeration.
const RpcRoutine kRoutines[OpCount] = {SrvConnect,
                                       SrvClaim,
                                       SrvRelease,
                                       SrvQueryInterface,
                                       SrvInvoke,
                                       SrvGetClassObject,
                                       SrvReleaseMarshalData,
                                       SrvMarshalRef,
                                       SrvUnmarshalInproc};
// Shared by both sides: EnsureExporter registers it for serving, and the client calls name it to
// reach the same interface.
const RPC_INTERFACE_SPEC kSpec = {{kExporterInterface, {0, 0}}, OpCount, kRoutines, 0, nullptr};

// ---- client side

// One remote exporter (process) and this process's session with it.
struct Remote {
    GUID process;
    std::wstring endpoint;
    // Guards opening binding and session. Once both exist, calls copy them out and run without it.
    std::mutex lock;
    RPC_BINDING_HANDLE binding = nullptr;
    NDR_CCONTEXT session = nullptr;
    // Read without the lock in SessionCall and ProxyManager::Release, hence atomic.
    std::atomic<bool> dead{false};
    // Written before dead is set, so a thread that sees dead also finds the status that caused it.
    RPC_STATUS deadStatus = RPC_S_CALL_FAILED;
    ~Remote() {
        if (session)
            RpcSsDestroyClientContext(&session);
        if (binding)
            RpcBindingFree(&binding);
    }
};

// Keyed by the exporter's process GUID. Entries stay until MarkDead removes them, so a session is
// reused even after the last proxy to that process has gone.
struct RemoteTable {
    std::mutex lock;
    std::map<GUID, std::shared_ptr<Remote>, GuidLess> remotes;
};
RemoteTable& Remotes() {
    static RemoteTable* t = new RemoteTable;
    return *t;
}

// Failures that count as the end of the remote. The Win32 code ERROR_ACCESS_DENIED is among them,
// but the HRESULT E_ACCESSDENIED raised by a server routine is a different number and leaves the
// session usable.
bool IsTransportFailure(RPC_STATUS s) {
    return s == RPC_S_SERVER_UNAVAILABLE || s == RPC_S_CALL_FAILED || s == RPC_S_CALL_FAILED_DNE ||
           s == RPC_S_COMM_FAILURE || s == ERROR_ACCESS_DENIED;
}

// Binds to a local endpoint by name. The composed text is freed whether or not the binding
// succeeds; on success the caller owns the binding.
RPC_STATUS MakeBinding(const std::wstring& endpoint, RPC_BINDING_HANDLE* binding) {
    RPC_WSTR text = nullptr;
    RPC_STATUS s = RpcStringBindingComposeW(nullptr, const_cast<RPC_WSTR>(L"ncalrpc"), nullptr,
                                            const_cast<RPC_WSTR>(endpoint.c_str()), nullptr, &text);
    if (s)
        return s;
    s = RpcBindingFromStringBindingW(text, binding);
    RpcStringFreeW(&text);
    return s;
}

// A call that needs no session (activation, in-process data, released references).
// The binding of an endpoint is kept for the process's life, so its connections are
// reused from call to call (a lookup activates its host anew each time); a dead
// endpoint's binding holds no connection. Bindings are never freed while another
// thread may use them, so past a bound the call binds once as before.
RPC_STATUS CallOnce(const std::wstring& endpoint, unsigned op, const std::vector<uint8_t>& in,
                    std::vector<uint8_t>* out) {
    constexpr size_t kKeptBindings = 256;
    struct Bindings {
        std::mutex lock;
        std::map<std::wstring, RPC_BINDING_HANDLE> byEndpoint;
    };
    static Bindings* bindings = new Bindings;
    RPC_BINDING_HANDLE b = nullptr;
    bool kept = false;
    {
        std::lock_guard<std::mutex> g(bindings->lock);
        auto it = bindings->byEndpoint.find(endpoint);
        if (it != bindings->byEndpoint.end()) {
            b = it->second;
            kept = true;
        } else {
            // Made under the lock, so two threads calling a new endpoint do not both add a binding
            // for it.
            if (RPC_STATUS s = MakeBinding(endpoint, &b))
                return s;
            // With 256 endpoints kept, a call to one more uses its own binding and frees it after
            // the call.
            if (bindings->byEndpoint.size() < kKeptBindings) {
                bindings->byEndpoint[endpoint] = b;
                kept = true;
            }
        }
    }
    // The lock is off by now, so a slow server does not hold up calls to other endpoints.
    RPC_STATUS s = ClientCall(b, &kSpec, op, in, out);
    if (!kept)
        RpcBindingFree(&b);
    return s;
}

// Finds or creates the entry; operator[] inserts an empty pointer that is filled here. An existing
// entry keeps its first endpoint. After MarkDead has removed an entry, the next reference from
// that process gets a fresh one with its own session.
std::shared_ptr<Remote> RemoteFor(const GUID& process, const std::wstring& endpoint) {
    std::lock_guard<std::mutex> g(Remotes().lock);
    auto& r = Remotes().remotes[process];
    if (!r) {
        r = std::make_shared<Remote>();
        r->process = process;
        r->endpoint = endpoint;
    }
    return r;
}

// A process whose exporter is gone: its proxies keep the entry until they go.
void MarkDead(Remote& r, RPC_STATUS status) {
    r.deadStatus = status;
    r.dead = true;
    std::lock_guard<std::mutex> g(Remotes().lock);
    auto it = Remotes().remotes.find(r.process);
    // The entry may already be a newer Remote for the same process, which must stay.
    if (it != Remotes().remotes.end() && it->second.get() == &r)
        Remotes().remotes.erase(it);
}

// A call within the session (opened on first use). Marks the remote dead when its
// transport fails: its objects are gone for good.
RPC_STATUS SessionCall(Remote& r, unsigned op, NdrEncoder& args, std::vector<uint8_t>* out) {
    // Fails at once with the first cause, so each proxy of a dead process does not try the
    // transport again.
    if (r.dead)
        return r.deadStatus;
    NDR_CCONTEXT session;
    RPC_BINDING_HANDLE binding;
    {
        // Held through the connect call, so threads making their first calls together share one
        // session. It is dropped before the call itself, which lets calls to one process run side
        // by side.
        std::lock_guard<std::mutex> g(r.lock);
        if (!r.binding) {
            if (RPC_STATUS s = MakeBinding(r.endpoint, &r.binding))
                return s;
        }
        if (!r.session) {
            std::vector<uint8_t> answer;
            NdrEncoder offer;
            // Tells the server that this client accepts references already counted into its
            // session, which saves a claim for each object returned.
            offer.PutU32(kOfferAnswerRefs);
            RPC_STATUS s = ClientCall(r.binding, &kSpec, OpConnect, offer.Bytes(), &answer);
            if (s) {
                if (IsTransportFailure(s))
                    MarkDead(r, s); // callers hold the remote, so erasing the entry frees nothing
                return s;
            }
            try {
                NdrDecoder dec(answer);
                dec.GetClientContext(&r.session, r.binding);
            } catch (const RpcException& e) {
                // An answer that cannot be decoded fails this call but does not mark the remote
                // dead, so the next call tries to connect again.
                return e.Status();
            }
            if (!r.session)
                return RPC_X_SS_CONTEXT_MISMATCH;
        }
        session = r.session;
        binding = r.binding;
    }
    // The arguments follow at an offset of 24, so their alignment holds as encoded.
    NdrEncoder enc;
    enc.PutClientContext(session);
    enc.PutU32(0);
    enc.PutBytes(args.Bytes().data(), args.Bytes().size());
    RPC_STATUS s = ClientCall(binding, &kSpec, op, enc.Bytes(), out);
    if (s && IsTransportFailure(s))
        MarkDead(r, s);
    return s;
}

} // namespace

// Turns a call's status into the HRESULT a COM caller expects. The unavailable case is tested
// first because IsTransportFailure covers it too. Negative values pass unchanged, and the rest are
// wrapped: 1745 (0x6D1) becomes 0x800706D1.
HRESULT DisconnectCode(RPC_STATUS status) {
    if (status == RPC_S_SERVER_UNAVAILABLE)
        return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    if (IsTransportFailure(status))
        return RPC_E_DISCONNECTED;
    if (status < 0)
        return HRESULT(status); // an HRESULT the server raised (E_ACCESSDENIED, ...)
    return HRESULT_FROM_WIN32(status);
}

RawStub RawStubFor(REFIID iid) {
    ItfEntry e;
    return FindItf(iid, &e) ? e.raw : nullptr;
}

// A registered description comes before the general lookup. The result is null when neither knows
// the interface.
const InterfaceDesc* DescriptorOf(REFIID iid) {
    ItfEntry e;
    if (FindItf(iid, &e) && e.desc)
        return e.desc();
    return FindInterfaceDesc(iid);
}

// Walks from itf through its bases, itf itself included. Descriptions are compared by address
// first and then by IID, since one interface may be described by more than one object. The bound
// of 64 ends a chain that loops.
bool DeclaresFor(const InterfaceDesc& itf, const InterfaceDesc& declaring) {
    const InterfaceDesc* d = &itf;
    for (int guard = 0; d && guard < 64; ++guard) {
        if (d == &declaring || IsEqualIID(*d->iid, *declaring.iid))
            return true;
        d = d->base ? d->base() : nullptr;
    }
    return false;
}

// Moves the thread's error object into the answer: GetErrorInfo takes it off the thread. A leading
// 0 means none, and a leading 1 is followed by the fields in the order DecodeErrorInfo reads.
void EncodeErrorInfo(NdrEncoder& out) {
    IErrorInfo* ei = nullptr;
    if (GetErrorInfo(0, &ei) != S_OK || !ei) {
        out.PutU32(0);
        return;
    }
    out.PutU32(1);
    GUID guid{};
    // Null at the start, so a getter that fails leaves a string that can still be encoded and
    // freed.
    BSTR source = nullptr, description = nullptr, helpFile = nullptr;
    DWORD context = 0;
    ei->GetGUID(&guid);
    ei->GetSource(&source);
    ei->GetDescription(&description);
    ei->GetHelpFile(&helpFile);
    ei->GetHelpContext(&context);
    ei->Release();
    out.PutGuid(guid);
    PutBstr(out, source);
    PutBstr(out, description);
    PutBstr(out, helpFile);
    out.PutU32(context);
    SysFreeString(source);
    SysFreeString(description);
    SysFreeString(helpFile);
}

// Puts the server's error object on the calling thread, where the client finds it with
// GetErrorInfo as after a local call. An answer that ends before the marker counts as having none.
void DecodeErrorInfo(NdrDecoder& in) {
    if (in.Remaining() < 4 || !in.GetU32())
        return;
    GUID guid = in.GetGuid();
    BSTR source = GetBstr(in);
    BSTR description = nullptr;
    BSTR helpFile = nullptr;
    // The strings are plain pointers with no owner, so if a later one fails to decode, those
    // already read are freed before the exception goes on.
    try {
        description = GetBstr(in);
        helpFile = GetBstr(in);
    } catch (...) {
        SysFreeString(source);
        SysFreeString(description);
        throw;
    }
    DWORD context = in.GetU32();
    ICreateErrorInfo* cei = nullptr;
    // If the error object cannot be created the details are dropped; the caller still gets the
    // method's HRESULT.
    if (SUCCEEDED(CreateErrorInfo(&cei))) {
        cei->SetGUID(guid);
        cei->SetSource(source);
        cei->SetDescription(description);
        cei->SetHelpFile(helpFile);
        cei->SetHelpContext(context);
        IErrorInfo* ei = nullptr;
        if (SUCCEEDED(cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei)))) {
            SetErrorInfo(0, ei);
            ei->Release();
        }
        cei->Release();
    }
    SysFreeString(source);
    SysFreeString(description);
    SysFreeString(helpFile);
}

// Needs no session for the lookup itself. The returned reference is then unmarshalled like any
// other, which opens the session when it is claimed.
HRESULT RemoteGetClassObject(const std::wstring& endpoint, REFCLSID clsid, REFIID riid, void** ppv) {
    NdrEncoder enc;
    enc.PutGuid(clsid);
    enc.PutGuid(riid);
    std::vector<uint8_t> answer;
    RPC_STATUS s = CallOnce(endpoint, OpGetClassObject, enc.Bytes(), &answer);
    if (s)
        return DisconnectCode(s);
    try {
        NdrDecoder dec(answer);
        HRESULT hr = dec.GetI32();
        if (FAILED(hr))
            return hr;
        std::vector<uint8_t> ref = dec.GetByteArray();
        return UnmarshalObjectReference(ref, riid, ppv);
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
}

} // namespace detail

using namespace detail;

// ---- proxy managers

class ProxyManager {
public:
    // Starts with no references; Find sets the first one while it still holds the table's lock.
    ProxyManager(std::shared_ptr<Remote> remote, const GUID& oid) : remote_(std::move(remote)), oid_(oid) {}

    // For callers that already hold a reference. A manager found through the table is counted by
    // Find under the table's lock instead.
    ULONG AddRef() { return ++refs_; }
    ULONG Release();
    HRESULT QueryInterface(REFIID riid, void** ppv);
    HRESULT Invoke(REFIID iid, const InterfaceDesc& declaring, unsigned index, void** argv);
    HRESULT InvokeRaw(REFIID iid, unsigned slot, const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
    // Takes over the pending reference `token` into this process's session and returns
    // the object's interface riid.
    HRESULT Claim(uint64_t token, REFIID riid, void** ppv);
    // Takes a reference that came counted into the session (kRefInSession), with its
    // hand-over copy when it has one, and returns the object's interface riid.
    HRESULT Adopt(const ObjRef& r, REFIID riid, void** ppv);
    // Returns a share of the state, so it stays valid for the caller even if the manager goes.
    std::shared_ptr<HandOverState> HandOver() {
        std::lock_guard<std::mutex> g(lock_);
        return handOver_;
    }
    HRESULT MarshalRef(ObjRef* ref);
    Remote& RemoteOf() { return *remote_; }
    const GUID& Oid() const { return oid_; }

    static ProxyManager* Find(const GUID& process, const GUID& oid, bool create,
                              const std::wstring& endpoint);

private:
    // Private because the manager deletes itself in Release.
    ~ProxyManager() = default;
    HRESULT LocalInterface(REFIID riid, void** ppv);

    std::shared_ptr<Remote> remote_;
    GUID oid_;
    // Counts the references on all proxies of this object together; the proxies have no counts of
    // their own.
    std::atomic<ULONG> refs_{0};
    std::mutex lock_;
    // References the server has counted for this manager in the session. They are collected here
    // and given back in one call at the end.
    uint64_t remoteRefs_ = 0;
    // One proxy per interface, kept until the manager goes, so asking for an interface twice gives
    // the same pointer.
    std::map<IID, InterfaceProxy, GuidLess> proxies_;
    // Null for an object that came without a copy. It stays set after the hand-over ends; its live
    // flag tells the difference.
    std::shared_ptr<HandOverState> handOver_;
};

namespace {
bool IsStreamIid(REFIID riid) {
    return IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream);
}
} // namespace

namespace {
// Finds the one manager of a remote object by process and oid, so a reference received twice leads
// to the same proxies. The pointers are not owned: Release removes the entry.
struct ManagerTable {
    std::mutex lock;
    std::map<std::pair<GUID, GUID>, ProxyManager*,
             bool (*)(const std::pair<GUID, GUID>&, const std::pair<GUID, GUID>&)>
        managers{[](const std::pair<GUID, GUID>& a, const std::pair<GUID, GUID>& b) {
            int c = std::memcmp(&a.first, &b.first, sizeof(GUID));
            return c ? c < 0 : std::memcmp(&a.second, &b.second, sizeof(GUID)) < 0;
        }};
};
ManagerTable& Managers() {
    static ManagerTable* t = new ManagerTable;
    return *t;
}
} // namespace

ProxyManager* ProxyManager::Find(const GUID& process, const GUID& oid, bool create,
                                 const std::wstring& endpoint) {
    std::lock_guard<std::mutex> g(Managers().lock);
    auto key = std::make_pair(process, oid);
    auto it = Managers().managers.find(key);
    if (it != Managers().managers.end()) {
        // Counted under the table's lock, where Release also decrements, so a manager that reached
        // zero cannot be found and revived.
        it->second->refs_++;
        return it->second;
    }
    if (!create)
        return nullptr;
    auto* m = new ProxyManager(RemoteFor(process, endpoint), oid);
    // The first reference belongs to the caller, just as when an existing manager is returned.
    m->refs_ = 1;
    Managers().managers[key] = m;
    return m;
}

ULONG ProxyManager::Release() {
    {
        std::lock_guard<std::mutex> g(Managers().lock);
        // Decremented and erased under one lock. Otherwise Find could hand out the manager between
        // its count reaching zero and its removal.
        ULONG r = --refs_;
        if (r)
            return r;
        Managers().managers.erase(std::make_pair(remote_->process, oid_));
    }
    // No other thread can reach the manager now, so its members are read without lock_. If it
    // claimed the object three times, one call gives 3 back. A new manager for the same object may
    // exist already; its count is separate and unaffected. A failed call is ignored, as nothing is
    // left to undo.
    if (remoteRefs_ && !remote_->dead) {
        NdrEncoder enc;
        enc.PutGuid(oid_);
        enc.PutU64(remoteRefs_);
        std::vector<uint8_t> out;
        SessionCall(*remote_, OpRelease, enc, &out);
    }
    for (auto& [iid, p] : proxies_)
        if (p.destroy) // aliases have none
            p.destroy(p.itf);
    delete this;
    return 0;
}

HRESULT ProxyManager::Claim(uint64_t token, REFIID riid, void** ppv) {
    NdrEncoder enc;
    enc.PutGuid(oid_);
    enc.PutU64(token);
    enc.PutGuid(riid);
    std::vector<uint8_t> out;
    RPC_STATUS s = SessionCall(*remote_, OpClaim, enc, &out);
    if (s)
        return DisconnectCode(s);
    HRESULT answer;
    try {
        NdrDecoder dec(out);
        HRESULT hr = dec.GetI32();
        if (FAILED(hr))
            return hr;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Counted as soon as the claim succeeded, before the interface answer is looked at. If
            // the object lacks riid, Release still returns this reference.
            remoteRefs_++;
        }
        answer = dec.GetI32();
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
    if (FAILED(answer))
        return answer;
    // The claim's answer already confirmed the interface, so no further call is needed.
    return LocalInterface(riid, ppv);
}

HRESULT ProxyManager::Adopt(const ObjRef& r, REFIID riid, void** ppv) {
    bool handOver = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A copy only starts a proxy: one that already called the object reads on through calls.
        if (r.handOver && !handOver_ && remoteRefs_ == 0 && proxies_.empty()) {
            // The content is moved out of the decoded reference, which keeps an empty copy.
            handOver_ = std::make_shared<HandOverState>();
            handOver_->copy = std::move(*r.handOver);
        }
        // The server counted this reference before it sent the answer, so it is recorded here
        // whatever the interface result says.
        remoteRefs_++;
        handOver = handOver_ != nullptr;
    }
    if (FAILED(r.itfResult))
        return r.itfResult;
    // These cases are settled already: the server answered for the reference's own IID, every
    // object has IUnknown, and an object with a copy is a stream. Another interface has to be
    // asked of the object.
    if (IsEqualIID(riid, r.iid) || IsEqualIID(riid, IID_IUnknown) || (handOver && IsStreamIid(riid)))
        return LocalInterface(riid, ppv);
    return QueryInterface(riid, ppv);
}

// Fills in all of the reference but its iid, which the caller sets. It names the object's own
// exporter, so the receiver connects there directly and does not depend on this process staying
// alive.
HRESULT ProxyManager::MarshalRef(ObjRef* ref) {
    // Passed on, the object is read by others from where this process left it.
    if (HRESULT hr = EndHandOver(this); FAILED(hr))
        return hr;
    NdrEncoder enc;
    enc.PutGuid(oid_);
    std::vector<uint8_t> out;
    RPC_STATUS s = SessionCall(*remote_, OpMarshalRef, enc, &out);
    if (s)
        return DisconnectCode(s);
    try {
        NdrDecoder dec(out);
        HRESULT hr = dec.GetI32();
        if (FAILED(hr))
            return hr;
        ref->token = dec.GetU64();
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
    ref->process = remote_->process;
    ref->endpoint = remote_->endpoint;
    ref->oid = oid_;
    ref->flags = MSHLFLAGS_NORMAL;
    return S_OK;
}

// Returns the proxy for riid, made on first use, with a reference added. It does not ask the
// object, so callers must already know that the interface is supported.
HRESULT ProxyManager::LocalInterface(REFIID riid, void** ppv) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = proxies_.find(riid);
    if (it == proxies_.end() && IsEqualIID(riid, IID_IDispatch)) {
        // IDispatch of a remote object is the proxy of one of its dispatch-based interfaces.
        for (auto& [iid, p] : proxies_) {
            const InterfaceDesc* d = DescriptorOf(iid);
            if (d && (d->flags & ITF_DISPATCH_BASED)) {
                // An alias for the same proxy, with no destroy function, so Release does not
                // destroy the proxy twice. The loop must end here, as it has served its purpose
                // and the map has just changed.
                it = proxies_.emplace(riid, InterfaceProxy{p.itf, nullptr}).first;
                break;
            }
        }
    }
    if (it == proxies_.end()) {
        ItfEntry e;
        if (!FindItf(riid, &e) || !e.factory)
            return E_NOINTERFACE;
        // Runs with lock_ held, so a factory must not call back into manager methods that take it.
        InterfaceProxy p = e.factory(this);
        if (!p.itf)
            return E_OUTOFMEMORY;
        it = proxies_.emplace(riid, p).first;
    }
    ++refs_;
    *ppv = it->second.itf;
    return S_OK;
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Answered without a call and without AddRef, so those who ask use the pointer while they hold
    // their proxy and do not release it.
    if (IsEqualIID(riid, kProxyManagerIid)) {
        *ppv = this;
        return S_OK;
    }
    // One cached proxy serves as the identity, so IUnknown queries on all proxies of an object
    // give the same pointer, as COM requires.
    if (IsEqualIID(riid, IID_IUnknown))
        return LocalInterface(riid, ppv);
    {
        std::lock_guard<std::mutex> g(lock_);
        // The object confirmed this interface before, and COM does not let an object withdraw one,
        // so no call is made.
        if (proxies_.count(riid)) {
            ++refs_;
            *ppv = proxies_[riid].itf;
            return S_OK;
        }
    }
    // A handed-over stream is known to be one.
    if (IsStreamIid(riid) && HandOver())
        return LocalInterface(riid, ppv);
    // Asks the object; IID_NULL is never there, so it only shows that the object lives.
    NdrEncoder enc;
    enc.PutGuid(oid_);
    enc.PutGuid(riid);
    std::vector<uint8_t> out;
    RPC_STATUS s = SessionCall(*remote_, OpQueryInterface, enc, &out);
    if (s)
        return DisconnectCode(s);
    HRESULT hr;
    try {
        NdrDecoder dec(out);
        hr = dec.GetI32();
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
    if (FAILED(hr))
        return hr;
    return LocalInterface(riid, ppv);
}

// Sends a method call described by its declaration. In the paths where the call fails to encode,
// fails to arrive or is refused by the method, the out arguments are cleared, as COM callers may
// look at them after a failure.
HRESULT ProxyManager::Invoke(REFIID iid, const InterfaceDesc& declaring, unsigned index, void** argv) {
    if (index >= declaring.methodCount)
        return E_INVALIDARG;
    try {
        ArgFrame frame(declaring.methods[index]);
        NdrEncoder enc;
        enc.PutGuid(oid_);
        enc.PutGuid(iid);
        enc.PutGuid(*declaring.iid);
        enc.PutU32(index);
        // Handled apart from the outer catch because nothing was sent yet and the out arguments
        // can still be cleared through frame.
        try {
            frame.EncodeIn(enc, argv);
        } catch (const RpcException& e) {
            frame.ClearOut(argv);
            return DisconnectCode(e.Status());
        }
        std::vector<uint8_t> out;
        RPC_STATUS s = SessionCall(*remote_, OpInvoke, enc, &out);
        if (s) {
            frame.ClearOut(argv);
            return DisconnectCode(s);
        }
        NdrDecoder dec(out);
        HRESULT hr = dec.GetI32();
        if (SUCCEEDED(hr)) {
            frame.DecodeOut(dec, argv);
        } else {
            frame.ClearOut(argv);
            // Error information takes the place of the out values, as SrvInvoke writes one or the
            // other.
            DecodeErrorInfo(dec);
        }
        return hr;
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
}

HRESULT ProxyManager::InvokeRaw(REFIID iid, unsigned slot, const std::vector<uint8_t>& in,
                                std::vector<uint8_t>* results) {
    NdrEncoder enc;
    enc.PutGuid(oid_);
    enc.PutGuid(iid);
    // Sent again where SrvInvoke reads the declaring interface. A raw slot belongs to iid itself,
    // and the header has to keep its three GUIDs in either case.
    enc.PutGuid(iid);
    enc.PutU32(slot);
    enc.PutBytes(in.data(), in.size());
    std::vector<uint8_t> out;
    RPC_STATUS s = SessionCall(*remote_, OpInvoke, enc, &out);
    if (s)
        return DisconnectCode(s);
    try {
        NdrDecoder dec(out);
        HRESULT hr = dec.GetI32();
        *results = dec.GetByteArray();
        // The order matches the server: result code, results, then error information after a
        // failure.
        if (FAILED(hr))
            DecodeErrorInfo(dec);
        return hr;
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
}

namespace detail {

std::shared_ptr<HandOverState> HandOverOf(ProxyManager* manager) {
    return manager ? manager->HandOver() : nullptr;
}

// Ends local reading from a stream's copy. The object's own position is moved to where the local
// reader stands, so later calls go on from there. Does nothing when there is no copy or it has
// ended already.
HRESULT EndHandOver(ProxyManager* manager) {
    std::shared_ptr<HandOverState> state = HandOverOf(manager);
    if (!state)
        return S_OK;
    // Held across the remote call, so the position sent is still the current one when the copy is
    // given up.
    std::lock_guard<std::mutex> g(state->lock);
    if (!state->live)
        return S_OK;
    NdrEncoder enc;
    enc.PutI64(int64_t(state->copy.position));
    enc.PutU32(STREAM_SEEK_SET);
    std::vector<uint8_t> out;
    // Slot 5 is IStream::Seek: three IUnknown methods take slots 0 to 2, then come Read and Write.
    // The arguments above are its offset and origin.
    HRESULT hr = manager->InvokeRaw(IID_IStream, 5, enc.Bytes(), &out);
    // The copy stays live after a failure, with its position intact, so the hand-over can be ended
    // later.
    if (FAILED(hr))
        return hr;
    state->live = false;
    // Frees the content; the state object itself stays with the manager.
    state->copy = HandOverCopy();
    return S_OK;
}

} // namespace detail

// A proxy passes its IUnknown calls to the manager, so all proxies of an object share one lifetime
// and one identity.
HRESULT ProxyLink::QueryInterface(REFIID riid, void** ppv) {
    return manager_->QueryInterface(riid, ppv);
}
ULONG ProxyLink::AddRef() {
    return manager_->AddRef();
}
ULONG ProxyLink::Release() {
    return manager_->Release();
}
HRESULT ProxyLink::Call(const InterfaceDesc& declaring, unsigned index, void** argv) {
    // iid_ is the interface this proxy stands for, while declaring may be one of its bases; the
    // server checks that the two are related.
    return manager_->Invoke(iid_, declaring, index, argv);
}
HRESULT ProxyLink::CallRaw(unsigned slot, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    return manager_->InvokeRaw(iid_, slot, in, out);
}

// Registering again replaces desc and factory but leaves a raw stub in place, which SrvInvoke
// would still prefer.
void RegisterInterfaceProxy(const IID& iid, const InterfaceDesc* (*desc)(), ProxyFactory factory) {
    std::lock_guard<std::mutex> g(Itfs().lock);
    ItfEntry& e = Itfs().entries[iid];
    e.desc = desc;
    e.factory = factory;
}

void RegisterRawInterfaceProxy(const IID& iid, ProxyFactory factory, RawStub stub) {
    std::lock_guard<std::mutex> g(Itfs().lock);
    ItfEntry& e = Itfs().entries[iid];
    e.factory = factory;
    e.raw = stub;
}

namespace {

// A reference in the answer to a client that takes them so: its pending reference moves
// into the client's session here, as the client's claim would move it, and the answer
// to its IID (and a hand-over stream's copy) travels with it.
void CountIntoSession(Session* s, IUnknown* unk, ObjRef* r) {
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto p = X().pending.find(r->token);
        if (p == X().pending.end())
            return; // not ours to move: stays a reference to claim
        // The object's total stays as it was: the count held by the token becomes the session's.
        X().pending.erase(p);
        std::lock_guard<std::mutex> sg(s->lock);
        s->refs[r->oid]++;
    }
    // The token no longer exists, so the receiver must adopt the reference and not claim it; the
    // flag below tells it so.
    r->token = 0;
    r->flags |= kRefInSession;
    IUnknown* itf = nullptr;
    r->itfResult = IsEqualIID(r->iid, IID_NULL) ? E_NOINTERFACE : ExportedInterface(r->oid, r->iid, &itf);
    if (itf)
        itf->Release();
    IHandOver* handOver = nullptr;
    if (SUCCEEDED(unk->QueryInterface(kHandOverIid, reinterpret_cast<void**>(&handOver))) && handOver) {
        auto copy = std::make_shared<HandOverCopy>();
        // If copying fails or the content is over the limit, the reference goes out without a copy
        // and the client reads the stream through calls.
        if (SUCCEEDED(handOver->Copy(copy.get())) && copy->size <= kMaxHandOverBytes) {
            r->handOver = std::move(copy);
            r->flags |= kRefHandOver;
        }
        handOver->Release();
    }
}

} // namespace

// Makes a single-use reference to unk. A proxy yields one to the original object; a local object
// is exported here, which starts the exporter if needed.
HRESULT MarshalObjectReference(IUnknown* unk, REFIID iid, std::vector<uint8_t>* reference) {
    if (!unk || !reference)
        return E_INVALIDARG;
    ObjRef r;
    r.iid = iid;
    void* mgr = nullptr;
    if (SUCCEEDED(unk->QueryInterface(kProxyManagerIid, &mgr)) && mgr) {
        // A proxy passed on: the reference names the object's own exporter.
        HRESULT hr = static_cast<ProxyManager*>(mgr)->MarshalRef(&r);
        if (FAILED(hr))
            return hr;
        *reference = EncodeRef(r);
        return S_OK;
    }
    std::wstring endpoint;
    HRESULT hr = remote::EnsureExporter(&endpoint);
    if (FAILED(hr))
        return hr;
    r.process = X().process;
    r.endpoint = endpoint;
    r.flags = MSHLFLAGS_NORMAL;
    hr = ExportObject(unk, r.flags, &r.oid, &r.token);
    if (FAILED(hr))
        return hr;
    // Set while SrvInvoke encodes out values, so references in an answer are counted for that
    // client directly.
    if (Session* s = t_answering)
        CountIntoSession(s, unk, &r);
    *reference = EncodeRef(r);
    return S_OK;
}

static HRESULT MarshalWithFlags(IUnknown* unk, REFIID iid, DWORD flags, std::vector<uint8_t>* reference) {
    if (flags == MSHLFLAGS_NORMAL)
        return MarshalObjectReference(unk, iid, reference);
    void* mgr = nullptr;
    if (SUCCEEDED(unk->QueryInterface(kProxyManagerIid, &mgr)) && mgr)
        return MarshalObjectReference(unk, iid, reference); // table marshalling of a proxy: one use
    std::wstring endpoint;
    HRESULT hr = remote::EnsureExporter(&endpoint);
    if (FAILED(hr))
        return hr;
    ObjRef r;
    r.iid = iid;
    r.process = X().process;
    r.endpoint = endpoint;
    // Because this is not MSHLFLAGS_NORMAL, claims leave the pending entry in place and the
    // reference can be unmarshalled many times. It keeps the object exported until
    // HookReleaseMarshalData gives it up or the object is disconnected.
    r.flags = MSHLFLAGS_TABLESTRONG; // weak table entries are kept strong
    hr = ExportObject(unk, r.flags, &r.oid, &r.token);
    if (FAILED(hr))
        return hr;
    *reference = EncodeRef(r);
    return S_OK;
}

// Taken by value so that DecodeRef can keep the buffer as a hand-over copy's storage without
// copying the content.
HRESULT UnmarshalObjectReference(std::vector<uint8_t> reference, REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    ObjRef r;
    if (!DecodeRef(reference, &r, &reference))
        return E_INVALIDARG;
    // IID_NULL asks for whatever interface the reference was marshalled as.
    const IID& want = IsEqualIID(iid, IID_NULL) ? r.iid : iid;
    // An object of this process is returned directly, so a process holds no proxies to itself.
    if (IsEqualGUID(r.process, X().process))
        return TakeLocal(r, want, ppv);
    ProxyManager* m = ProxyManager::Find(r.process, r.oid, true, r.endpoint);
    HRESULT hr = (r.flags & kRefInSession) ? m->Adopt(r, want, ppv) : m->Claim(r.token, want, ppv);
    // Drops the reference from Find; on success *ppv holds its own. If the interface was refused
    // and nobody else uses the manager, this destroys it and returns what it claimed.
    m->Release();
    return hr;
}

namespace remote {

namespace {

// Exporter sockets left by processes that died without removing theirs.
void RemoveDeadExporters() {
    DIR* d = opendir(platform::MachinePath("run/rpc/lrpc").c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "com-", 4) != 0)
            continue;
        char* end = nullptr;
        long pid = std::strtol(e->d_name + 4, &end, 10);
        // Signal 0 sends nothing and just tests for the process. Only ESRCH proves that it is
        // gone; an error such as EPERM means it exists under another user, and its socket stays.
        // Names with anything but a number after the prefix, such as com-12x, are skipped too.
        if (*end || pid <= 0 || pid == getpid() || kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

} // namespace

// Starts the exporter at the first need. The lock is held throughout, so one thread does the work
// while others wait for the endpoint. started is set last, so after a failure the next call tries
// again.
HRESULT EnsureExporter(std::wstring* endpoint) {
    std::lock_guard<std::mutex> g(X().lock);
    if (!X().started) {
        RemoveDeadExporters();
        // HookUnmarshal builds the same name from a process id found in marshal data, so the two
        // must stay alike.
        std::wstring name = L"com-" + std::to_wstring(getpid());
        RPC_STATUS s =
            RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                   const_cast<RPC_WSTR>(name.c_str()), nullptr);
        if (s)
            return HRESULT_FROM_WIN32(s);
        // Object references name local sockets: the exporter serves no network peer,
        // whatever other endpoints the process opens.
        s = RpcServerRegisterIfEx(const_cast<RPC_INTERFACE_SPEC*>(&kSpec), nullptr, nullptr,
                                  RPC_IF_ALLOW_LOCAL_ONLY, RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr);
        if (s)
            return HRESULT_FROM_WIN32(s);
        // TRUE makes the call return at once instead of waiting for the server to stop. A process
        // that already listens for interfaces of its own is fine, as the exporter is then served
        // along with them.
        s = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE);
        if (s && s != RPC_S_ALREADY_LISTENING)
            return HRESULT_FROM_WIN32(s);
        X().endpoint = name;
        X().started = true;
    }
    if (endpoint)
        *endpoint = X().endpoint;
    return S_OK;
}

size_t ExportedObjectCount() {
    std::lock_guard<std::mutex> g(X().lock);
    return X().objects.size();
}

// Proxies answer this private query themselves and add no reference, so there is nothing to
// release and no call is made.
bool IsProxy(IUnknown* unk) {
    void* mgr = nullptr;
    return unk && SUCCEEDED(unk->QueryInterface(kProxyManagerIid, &mgr)) && mgr;
}

} // namespace remote

// ---- hooks into the in-process runtime

namespace {

// Writes the tag, the interface id, the length and the reference. HookUnmarshal is called with the
// tag and interface id already read and goes on at the length. The reference is built first, so if
// that fails the stream is untouched.
HRESULT HookMarshal(IStream* stm, REFIID riid, IUnknown* unk, DWORD, DWORD mshlflags) {
    std::vector<uint8_t> ref;
    HRESULT hr = MarshalWithFlags(unk, riid, mshlflags, &ref);
    if (FAILED(hr))
        return hr;
    DWORD tag = MARSHAL_TAG_REMOTE;
    uint32_t size = uint32_t(ref.size());
    ULONG done = 0;
    hr = stm->Write(&tag, sizeof tag, &done);
    if (SUCCEEDED(hr))
        hr = stm->Write(&riid, sizeof(IID), &done);
    if (SUCCEEDED(hr))
        hr = stm->Write(&size, sizeof size, &done);
    if (SUCCEEDED(hr))
        hr = stm->Write(ref.data(), size, &done);
    return hr;
}

HRESULT ReadReference(IStream* stm, std::vector<uint8_t>* ref) {
    uint32_t size = 0;
    ULONG done = 0;
    HRESULT hr = stm->Read(&size, sizeof size, &done);
    // A short read can come with a success code, so the byte count is checked as well.
    if (FAILED(hr) || done != sizeof size)
        return STG_E_READFAULT;
    // Checked before the buffer is sized, so a damaged length cannot cause a huge allocation.
    if (size > kMaxReferenceBytes)
        return E_INVALIDARG;
    ref->resize(size);
    hr = stm->Read(ref->data(), size, &done);
    if (FAILED(hr) || done != size)
        return STG_E_READFAULT;
    return S_OK;
}

HRESULT HookUnmarshal(IStream* stm, DWORD tag, REFIID riid, void** ppv) {
    if (tag == MARSHAL_TAG_REMOTE) {
        std::vector<uint8_t> ref;
        HRESULT hr = ReadReference(stm, &ref);
        if (FAILED(hr))
            return hr;
        return UnmarshalObjectReference(std::move(ref), riid, ppv);
    }
    if (tag == MARSHAL_TAG_INPROC) {
        // Another process's own form: that process unmarshals it and exports the object.
        uint64_t data[2];
        ULONG done = 0;
        HRESULT hr = stm->Read(data, sizeof data, &done);
        if (FAILED(hr) || done != sizeof data)
            return STG_E_READFAULT;
        // Zero or a value above 0x7FFFFFFF cannot be a process id here, so no endpoint is tried
        // for it.
        if (data[0] == 0 || data[0] > 0x7FFFFFFF)
            return CO_E_OBJNOTCONNECTED;
        NdrEncoder enc;
        enc.PutGuid(riid);
        enc.PutU64(data[0]);
        enc.PutU64(data[1]);
        std::vector<uint8_t> answer;
        // Process id 1234 gives the endpoint com-1234, the name that process's EnsureExporter
        // listens on. The arguments are in the order SrvUnmarshalInproc reads them.
        RPC_STATUS s = CallOnce(L"com-" + std::to_wstring(data[0]), OpUnmarshalInproc, enc.Bytes(), &answer);
        // Nobody listens at that endpoint, so the object is reported as unreachable and not as an
        // RPC error.
        if (s)
            return s == RPC_S_SERVER_UNAVAILABLE ? CO_E_OBJNOTCONNECTED : DisconnectCode(s);
        try {
            NdrDecoder dec(answer);
            hr = dec.GetI32();
            if (FAILED(hr))
                return hr;
            return UnmarshalObjectReference(dec.GetByteArray(), riid, ppv);
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
    }
    return CO_E_OBJNOTCONNECTED;
}

// Gives up a marshalled reference that nobody will unmarshal. The object is reached through its
// own tables in this process, or by a call to its exporter, which needs no session.
HRESULT HookReleaseMarshalData(IStream* stm, DWORD tag, REFIID) {
    if (tag != MARSHAL_TAG_REMOTE)
        return CO_E_OBJNOTCONNECTED;
    std::vector<uint8_t> bytes;
    HRESULT hr = ReadReference(stm, &bytes);
    if (FAILED(hr))
        return hr;
    ObjRef r;
    if (!DecodeRef(bytes, &r))
        return E_INVALIDARG;
    if (IsEqualGUID(r.process, X().process))
        return ReleasePending(r.oid, r.token);
    NdrEncoder enc;
    enc.PutGuid(r.oid);
    enc.PutU64(r.token);
    std::vector<uint8_t> answer;
    RPC_STATUS s = CallOnce(r.endpoint, OpReleaseMarshalData, enc.Bytes(), &answer);
    if (s)
        return DisconnectCode(s);
    try {
        NdrDecoder dec(answer);
        return dec.GetI32();
    } catch (const RpcException& e) {
        return DisconnectCode(e.Status());
    }
}

const MarshalHooks kHooks = {HookMarshal, HookUnmarshal, HookReleaseMarshalData};

HRESULT NdrMarshal(IUnknown* unk, REFIID iid, std::vector<uint8_t>* ref) {
    return MarshalObjectReference(unk, iid, ref);
}
// The reference is copied here because the caller keeps it; NdrUnmarshalTaking moves it instead,
// which spares copying a stream's content.
HRESULT NdrUnmarshal(const std::vector<uint8_t>& ref, REFIID iid, IUnknown** out) {
    return UnmarshalObjectReference(ref, iid, reinterpret_cast<void**>(out));
}
HRESULT NdrUnmarshalTaking(std::vector<uint8_t>&& ref, REFIID iid, IUnknown** out) {
    return UnmarshalObjectReference(std::move(ref), iid, reinterpret_cast<void**>(out));
}
const InterfaceMarshaller kNdrMarshaller = {NdrMarshal, NdrUnmarshal, NdrUnmarshalTaking};

HRESULT Activator(REFCLSID clsid, REFIID riid, void** ppv) {
    return ActivateLocalServer(clsid, riid, ppv);
}

void ClassTableChanged() {
    PublishClassTable();
}

// Its one global instance connects this code to the runtime during static initialization, before
// main runs. Proxies are registered ahead of the hooks, so the built-in interfaces are known by
// the time marshalling can arrive here.
struct Installer {
    Installer() {
        RegisterBuiltinProxies();
        SetMarshalHooks(&kHooks);
        SetInterfaceMarshaller(&kNdrMarshaller);
        SetLocalServerActivator(Activator);
        SetClassTableObserver(ClassTableChanged);
    }
} g_installer;

} // namespace

} // namespace platform::com

// Unexports the object whatever its count is. Tokens and session counts for it remain, but find no
// object: later calls get CO_E_OBJNOTCONNECTED and later releases do nothing. An object that was
// not exported gives S_OK.
HRESULT CoDisconnectObject(IUnknown* unk, DWORD) {
    using namespace platform::com::detail;
    if (!unk)
        return E_INVALIDARG;
    IUnknown* identity = nullptr;
    HRESULT hr = unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    if (FAILED(hr))
        return hr;
    Exported* dead = nullptr;
    {
        std::lock_guard<std::mutex> g(X().lock);
        auto it = X().byIdentity.find(identity);
        if (it != X().byIdentity.end()) {
            auto o = X().objects.find(it->second);
            if (o != X().objects.end()) {
                dead = o->second;
                X().objects.erase(o);
            }
            X().byIdentity.erase(it);
        }
    }
    identity->Release();
    // Done outside the lock, as this runs the object's code and may free it.
    if (dead)
        DropExported(dead);
    return S_OK;
}
