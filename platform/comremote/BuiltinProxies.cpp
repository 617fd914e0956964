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

// ---- IDispatch of an object whose own interfaces have no proxy here: names and
// calls go to the object. Byref arguments travel as their values and are not written
// back.

constexpr UINT kMaxDispatchArgs = 1024;

struct DispatchProxy final : ProxyBase<IDispatch> {
    explicit DispatchProxy(ProxyManager* m) : ProxyBase(m, IID_IDispatch) {}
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
        if (!params || params->cArgs > kMaxDispatchArgs || params->cNamedArgs > params->cArgs)
            return E_INVALIDARG;
        NdrEncoder enc;
        enc.PutI32(id);
        enc.PutU32(lcid);
        enc.PutU16(flags);
        enc.PutU16(result ? 1 : 0);
        enc.PutU32(params->cArgs);
        enc.PutU32(params->cNamedArgs);
        try {
            for (UINT i = 0; i < params->cArgs; ++i)
                PutVariant(enc, params->rgvarg[i]);
        } catch (const RpcException& e) {
            return DisconnectCode(e.Status());
        }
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
            GetVariant(dec, &r);
            if (result)
                *result = r;
            else
                VariantClear(&r);
            uint32_t bad = dec.GetU32();
            if (argErr)
                *argErr = bad;
            if (dec.GetU32()) {
                EXCEPINFO e{};
                e.wCode = dec.GetU16();
                e.scode = dec.GetI32();
                e.dwHelpContext = dec.GetU32();
                e.bstrSource = GetBstr(dec);
                e.bstrDescription = GetBstr(dec);
                e.bstrHelpFile = GetBstr(dec);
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
        if (count > kMaxDispatchArgs)
            throw RpcException(RPC_X_BAD_STUB_DATA);
        std::vector<std::wstring> names(count);
        std::vector<LPOLESTR> ptrs(count);
        for (uint32_t i = 0; i < count; ++i) {
            bool isNull = false;
            names[i] = dec.GetUniqueWideString(&isNull);
            ptrs[i] = names[i].data();
        }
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
        std::vector<VARIANT> args(cArgs);
        for (auto& a : args)
            VariantInit(&a);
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
            if (excep.pfnDeferredFillIn)
                excep.pfnDeferredFillIn(&excep);
            enc.PutU16(excep.wCode);
            enc.PutI32(excep.scode);
            enc.PutU32(excep.dwHelpContext);
            PutBstr(enc, excep.bstrSource);
            PutBstr(enc, excep.bstrDescription);
            PutBstr(enc, excep.bstrHelpFile);
        }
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

HRESULT NoStub(IUnknown*, unsigned, const uint8_t*, size_t, std::vector<uint8_t>*) {
    throw RpcException(RPC_S_PROCNUM_OUT_OF_RANGE);
}

} // namespace

void RegisterBuiltinProxies() {
    RegisterRawInterfaceProxy(IID_IUnknown, Make<UnknownProxy>, NoStub);
    RegisterRawInterfaceProxy(IID_IClassFactory, Make<ClassFactoryProxy>, ClassFactoryStub);
    RegisterRawInterfaceProxy(IID_IDispatch, Make<DispatchProxy>, DispatchStub);
    RegisterRawInterfaceProxy(IID_ISequentialStream, Make<SequentialStreamProxy>, SequentialStreamStub);
    RegisterRawInterfaceProxy(IID_IStream, Make<StreamProxy>, StreamStub);
}

} // namespace platform::com::detail
