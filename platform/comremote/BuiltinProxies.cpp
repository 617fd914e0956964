// Proxies and stubs for the interfaces the platform headers declare by hand:
// IUnknown (the identity of a remote object), IClassFactory, ISequentialStream and
// IStream. They marshal by hand over the same call as the generated ones.
#include "platform/base/Memory.h"
#include "platform/comremote/RemoteInternal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

using namespace platform::rpc;

namespace platform::com::detail {
namespace {

// Bounds the buffer SequentialStub allocates for a remote Read, because the requested count
// arrives in the message. The limit is 67108864 bytes, and a request of exactly that size still
// passes.
constexpr ULONG kMaxStreamChunk = 64u * 1024 * 1024;

// Common base of the proxies here. The three IUnknown methods go to the link, so reference
// counting and interface lookup are not done by the individual proxy, and a derived class adds
// only its interface's own methods.
template <class Itf> struct ProxyBase : public Itf {
    ProxyBase(ProxyManager* m, const IID& iid) : link(m, iid) {}
    virtual ~ProxyBase() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return link.QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return link.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return link.Release(); }
    ProxyLink link;
};

// Builds a proxy and pairs it with the function that destroys it. The deleter casts back to P,
// which is valid only for the pointer returned beside it, so the two must stay together.
template <class P> InterfaceProxy Make(ProxyManager* m) {
    auto* p = new P(m);
    return InterfaceProxy{static_cast<IUnknown*>(p), [](IUnknown* itf) { delete static_cast<P*>(itf); }};
}

// Adds no methods, since IUnknown's own three are already answered by ProxyBase. This is why its
// registration can use NoStub.
struct UnknownProxy final : ProxyBase<IUnknown> {
    explicit UnknownProxy(ProxyManager* m) : ProxyBase(m, IID_IUnknown) {}
};

// ---- IClassFactory

struct ClassFactoryProxy final : ProxyBase<IClassFactory> {
    explicit ClassFactoryProxy(ProxyManager* m) : ProxyBase(m, IID_IClassFactory) {}
    // Sends only the wanted interface id and gets an interface reference back. Slots count from
    // the start of the vtable: IUnknown takes 0 to 2, so this is 3 and LockServer is 4.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // The outer object is not part of the request, and ClassFactoryStub passes null for it, so
        // aggregation has to be refused before the call.
        if (outer)
            return CLASS_E_NOAGGREGATION;
        NdrEncoder enc;
        enc.PutGuid(riid);
        std::vector<uint8_t> out;
        HRESULT hr = link.CallRaw(3, enc.Bytes(), &out);
        if (FAILED(hr))
            return hr;
        // The decoder reports malformed data by throwing. A COM method must return an HRESULT
        // instead, so the exception is turned into one here, as in the other proxy methods that
        // decode a reply.
        try {
            NdrDecoder dec(out);
            *ppv = GetInterface(dec, riid);
            // A reply that succeeds but holds no interface becomes E_NOINTERFACE, so the caller
            // does not see success together with a null pointer.
            return *ppv ? S_OK : E_NOINTERFACE;
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
    }
    // The BOOL is reduced to 1 or 0 on the wire, and the stub treats any nonzero value as true.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        NdrEncoder enc;
        enc.PutU32(lock ? 1 : 0);
        std::vector<uint8_t> out;
        return link.CallRaw(4, enc.Bytes(), &out);
    }
};

// Server half of ClassFactoryProxy: decodes what the proxy encoded, in the same order, and calls
// the real factory. The cast is unchecked, so itf must be the object's IClassFactory pointer.
HRESULT ClassFactoryStub(IUnknown* itf, unsigned slot, const uint8_t* in, size_t size,
                         std::vector<uint8_t>* out) {
    auto* cf = static_cast<IClassFactory*>(itf);
    NdrDecoder dec(in, size);
    NdrEncoder enc(out);
    switch (slot) {
    case 3: {
        IID iid = dec.GetGuid();
        IUnknown* obj = nullptr;
        HRESULT hr = cf->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&obj));
        if (FAILED(hr))
            return hr;
        // The reference returned by CreateInstance belongs to this function. It is released on
        // both paths, after encoding and when encoding throws.
        try {
            PutInterface(enc, obj, iid);
        } catch (...) {
            obj->Release();
            throw;
        }
        obj->Release();
        return hr;
    }
    case 4:
        return cf->LockServer(dec.GetU32() != 0);
    }
    // An unknown slot is a protocol error rather than a result of the object, so it is thrown and
    // not returned as an HRESULT.
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

// ---- streams

// Serves a call from the hand-over copy while it is live (true), as a stream on memory
// would; `serve` gets the state locked.
template <class Serve> bool FromCopy(ProxyManager* manager, Serve serve) {
    std::shared_ptr<HandOverState> state = HandOverOf(manager);
    if (!state)
        return false;
    // The lock stays held while serve runs, so concurrent reads and seeks move the copy's position
    // one at a time. The mutex is not recursive, so serve must not call FromCopy again for the
    // same manager.
    std::lock_guard<std::mutex> g(state->lock);
    // False means the copy gave no answer, either because the hand-over is over or because serve
    // declined. The caller must then make the remote call.
    return state->live && serve(state->copy);
}

// Read and Write are shared because IStream derives from ISequentialStream and both have them in
// slots 3 and 4. The base depends on the template argument, so link has to be reached through
// this.
template <class Itf> struct SequentialMethods : ProxyBase<Itf> {
    using ProxyBase<Itf>::ProxyBase;
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        // Cleared first so that every failure path below reports zero bytes.
        if (pcbRead)
            *pcbRead = 0;
        // A null buffer is accepted only with a count of zero, where nothing is copied.
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        // While the hand-over is live the read is answered locally, with no call to the other
        // process.
        if (FromCopy(this->link.Manager(), [&](HandOverCopy& c) {
                uint64_t size = c.size;
                // Seek allows a position past the end, so it is compared first; otherwise the
                // unsigned subtraction would wrap. With size 10 and position 8, a request for 5
                // gives 2 and moves to 10; at position 12 it gives 0.
                ULONG n = c.position >= size ? 0 : ULONG(std::min<uint64_t>(cb, size - c.position));
                if (n)
                    std::memcpy(pv, c.Data() + c.position, n);
                c.position += n;
                if (pcbRead)
                    *pcbRead = n;
                // Reaching the end still counts as served. The caller gets S_OK and recognises the
                // end by the smaller byte count.
                return true;
            }))
            return S_OK;
        NdrEncoder enc;
        enc.PutU32(cb);
        std::vector<uint8_t> out;
        HRESULT hr = this->link.CallRaw(3, enc.Bytes(), &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
            std::vector<uint8_t> data = dec.GetByteArray();
            // The array length comes from the reply, and pv has room for only cb bytes, so a
            // longer answer is rejected before the copy.
            if (data.size() > cb)
                return RPC_E_INVALID_DATA;
            if (!data.empty())
                std::memcpy(pv, data.data(), data.size());
            if (pcbRead)
                *pcbRead = ULONG(data.size());
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        // Returns the stream's own code rather than S_OK, so a success code such as S_FALSE
        // reaches the caller.
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        // The copy would no longer match the stream once bytes are written, so the hand-over ends
        // first. If that fails, the write is not sent.
        if (HRESULT hr = EndHandOver(this->link.Manager()); FAILED(hr))
            return hr;
        NdrEncoder enc;
        enc.PutByteArray(pv, cb);
        std::vector<uint8_t> out;
        HRESULT hr = this->link.CallRaw(4, enc.Bytes(), &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
            // This is the count the stream reported, which may be smaller than cb.
            ULONG written = dec.GetU32();
            if (pcbWritten)
                *pcbWritten = written;
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        return hr;
    }
};

struct SequentialStreamProxy final : SequentialMethods<ISequentialStream> {
    explicit SequentialStreamProxy(ProxyManager* m) : SequentialMethods(m, IID_ISequentialStream) {}
};

struct StreamProxy final : SequentialMethods<IStream> {
    explicit StreamProxy(ProxyManager* m) : SequentialMethods(m, IID_IStream) {}

    // Every call but reads, seeks and Stat first ends the hand-over.
    HRESULT Simple(unsigned slot, NdrEncoder& enc, std::vector<uint8_t>* out) {
        // Slots 5 and 12 are Seek and Stat. They try the copy first and end the hand-over
        // themselves when it cannot answer, so Simple leaves them out.
        if (slot != 5 && slot != 12)
            if (HRESULT hr = EndHandOver(link.Manager()); FAILED(hr))
                return hr;
        return link.CallRaw(slot, enc.Bytes(), out);
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        // What the copy cannot decide (an unknown origin, a position before the start)
        // the stream itself answers.
        if (FromCopy(link.Manager(), [&](HandOverCopy& c) {
                // Picks the starting point of the move, with -1 marking an origin the copy does
                // not know. With position 8 and size 10, a move of -3 from the current position
                // gives 5, and a move of 4 from the end gives 14, which is accepted.
                int64_t base = origin == STREAM_SEEK_SET   ? 0
                               : origin == STREAM_SEEK_CUR ? int64_t(c.position)
                               : origin == STREAM_SEEK_END ? int64_t(c.size)
                                                           : -1;
                int64_t target = 0;
                // Overflow and negative targets are declined before the position is changed, so
                // the remote call below starts from an untouched state.
                if (base < 0 || __builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
                    return false;
                c.position = uint64_t(target);
                if (newPos)
                    newPos->QuadPart = c.position;
                return true;
            }))
            return S_OK;
        // Reached when the copy did not answer. Simple does not end the hand-over for slot 5, so
        // it has to happen here before the stream itself is moved.
        if (HRESULT hr = EndHandOver(link.Manager()); FAILED(hr))
            return hr;
        NdrEncoder enc;
        enc.PutI64(move.QuadPart);
        enc.PutU32(origin);
        std::vector<uint8_t> out;
        HRESULT hr = Simple(5, enc, &out);
        // The stub sends the new position with every success, but it is decoded only when the
        // caller asked for it.
        if (SUCCEEDED(hr) && newPos) {
            try {
                NdrDecoder dec(out);
                newPos->QuadPart = dec.GetU64();
            } catch (const RpcException& e) {
                return DisconnectCode(e.Status());
            }
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        NdrEncoder enc;
        enc.PutU64(size.QuadPart);
        std::vector<uint8_t> out;
        return Simple(6, enc, &out);
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        // Done before encoding, so a failure returns before a reference to target has been put
        // into a request.
        if (HRESULT hr = EndHandOver(link.Manager()); FAILED(hr))
            return hr;
        NdrEncoder enc;
        try {
            // The target travels as an interface reference. The remote stream runs the copy and
            // writes to the target through that reference, so the reply holds only the two counts.
            PutInterface(enc, target, IID_IStream);
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        enc.PutU64(cb.QuadPart);
        std::vector<uint8_t> out;
        HRESULT hr = Simple(7, enc, &out);
        if (SUCCEEDED(hr)) {
            try {
                NdrDecoder dec(out);
                // Declarators in one declaration are initialised left to right, so the read count
                // is taken first, in the order StreamStub writes them. Two function arguments
                // would not have a fixed order.
                uint64_t r = dec.GetU64(), w = dec.GetU64();
                if (read)
                    read->QuadPart = r;
                if (written)
                    written->QuadPart = w;
            } catch (const RpcException& e) {
                return DisconnectCode(e.Status());
            }
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override {
        NdrEncoder enc;
        enc.PutU32(flags);
        std::vector<uint8_t> out;
        return Simple(8, enc, &out);
    }
    HRESULT STDMETHODCALLTYPE Revert() override {
        NdrEncoder enc;
        std::vector<uint8_t> out;
        return Simple(9, enc, &out);
    }
    // LockRegion and UnlockRegion have the same arguments and wire layout and differ only in the
    // slot, 10 or 11, which StreamStub uses to choose the method.
    HRESULT Region(unsigned slot, ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) {
        NdrEncoder enc;
        enc.PutU64(offset.QuadPart);
        enc.PutU64(cb.QuadPart);
        enc.PutU32(type);
        std::vector<uint8_t> out;
        return Simple(slot, enc, &out);
    }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        return Region(10, offset, cb, type);
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        return Region(11, offset, cb, type);
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override {
        if (!st)
            return STG_E_INVALIDPOINTER;
        // The lambda's return value only says whether the copy answered, so the actual result of
        // the call is carried out through this variable.
        HRESULT local = S_OK;
        if ((flags == STATFLAG_DEFAULT || flags == STATFLAG_NONAME) &&
            FromCopy(link.Manager(), [&](HandOverCopy& c) {
                // Works on a local structure so that the caller's one stays untouched if the name
                // cannot be allocated.
                STATSTG s = c.stat;
                s.pwcsName = nullptr;
                if (flags == STATFLAG_DEFAULT && c.hasName) {
                    // The caller frees the name with CoTaskMemFree, so it gets its own allocation
                    // rather than a pointer into the shared copy. The extra character is for the
                    // terminator.
                    s.pwcsName = static_cast<LPOLESTR>(CoTaskMemAlloc((c.name.size() + 1) * sizeof(wchar_t)));
                    if (!s.pwcsName)
                        local = E_OUTOFMEMORY;
                    else
                        std::wmemcpy(s.pwcsName, c.name.c_str(), c.name.size() + 1);
                }
                if (SUCCEEDED(local))
                    *st = s;
                // True even when the allocation failed: the copy did answer, and local carries
                // E_OUTOFMEMORY back without a remote call.
                return true;
            }))
            return local;
        // The copy gave no answer, for instance because of other flags. Simple leaves slot 12 out,
        // so the hand-over is ended here.
        if (HRESULT hr = EndHandOver(link.Manager()); FAILED(hr))
            return hr;
        NdrEncoder enc;
        enc.PutU32(flags);
        std::vector<uint8_t> out;
        HRESULT hr = Simple(12, enc, &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
            // The reply is decoded into a local structure, so a truncated message leaves the
            // caller's STATSTG unwritten. The fields must be read in exactly the order in which
            // slot 12 of StreamStub writes them.
            STATSTG s{};
            bool isNull = false;
            std::wstring name = dec.GetUniqueWideString(&isNull);
            s.type = dec.GetU32();
            s.cbSize.QuadPart = dec.GetU64();
            FILETIME* times[3] = {&s.mtime, &s.ctime, &s.atime};
            for (FILETIME* t : times) {
                t->dwLowDateTime = dec.GetU32();
                t->dwHighDateTime = dec.GetU32();
            }
            s.grfMode = dec.GetU32();
            s.grfLocksSupported = dec.GetU32();
            s.clsid = dec.GetGuid();
            s.grfStateBits = dec.GetU32();
            s.reserved = dec.GetU32();
            // The name was read first but is allocated only after the last field. A decoder
            // exception on any field therefore cannot leak the allocation. A null name stays null
            // and is distinct from an empty one.
            if (!isNull) {
                s.pwcsName = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(wchar_t)));
                if (!s.pwcsName)
                    return E_OUTOFMEMORY;
                std::wmemcpy(s.pwcsName, name.c_str(), name.size() + 1);
            }
            *st = s;
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
        if (!out)
            return STG_E_INVALIDPOINTER;
        *out = nullptr;
        // The request is empty. Simple ends the hand-over before sending it, so the clone is made
        // from the stream itself and not from the copy.
        NdrEncoder enc;
        std::vector<uint8_t> answer;
        HRESULT hr = Simple(13, enc, &answer);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(answer);
            *out = static_cast<IStream*>(GetInterface(dec, IID_IStream));
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        // Success without an interface in the reply is reported as E_UNEXPECTED, so a successful
        // Clone always comes with a stream.
        return *out ? hr : E_UNEXPECTED;
    }
};

// Serves slots 3 and 4 for both stream stubs, using the decoder and encoder the caller has already
// set up on the message.
HRESULT SequentialStub(ISequentialStream* s, unsigned slot, NdrDecoder& dec, NdrEncoder& enc) {
    switch (slot) {
    case 3: {
        ULONG cb = dec.GetU32();
        // Checked before the buffer is allocated, so the count in the message cannot demand an
        // arbitrary amount of memory.
        if (cb > kMaxStreamChunk)
            return STG_E_INVALIDPARAMETER;
        std::vector<uint8_t> buf(cb);
        ULONG read = 0;
        HRESULT hr = s->Read(buf.data(), cb, &read);
        if (FAILED(hr))
            return hr;
        // If a stream reports more bytes than were requested, encoding that count would run past
        // the end of buf.
        if (read > cb)
            read = cb;
        // The array carries its own length, which is how the proxy learns the number of bytes
        // read.
        enc.PutByteArray(buf.data(), read);
        return hr;
    }
    case 4: {
        std::vector<uint8_t> data = dec.GetByteArray();
        ULONG written = 0;
        HRESULT hr = s->Write(data.data(), ULONG(data.size()), &written);
        // The count is encoded only on success; the proxy returns a failing code without decoding
        // anything.
        if (SUCCEEDED(hr))
            enc.PutU32(written);
        return hr;
    }
    }
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

HRESULT SequentialStreamStub(IUnknown* itf, unsigned slot, const uint8_t* in, size_t size,
                             std::vector<uint8_t>* out) {
    NdrDecoder dec(in, size);
    NdrEncoder enc(out);
    return SequentialStub(static_cast<ISequentialStream*>(itf), slot, dec, enc);
}

// Server half of StreamProxy. Each case reads its arguments in the order the proxy method wrote
// them, so a change to the layout has to be made on both sides.
HRESULT StreamStub(IUnknown* itf, unsigned slot, const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
    auto* s = static_cast<IStream*>(itf);
    NdrDecoder dec(in, size);
    NdrEncoder enc(out);
    switch (slot) {
    case 3:
    case 4:
        // These two are inherited from ISequentialStream and have the same layout there, so they
        // share its code.
        return SequentialStub(s, slot, dec, enc);
    case 5: {
        LARGE_INTEGER move;
        move.QuadPart = dec.GetI64();
        DWORD origin = dec.GetU32();
        ULARGE_INTEGER pos{};
        HRESULT hr = s->Seek(move, origin, &pos);
        if (SUCCEEDED(hr))
            enc.PutU64(pos.QuadPart);
        return hr;
    }
    case 6: {
        ULARGE_INTEGER size64;
        size64.QuadPart = dec.GetU64();
        return s->SetSize(size64);
    }
    case 7: {
        // Gives this side a pointer to the caller's target stream. The reference belongs to this
        // case and is released after the copy.
        IStream* target = static_cast<IStream*>(GetInterface(dec, IID_IStream));
        ULARGE_INTEGER cb;
        cb.QuadPart = dec.GetU64();
        ULARGE_INTEGER read{}, written{};
        HRESULT hr = s->CopyTo(target, cb, &read, &written);
        if (target)
            target->Release();
        if (SUCCEEDED(hr)) {
            enc.PutU64(read.QuadPart);
            enc.PutU64(written.QuadPart);
        }
        return hr;
    }
    case 8:
        return s->Commit(dec.GetU32());
    case 9:
        return s->Revert();
    case 10:
    // Both slots decode offset, length and lock type as Region encodes them; only the method
    // called at the end differs.
    case 11: {
        ULARGE_INTEGER offset, cb;
        offset.QuadPart = dec.GetU64();
        cb.QuadPart = dec.GetU64();
        DWORD type = dec.GetU32();
        return slot == 10 ? s->LockRegion(offset, cb, type) : s->UnlockRegion(offset, cb, type);
    }
    case 12: {
        DWORD flags = dec.GetU32();
        STATSTG st{};
        HRESULT hr = s->Stat(&st, flags);
        if (FAILED(hr))
            return hr;
        // A null name, as with STATFLAG_NONAME, is encoded too, so the fields after it keep their
        // place in the message.
        enc.PutUniqueWideString(st.pwcsName);
        // Stat hands ownership of the name to its caller, which is this stub, so it is freed once
        // it has been encoded.
        CoTaskMemFree(st.pwcsName);
        enc.PutU32(st.type);
        enc.PutU64(st.cbSize.QuadPart);
        for (const FILETIME* t : {&st.mtime, &st.ctime, &st.atime}) {
            enc.PutU32(t->dwLowDateTime);
            enc.PutU32(t->dwHighDateTime);
        }
        enc.PutU32(st.grfMode);
        enc.PutU32(st.grfLocksSupported);
        enc.PutGuid(st.clsid);
        enc.PutU32(st.grfStateBits);
        enc.PutU32(st.reserved);
        return hr;
    }
    case 13: {
        IStream* clone = nullptr;
        HRESULT hr = s->Clone(&clone);
        if (FAILED(hr))
            return hr;
        // The clone's reference is owned here and is given up whether or not encoding succeeds.
        try {
            PutInterface(enc, clone, IID_IStream);
        } catch (...) {
            clone->Release();
            throw;
        }
        clone->Release();
        return hr;
    }
    }
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

// ---- hand-over streams: every IStream call goes to the inner stream; the copy for a
// reference is taken without moving it.

class HandOverStream final : public IStream, public IHandOver {
public:
    // Takes its own reference on the inner stream, released in the destructor. The object's count
    // starts at 1, and that reference belongs to whoever created it.
    explicit HandOverStream(IStream* inner) : inner_(inner) { inner_->AddRef(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // IUnknown is always answered with the IStream pointer, because COM compares IUnknown
        // pointers to decide whether two interfaces belong to one object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) ||
            IsEqualIID(riid, IID_ISequentialStream))
            *ppv = static_cast<IStream*>(this);
        else if (IsEqualIID(riid, kHandOverIid))
            *ppv = static_cast<IHandOver*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ must not be read after the object has
        // deleted itself.
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override {
        return inner_->Read(pv, cb, read);
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override {
        return inner_->Write(pv, cb, written);
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        return inner_->Seek(move, origin, pos);
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override { return inner_->SetSize(size); }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        return inner_->CopyTo(target, cb, read, written);
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override { return inner_->Commit(flags); }
    HRESULT STDMETHODCALLTYPE Revert() override { return inner_->Revert(); }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        return inner_->LockRegion(offset, cb, type);
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD type) override {
        return inner_->UnlockRegion(offset, cb, type);
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override { return inner_->Stat(st, flags); }
    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override { return inner_->Clone(out); }

    // Fills copy with the stream's attributes, name, position and full contents. It reads from the
    // start and then seeks back, so the position is moved for the duration; a concurrent call on
    // the inner stream could see or disturb it.
    HRESULT STDMETHODCALLTYPE Copy(HandOverCopy* copy) override {
        ULARGE_INTEGER position{};
        LARGE_INTEGER zero{}, back{};
        STATSTG st{};
        // A move of zero from the current position reports where the stream stands without moving
        // it.
        HRESULT hr = inner_->Seek(zero, STREAM_SEEK_CUR, &position);
        if (SUCCEEDED(hr))
            hr = inner_->Stat(&st, STATFLAG_DEFAULT);
        if (FAILED(hr))
            return hr;
        copy->hasName = st.pwcsName != nullptr;
        copy->name = st.pwcsName ? std::wstring(st.pwcsName) : std::wstring();
        // The name is already held in copy->name. Freeing it before the size check means no later
        // return can leak it, and clearing the pointer keeps copy->stat from holding a dangling
        // one.
        CoTaskMemFree(st.pwcsName);
        st.pwcsName = nullptr;
        // Tested before the storage is allocated and before the stream is moved, so refusing a
        // large stream leaves its position alone.
        if (st.cbSize.QuadPart > kMaxHandOverBytes)
            return E_OUTOFMEMORY; // read through calls instead
        copy->stat = st;
        copy->position = position.QuadPart;
        copy->storage.resize(size_t(st.cbSize.QuadPart));
        copy->offset = 0;
        copy->size = copy->storage.size();
        ULONG got = 0;
        hr = inner_->Seek(zero, STREAM_SEEK_SET, nullptr);
        // An empty stream skips the read, and got stays 0, which matches the size below.
        if (SUCCEEDED(hr) && copy->size)
            hr = inner_->Read(copy->storage.data(), ULONG(copy->size), &got);
        back.QuadPart = LONGLONG(position.QuadPart);
        // The position is restored even when the read failed. The read's error is reported first,
        // and a failed restore only if the read went well.
        HRESULT restored = inner_->Seek(back, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr))
            return hr;
        if (FAILED(restored))
            return restored;
        // The contents are taken with a single Read, so a short one is a failure: if 60 of 100
        // bytes arrive, the result is E_FAIL rather than a copy padded with zeros.
        return got == copy->size ? S_OK : E_FAIL;
    }

private:
    // Private so that the object can only be destroyed through Release.
    ~HandOverStream() { inner_->Release(); }
    std::atomic<ULONG> refs_{1};
    IStream* inner_;
};

// ---- IDispatch of an object whose own interfaces have no proxy here: names and
// calls go to the object. Byref arguments travel as their values and are not written
// back.

constexpr UINT kMaxDispatchArgs = 1024;

struct DispatchProxy final : ProxyBase<IDispatch> {
    explicit DispatchProxy(ProxyManager* m) : ProxyBase(m, IID_IDispatch) {}
    // Reporting zero tells callers that no type information is available, which agrees with
    // GetTypeInfo returning E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0; // the type information stays with the object
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info)
            *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override {
        if (!names || !ids || count > kMaxDispatchArgs)
            return E_INVALIDARG;
        NdrEncoder enc;
        enc.PutU32(count);
        enc.PutU32(lcid);
        for (UINT i = 0; i < count; ++i)
            enc.PutUniqueWideString(names[i]);
        std::vector<uint8_t> out;
        HRESULT hr = link.CallRaw(5, enc.Bytes(), &out);
        // With DISP_E_UNKNOWNNAME the reply still holds an id for every name. A known member with
        // an unknown parameter name yields the member's id followed by DISPID_UNKNOWN, and the
        // caller gets both along with the error.
        if (FAILED(hr) && hr != DISP_E_UNKNOWNNAME)
            return hr;
        try {
            NdrDecoder dec(out);
            for (UINT i = 0; i < count; ++i)
                ids[i] = dec.GetI32();
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excep, UINT* argErr) override {
        // The same limits are tested again in DispatchStub. Named arguments are a subset of all
        // arguments, so there cannot be more of them.
        if (!params || params->cArgs > kMaxDispatchArgs || params->cNamedArgs > params->cArgs)
            return E_INVALIDARG;
        NdrEncoder enc;
        enc.PutI32(id);
        enc.PutU32(lcid);
        enc.PutU16(flags);
        // Tells the stub whether the caller wants a result, so that the object receives a null
        // result pointer exactly when the caller passed one.
        enc.PutU16(result ? 1 : 0);
        enc.PutU32(params->cArgs);
        enc.PutU32(params->cNamedArgs);
        // Encoding a variant can throw, and at this point nothing has been sent, so the caller
        // gets an error and the object is not called.
        try {
            for (UINT i = 0; i < params->cArgs; ++i)
                PutVariant(enc, params->rgvarg[i]);
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        // The ids follow all argument values, in the order in which the stub decodes them.
        for (UINT i = 0; i < params->cNamedArgs; ++i)
            enc.PutI32(params->rgdispidNamedArgs[i]);
        std::vector<uint8_t> out;
        HRESULT hr = link.CallRaw(6, enc.Bytes(), &out);
        // Results travel with failures too: the exception and the argument in error.
        if (out.empty())
            return hr;
        try {
            NdrDecoder dec(out);
            VARIANT r;
            // The stub sends a variant even when no result was requested, so it has to be decoded
            // to reach the fields behind it.
            GetVariant(dec, &r);
            // Ownership of the value passes to the caller if there is a place for it; otherwise it
            // is cleared here so that its contents are freed.
            if (result)
                *result = r;
            else
                VariantClear(&r);
            uint32_t bad = dec.GetU32();
            if (argErr)
                *argErr = bad;
            // The flag says whether exception details follow. DispatchStub sets it only for
            // DISP_E_EXCEPTION.
            if (dec.GetU32()) {
                EXCEPINFO e{};
                e.wCode = dec.GetU16();
                e.scode = dec.GetI32();
                e.dwHelpContext = dec.GetU32();
                e.bstrSource = GetBstr(dec);
                e.bstrDescription = GetBstr(dec);
                e.bstrHelpFile = GetBstr(dec);
                // The three strings were allocated while decoding. They go to the caller together
                // with the structure, or are freed here when the caller passed none.
                if (excep)
                    *excep = e;
                else {
                    SysFreeString(e.bstrSource);
                    SysFreeString(e.bstrDescription);
                    SysFreeString(e.bstrHelpFile);
                }
            }
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        return hr;
    }
};

// What a hand-written stub encodes travels back whatever the HRESULT, so Invoke's
// exception and argument in error reach the caller.
HRESULT DispatchStub(IUnknown* itf, unsigned slot, const uint8_t* in, size_t size,
                     std::vector<uint8_t>* out) {
    auto* d = static_cast<IDispatch*>(itf);
    NdrDecoder dec(in, size);
    NdrEncoder enc(out);
    switch (slot) {
    case 5: {
        uint32_t count = dec.GetU32();
        LCID lcid = dec.GetU32();
        // The count sizes the vectors below, so it is limited before anything is allocated.
        if (count > kMaxDispatchArgs)
            throw RpcException(RPC_X_BAD_STUB_DATA);
        // Sized once and never grown, because ptrs points into these strings and moving them could
        // invalidate the pointers. A null name reaches the object as an empty string.
        std::vector<std::wstring> names(count);
        std::vector<LPOLESTR> ptrs(count);
        for (uint32_t i = 0; i < count; ++i) {
            bool isNull = false;
            names[i] = dec.GetUniqueWideString(&isNull);
            ptrs[i] = names[i].data();
        }
        // Prefilled so that every encoded id is defined even if the object fails without writing
        // to the array.
        std::vector<DISPID> ids(count, DISPID_UNKNOWN);
        HRESULT hr = d->GetIDsOfNames(IID_NULL, ptrs.data(), count, lcid, ids.data());
        for (DISPID id : ids)
            enc.PutI32(id);
        return hr; // unknown names come back as DISPID_UNKNOWN with DISP_E_UNKNOWNNAME
    }
    case 6: {
        DISPID id = dec.GetI32();
        LCID lcid = dec.GetU32();
        WORD flags = dec.GetU16();
        bool wantResult = dec.GetU16() != 0;
        uint32_t cArgs = dec.GetU32();
        uint32_t cNamed = dec.GetU32();
        if (cArgs > kMaxDispatchArgs || cNamed > cArgs)
            throw RpcException(RPC_X_BAD_STUB_DATA);
        // All arguments are initialised before any is decoded. If decoding the third of five
        // throws, clearing the remaining ones works on empty variants.
        std::vector<VARIANT> args(cArgs);
        for (auto& a : args)
            VariantInit(&a);
        // Clears the arguments on every way out, including exceptions. It is declared after args
        // and so is destroyed before the vector it refers to.
        struct Clear {
            std::vector<VARIANT>& v;
            ~Clear() {
                for (auto& a : v)
                    VariantClear(&a);
            }
        } clear{args};
        for (auto& a : args)
            GetVariant(dec, &a);
        std::vector<DISPID> named(cNamed);
        for (auto& n : named)
            n = dec.GetI32();
        DISPPARAMS params{args.data(), named.data(), cArgs, cNamed};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO excep{};
        UINT argErr = 0;
        HRESULT hr =
            d->Invoke(id, IID_NULL, lcid, flags, &params, wantResult ? &result : nullptr, &excep, &argErr);
        // The result is encoded even if it was not wanted or the call failed, in which case it is
        // normally empty. This keeps the reply layout fixed for the proxy.
        try {
            PutVariant(enc, result);
        } catch (...) {
            VariantClear(&result);
            throw;
        }
        VariantClear(&result);
        enc.PutU32(argErr);
        bool hasExcep = hr == DISP_E_EXCEPTION;
        enc.PutU32(hasExcep ? 1 : 0);
        if (hasExcep) {
            // An object may postpone filling in the details. The function pointer means nothing in
            // the caller's process, so it is called here, before the fields are encoded.
            if (excep.pfnDeferredFillIn)
                excep.pfnDeferredFillIn(&excep);
            enc.PutU16(excep.wCode);
            enc.PutI32(excep.scode);
            enc.PutU32(excep.dwHelpContext);
            PutBstr(enc, excep.bstrSource);
            PutBstr(enc, excep.bstrDescription);
            PutBstr(enc, excep.bstrHelpFile);
        }
        // The strings belong to this stub once Invoke returns and are freed whether or not they
        // were sent. The structure started zeroed, and SysFreeString accepts null.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        return hr;
    }
    case 3: {
        UINT n = 0;
        HRESULT hr = d->GetTypeInfoCount(&n);
        enc.PutU32(n);
        return hr;
    }
    }
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

// Stands in where a stub function is required but the interface has no methods of its own to
// serve.
HRESULT NoStub(IUnknown*, unsigned, const uint8_t*, size_t, std::vector<uint8_t>*) {
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

} // namespace

// Ties each interface id to the proxy factory used by the calling side and the stub used by the
// serving side. Each pair must agree on slots and message layout.
void RegisterBuiltinProxies() {
    RegisterRawInterfaceProxy(IID_IUnknown, Make<UnknownProxy>, NoStub);
    RegisterRawInterfaceProxy(IID_IClassFactory, Make<ClassFactoryProxy>, ClassFactoryStub);
    RegisterRawInterfaceProxy(IID_IDispatch, Make<DispatchProxy>, DispatchStub);
    RegisterRawInterfaceProxy(IID_ISequentialStream, Make<SequentialStreamProxy>, SequentialStreamStub);
    RegisterRawInterfaceProxy(IID_IStream, Make<StreamProxy>, StreamStub);
}

} // namespace platform::com::detail

namespace platform::com::remote {

// On success the caller owns one reference to the new stream and keeps its own on inner, since the
// wrapper takes another. On failure *out is null.
HRESULT CreateHandOverStream(IStream* inner, IStream** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!inner)
        return E_INVALIDARG;
    // The nothrow form lets a failed allocation be reported as an HRESULT instead of an exception
    // leaving the function.
    auto* stream = new (std::nothrow) detail::HandOverStream(inner);
    if (!stream)
        return E_OUTOFMEMORY;
    *out = stream;
    return S_OK;
}

} // namespace platform::com::remote
