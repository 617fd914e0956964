// Proxies and stubs for the interfaces the platform headers declare by hand:
// IUnknown (the identity of a remote object), IClassFactory, ISequentialStream and
// IStream. They marshal by hand over the same call as the generated ones.
#include "platform/base/Memory.h"
#include "platform/comremote/RemoteInternal.h"

#include <cstring>

using namespace platform::rpc;

namespace platform::com::detail {
namespace {

constexpr ULONG kMaxStreamChunk = 64u * 1024 * 1024;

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

template <class P> InterfaceProxy Make(ProxyManager* m) {
    auto* p = new P(m);
    return InterfaceProxy{static_cast<IUnknown*>(p), [](IUnknown* itf) { delete static_cast<P*>(itf); }};
}

struct UnknownProxy final : ProxyBase<IUnknown> {
    explicit UnknownProxy(ProxyManager* m) : ProxyBase(m, IID_IUnknown) {}
};

// ---- IClassFactory

struct ClassFactoryProxy final : ProxyBase<IClassFactory> {
    explicit ClassFactoryProxy(ProxyManager* m) : ProxyBase(m, IID_IClassFactory) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        NdrEncoder enc;
        enc.PutGuid(riid);
        std::vector<uint8_t> out;
        HRESULT hr = link.CallRaw(3, enc.Bytes(), &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
            *ppv = GetInterface(dec, riid);
            return *ppv ? S_OK : E_NOINTERFACE;
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        NdrEncoder enc;
        enc.PutU32(lock ? 1 : 0);
        std::vector<uint8_t> out;
        return link.CallRaw(4, enc.Bytes(), &out);
    }
};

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
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

// ---- streams

template <class Itf> struct SequentialMethods : ProxyBase<Itf> {
    using ProxyBase<Itf>::ProxyBase;
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead)
            *pcbRead = 0;
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        NdrEncoder enc;
        enc.PutU32(cb);
        std::vector<uint8_t> out;
        HRESULT hr = this->link.CallRaw(3, enc.Bytes(), &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
            std::vector<uint8_t> data = dec.GetByteArray();
            if (data.size() > cb)
                return RPC_E_INVALID_DATA;
            if (!data.empty())
                std::memcpy(pv, data.data(), data.size());
            if (pcbRead)
                *pcbRead = ULONG(data.size());
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        NdrEncoder enc;
        enc.PutByteArray(pv, cb);
        std::vector<uint8_t> out;
        HRESULT hr = this->link.CallRaw(4, enc.Bytes(), &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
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

    HRESULT Simple(unsigned slot, NdrEncoder& enc, std::vector<uint8_t>* out) {
        return link.CallRaw(slot, enc.Bytes(), out);
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        NdrEncoder enc;
        enc.PutI64(move.QuadPart);
        enc.PutU32(origin);
        std::vector<uint8_t> out;
        HRESULT hr = Simple(5, enc, &out);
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
        NdrEncoder enc;
        try {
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
        NdrEncoder enc;
        enc.PutU32(flags);
        std::vector<uint8_t> out;
        HRESULT hr = Simple(12, enc, &out);
        if (FAILED(hr))
            return hr;
        try {
            NdrDecoder dec(out);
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
        return *out ? hr : E_UNEXPECTED;
    }
};

HRESULT SequentialStub(ISequentialStream* s, unsigned slot, NdrDecoder& dec, NdrEncoder& enc) {
    switch (slot) {
    case 3: {
        ULONG cb = dec.GetU32();
        if (cb > kMaxStreamChunk)
            return STG_E_INVALIDPARAMETER;
        std::vector<uint8_t> buf(cb);
        ULONG read = 0;
        HRESULT hr = s->Read(buf.data(), cb, &read);
        if (FAILED(hr))
            return hr;
        if (read > cb)
            read = cb;
        enc.PutByteArray(buf.data(), read);
        return hr;
    }
    case 4: {
        std::vector<uint8_t> data = dec.GetByteArray();
        ULONG written = 0;
        HRESULT hr = s->Write(data.data(), ULONG(data.size()), &written);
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

HRESULT StreamStub(IUnknown* itf, unsigned slot, const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
    auto* s = static_cast<IStream*>(itf);
    NdrDecoder dec(in, size);
    NdrEncoder enc(out);
    switch (slot) {
    case 3:
    case 4:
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
        enc.PutUniqueWideString(st.pwcsName);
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

HRESULT NoStub(IUnknown*, unsigned, const uint8_t*, size_t, std::vector<uint8_t>*) {
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

} // namespace

void RegisterBuiltinProxies() {
    RegisterRawInterfaceProxy(IID_IUnknown, Make<UnknownProxy>, NoStub);
    RegisterRawInterfaceProxy(IID_IClassFactory, Make<ClassFactoryProxy>, ClassFactoryStub);
    RegisterRawInterfaceProxy(IID_ISequentialStream, Make<SequentialStreamProxy>, SequentialStreamStub);
    RegisterRawInterfaceProxy(IID_IStream, Make<StreamProxy>, StreamStub);
}

} // namespace platform::com::detail
