// Marshal streams within the process and the global interface table.
//
// In-process data: magic, tag 1, IID, process id, cookie. The cookie names an entry
// of the process's table of marshalled references, which holds the strong
// reference the stream carries; data from another process or with an unknown
// cookie is refused rather than trusted as a pointer.
#include "platform/com/Com.h"
#include "platform/com/ComInternal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::com {
namespace {

// Passes interface pointers through streams, and keeps others in a process-wide table, handing
// both out again by cookie. CoMarshalInterface writes a header and, for in-process data, parks a
// reference in the table behind T(). CoUnmarshalInterface and CoReleaseMarshalData read the same
// bytes back and take or drop that reference. Hooks set with SetMarshalHooks get the first chance
// at data for other destinations and serve what this process's table cannot. Each table has its
// own mutex, and QueryInterface on the stored objects runs outside it.
constexpr char kMagic[4] = {'S', 'C', 'O', 'M'};

// unk owns one reference for as long as the entry exists; whoever erases the entry must take over
// or release it.
struct MarshalEntry {
    IUnknown* unk;
    IID iid;
    DWORD flags;
};

struct MarshalTable {
    std::mutex lock;
    std::map<uint64_t, MarshalEntry> entries;
    uint64_t next = 1;
    const MarshalHooks* hooks = nullptr;
};

// Allocated once and not deleted, so code that runs while the process exits can still use the
// table.
MarshalTable& T() {
    static MarshalTable* t = new MarshalTable;
    return *t;
}

// A stream may report success after a short write. That becomes STG_E_MEDIUMFULL here, so callers
// need to check only the HRESULT.
HRESULT WriteAll(IStream* stm, const void* data, ULONG size) {
    ULONG done = 0;
    HRESULT hr = stm->Write(data, size, &done);
    if (FAILED(hr))
        return hr;
    return done == size ? S_OK : STG_E_MEDIUMFULL;
}

// Reading past the end can succeed with fewer bytes than asked for; this turns it into
// STG_E_READFAULT, so a truncated stream never yields half-filled data.
HRESULT ReadAll(IStream* stm, void* data, ULONG size) {
    ULONG done = 0;
    HRESULT hr = stm->Read(data, size, &done);
    if (FAILED(hr))
        return hr;
    return done == size ? S_OK : STG_E_READFAULT;
}

struct Header {
    DWORD tag;
    IID iid;
};

// Reads in the order CoMarshalInterface writes: magic, tag, IID. A marshal hook takes over
// straight after the magic, so it must write a tag and an IID first for its data to be readable
// here.
HRESULT ReadHeader(IStream* stm, Header* h) {
    char magic[4];
    HRESULT hr = ReadAll(stm, magic, sizeof magic);
    if (FAILED(hr))
        return hr;
    if (std::memcmp(magic, kMagic, 4) != 0)
        return E_INVALIDARG;
    hr = ReadAll(stm, &h->tag, sizeof h->tag);
    if (SUCCEEDED(hr))
        hr = ReadAll(stm, &h->iid, sizeof h->iid);
    return hr;
}

// Copied to and from the stream as raw bytes, so the layout is part of the format; its size is
// also the distance CoUnmarshalInterface seeks back.
struct InprocData {
    uint64_t pid;
    uint64_t cookie;
};

// Copies the pointer under the lock and lets the lock go, so the hooks themselves run without it
// and may marshal further interfaces.
const MarshalHooks* Hooks() {
    std::lock_guard<std::mutex> g(T().lock);
    return T().hooks;
}

// Takes the entry's reference out (normal marshal) or a new one (table marshal).
HRESULT TakeReference(const InprocData& d, REFIID riid, void** ppv) {
    IUnknown* unk = nullptr;
    {
        std::lock_guard<std::mutex> g(T().lock);
        auto it = T().entries.find(d.cookie);
        if (it == T().entries.end())
            return CO_E_OBJNOTCONNECTED;
        // For a table marshal the AddRef has to happen under the lock, or a concurrent
        // CoReleaseMarshalData could drop the last reference between lookup and use.
        unk = it->second.unk;
        if (it->second.flags == MSHLFLAGS_NORMAL)
            T().entries.erase(it); // the stream's one reference now belongs to us
        else
            unk->AddRef();
    }
    // Runs after the lock is gone, because the object may call back into marshalling and
    // std::mutex is not recursive. The Release below balances the reference taken above; after a
    // normal marshal the entry is used up even when this query fails.
    HRESULT hr = unk->QueryInterface(riid, ppv);
    unk->Release();
    return hr;
}

// ---- global interface table

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IGlobalInterfaceTable)) {
            *ppv = static_cast<IGlobalInterfaceTable*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count is constant, which is why QueryInterface hands out the pointer without calling
    // AddRef.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; } // lives as long as the process
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid,
                                                        DWORD* pdwCookie) override {
        if (!pdwCookie)
            return E_INVALIDARG;
        *pdwCookie = 0;
        if (!pUnk)
            return E_INVALIDARG;
        void* itf = nullptr;
        // The table stores the pointer for riid, not pUnk itself, and the reference gained here
        // becomes the entry's.
        HRESULT hr = pUnk->QueryInterface(riid, &itf);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> g(lock_);
        DWORD cookie = next_++;
        // Cookie 0 is skipped when the counter wraps: 0xFFFFFFFF is followed by 1. A caller can
        // therefore read 0, which is what a failed registration leaves behind, as no cookie.
        if (next_ == 0)
            next_ = 1;
        entries_[cookie] = Entry{static_cast<IUnknown*>(itf), riid};
        *pdwCookie = cookie;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) override {
        IUnknown* unk = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end())
                return E_INVALIDARG;
            unk = it->second.unk;
            entries_.erase(it);
        }
        // Released outside the lock, since this may destroy the object and its destructor may use
        // the table again.
        unk->Release();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        IUnknown* unk = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = entries_.find(dwCookie);
            if (it == entries_.end())
                return E_INVALIDARG;
            unk = it->second.unk;
            // The extra reference keeps the object alive if another thread revokes the cookie
            // before QueryInterface below has finished.
            unk->AddRef();
        }
        HRESULT hr = unk->QueryInterface(riid, ppv);
        unk->Release();
        return hr;
    }

private:
    struct Entry {
        IUnknown* unk;
        IID iid;
    };
    std::mutex lock_;
    std::map<DWORD, Entry> entries_;
    DWORD next_ = 0x100;
};

// Class factory whose CreateInstance returns the one table of the process each time, so cookies
// registered through one caller's pointer work through another's.
class GlobalInterfaceTableClass final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        static GlobalInterfaceTable* table = new GlobalInterfaceTable;
        return table->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

} // namespace

IClassFactory* GlobalInterfaceTableFactory() {
    static GlobalInterfaceTableClass* factory = new GlobalInterfaceTableClass;
    return factory;
}

// Keeps the pointer, not a copy: the structure must stay valid while it is set and while a call
// through it may still be running. Null turns the hooks off.
void SetMarshalHooks(const MarshalHooks* hooks) {
    std::lock_guard<std::mutex> g(T().lock);
    T().hooks = hooks;
}

} // namespace platform::com

using namespace platform::com;

HRESULT CoMarshalInterface(IStream* pStm, REFIID riid, IUnknown* pUnk, DWORD dwDestContext, LPVOID,
                           DWORD mshlflags) {
    if (!pStm || !pUnk)
        return E_INVALIDARG;
    if (!ApartmentReady())
        return CO_E_NOTINITIALIZED;
    // Drops the bits above the two table flags, so that 4 becomes 0, MSHLFLAGS_NORMAL, and the
    // comparison in TakeReference recognises it.
    if (mshlflags > MSHLFLAGS_TABLEWEAK)
        mshlflags &= MSHLFLAGS_TABLESTRONG | MSHLFLAGS_TABLEWEAK;
    IUnknown* itf = nullptr;
    HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&itf));
    if (FAILED(hr))
        return hr;
    hr = WriteAll(pStm, kMagic, 4);
    if (FAILED(hr)) {
        itf->Release();
        return hr;
    }
    const MarshalHooks* hooks = Hooks();
    // MSHCTX_INPROC bypasses the hook, so such data takes the cookie path below.
    if (hooks && hooks->marshal && dwDestContext != MSHCTX_INPROC) {
        // A hook that declines (E_NOTIMPL) has written nothing after the magic.
        hr = hooks->marshal(pStm, riid, itf, dwDestContext, mshlflags);
        if (hr != E_NOTIMPL) {
            itf->Release();
            return hr;
        }
    }
    uint64_t cookie;
    {
        std::lock_guard<std::mutex> g(T().lock);
        cookie = T().next++;
        // The table keeps itf's reference for the stream.
        T().entries[cookie] = MarshalEntry{itf, riid, mshlflags};
    }
    DWORD tag = MARSHAL_TAG_INPROC;
    InprocData data{uint64_t(getpid()), cookie};
    hr = WriteAll(pStm, &tag, sizeof tag);
    if (SUCCEEDED(hr))
        hr = WriteAll(pStm, &riid, sizeof(IID));
    if (SUCCEEDED(hr))
        hr = WriteAll(pStm, &data, sizeof data);
    if (FAILED(hr)) {
        std::lock_guard<std::mutex> g(T().lock);
        T().entries.erase(cookie);
        itf->Release();
    }
    return hr;
}

HRESULT CoUnmarshalInterface(IStream* pStm, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!pStm)
        return E_INVALIDARG;
    if (!ApartmentReady())
        return CO_E_NOTINITIALIZED;
    Header h;
    HRESULT hr = ReadHeader(pStm, &h);
    if (FAILED(hr))
        return hr;
    // IID_NULL asks for the interface the data was marshalled with.
    const IID& want = IsEqualIID(riid, IID_NULL) ? h.iid : riid;
    if (h.tag == MARSHAL_TAG_INPROC) {
        InprocData d;
        hr = ReadAll(pStm, &d, sizeof d);
        if (FAILED(hr))
            return hr;
        if (d.pid == uint64_t(getpid()))
            return TakeReference(d, want, ppv);
        // In-process data of another process: only a cross-process layer can tell. It
        // reads the data itself, so the stream goes back to just after the IID.
        LARGE_INTEGER back;
        // Steps back 16 bytes, the two 64-bit fields just read. The hook then finds the stream as
        // it would for its own tags, with header consumed and data unread.
        back.QuadPart = -LONGLONG(sizeof d);
        hr = pStm->Seek(back, STREAM_SEEK_CUR, nullptr);
        if (FAILED(hr))
            return hr;
    }
    const MarshalHooks* hooks = Hooks();
    if (hooks && hooks->unmarshal)
        return hooks->unmarshal(pStm, h.tag, want, ppv);
    return CO_E_OBJNOTCONNECTED;
}

HRESULT CoReleaseMarshalData(IStream* pStm) {
    if (!pStm)
        return E_INVALIDARG;
    Header h;
    HRESULT hr = ReadHeader(pStm, &h);
    if (FAILED(hr))
        return hr;
    if (h.tag == MARSHAL_TAG_INPROC) {
        InprocData d;
        hr = ReadAll(pStm, &d, sizeof d);
        if (FAILED(hr))
            return hr;
        // Erases the entry whatever its flags, so this also ends a table marshal, which
        // unmarshalling leaves in place.
        if (d.pid == uint64_t(getpid())) {
            IUnknown* unk = nullptr;
            {
                std::lock_guard<std::mutex> g(T().lock);
                auto it = T().entries.find(d.cookie);
                if (it == T().entries.end())
                    return CO_E_OBJNOTCONNECTED;
                unk = it->second.unk;
                T().entries.erase(it);
            }
            unk->Release();
            return S_OK;
        }
    }
    const MarshalHooks* hooks = Hooks();
    if (hooks && hooks->releaseMarshalData)
        return hooks->releaseMarshalData(pStm, h.tag, h.iid);
    return CO_E_OBJNOTCONNECTED;
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, LPUNKNOWN pUnk, LPSTREAM* ppStm) {
    if (!ppStm)
        return E_INVALIDARG;
    *ppStm = nullptr;
    IStream* stm = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stm);
    if (FAILED(hr))
        return hr;
    // A normal marshal gives the stream a single reference, so it can be unmarshalled once.
    hr = CoMarshalInterface(stm, riid, pUnk, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL);
    if (SUCCEEDED(hr)) {
        // Marshalling leaves the position behind the data; the receiver reads from the current
        // position, so the stream is rewound first.
        LARGE_INTEGER zero{};
        hr = stm->Seek(zero, STREAM_SEEK_SET, nullptr);
    }
    if (FAILED(hr)) {
        stm->Release();
        return hr;
    }
    *ppStm = stm;
    return S_OK;
}

// The stream is released even when unmarshalling fails, so the caller must not use pStm
// afterwards.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM pStm, REFIID iid, LPVOID* ppv) {
    if (!pStm)
        return E_INVALIDARG;
    HRESULT hr = CoUnmarshalInterface(pStm, iid, ppv);
    pStm->Release();
    return hr;
}
