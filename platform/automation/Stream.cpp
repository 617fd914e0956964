// Global memory blocks and the memory stream over them.
#include "platform/automation/ObjIdl.h"

#include "platform/base/LastError.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifndef ERROR_NOT_LOCKED
#define ERROR_NOT_LOCKED 158L
#endif
#ifndef STG_E_INVALIDFLAG
#define STG_E_INVALIDFLAG ((HRESULT)0x800300FFL)
#endif

namespace {

// What an HGLOBAL points to. Streams on one block share its mutex.
struct GlobalBlock {
    // BlockOf compares this tag before any other member of the block is used, so each entry point
    // can refuse a handle that is not a block.
    static constexpr uint32_t kMagic = 0x48474C42; // "HGLB"
    uint32_t magic = kMagic;
    std::mutex lock;
    std::vector<BYTE> bytes;
    std::atomic<LONG> locks{0};
};

// The handle is the block's own address, not the address of its bytes; callers turn the null
// result into their own error.
GlobalBlock* BlockOf(HGLOBAL h) {
    auto* b = static_cast<GlobalBlock*>(h);
    return b && b->magic == GlobalBlock::kMagic ? b : nullptr;
}

// Owns the block for every stream cloned from one CreateStreamOnHGlobal.
struct SharedBlock {
    // The count starts at 1 for the first stream, which takes that reference over without AddRef;
    // Clone adds one per copy and each stream's destructor gives one back.
    HGLOBAL handle;
    bool deleteOnRelease;
    std::atomic<LONG> refs{1};
    void AddRef() { refs.fetch_add(1); }
    void Release() {
        // fetch_sub returns the count from before the decrement, so 1 marks the last stream. With
        // deleteOnRelease false the block stays, and freeing it is up to whoever holds the handle.
        if (refs.fetch_sub(1) == 1) {
            if (deleteOnRelease)
                GlobalFree(handle);
            delete this;
        }
    }
};

// Each stream keeps its own position over bytes that its clones share. The constructor adopts a
// reference on the SharedBlock, so its caller must already hold one to give away.
class MemoryStream final : public IStream {
public:
    explicit MemoryStream(SharedBlock* shared) : shared_(shared), block_(BlockOf(shared->handle)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(refs_.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = refs_.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return ULONG(left);
    }

    // A short or empty read still succeeds, so callers must look at *pcbRead. With 11 bytes,
    // position 6 and cb 32, n is 5; at or past the end the first test gives 0, as the unsigned
    // size - pos_ would wrap there.
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(block_->lock);
        uint64_t size = block_->bytes.size();
        ULONG n = pos_ >= size ? 0 : ULONG(std::min<uint64_t>(cb, size - pos_));
        if (n)
            std::memcpy(pv, block_->bytes.data() + pos_, n);
        pos_ += n;
        if (pcbRead)
            *pcbRead = n;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv && cb)
            return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> g(block_->lock);
        // Seek caps pos_ at the largest int64_t, so adding a 32-bit cb cannot wrap and the limit
        // check holds.
        uint64_t end = pos_ + cb;
        if (end > kMaxSize)
            return STG_E_MEDIUMFULL;
        // Growing comes before the copy and the move of pos_, so a failed allocation leaves both
        // content and position as they were. Bytes between the old end and pos_ become zero.
        try {
            if (end > block_->bytes.size())
                block_->bytes.resize(size_t(end));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        if (cb)
            std::memcpy(block_->bytes.data() + pos_, pv, cb);
        pos_ = end;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }

    // A target past the end is accepted and changes no bytes until a write. On failure neither
    // pos_ nor *newPos is touched.
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        std::lock_guard<std::mutex> g(block_->lock);
        int64_t base;
        switch (origin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = int64_t(pos_);
            break;
        case STREAM_SEEK_END:
            base = int64_t(block_->bytes.size());
            break;
        default:
            return STG_E_INVALIDFUNCTION;
        }
        int64_t target;
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
            return STG_E_INVALIDFUNCTION;
        pos_ = uint64_t(target);
        if (newPos)
            newPos->QuadPart = pos_;
        return S_OK;
    }

    // Positions are left alone: a stream now past the end reads 0 bytes, and its next write fills
    // the gap with zeros.
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        if (size.QuadPart > kMaxSize)
            return STG_E_MEDIUMFULL;
        std::lock_guard<std::mutex> g(block_->lock);
        try {
            block_->bytes.resize(size_t(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }

    // Read and Write each take the lock for themselves, so none is held between them. Holding it
    // here would deadlock when target is a clone, because both share one non-recursive mutex.
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override {
        if (!target)
            return STG_E_INVALIDPOINTER;
        uint64_t left = cb.QuadPart, read = 0, written = 0;
        HRESULT hr = S_OK;
        BYTE buf[64 * 1024];
        while (left) {
            ULONG chunk = ULONG(std::min<uint64_t>(left, sizeof buf)), got = 0, put = 0;
            hr = Read(buf, chunk, &got);
            // Running out of source bytes ends the copy with S_OK: asked for 100 with 3 left, the
            // first pass moves 3 and the second gets 0.
            if (FAILED(hr) || got == 0)
                break;
            read += got;
            hr = target->Write(buf, got, &put);
            written += put;
            if (FAILED(hr))
                break;
            left -= got;
        }
        if (pcbRead)
            pcbRead->QuadPart = read;
        if (pcbWritten)
            pcbWritten->QuadPart = written;
        return hr;
    }

    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD flags) override {
        if (!st)
            return STG_E_INVALIDPOINTER;
        if (flags & ~DWORD(STATFLAG_NONAME | STATFLAG_NOOPEN))
            return STG_E_INVALIDFLAG;
        // Zeroing leaves pwcsName null whatever the flags, so the caller has no name to free.
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        std::lock_guard<std::mutex> g(block_->lock);
        st->cbSize.QuadPart = block_->bytes.size();
        st->grfMode = STGM_READWRITE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
        if (!out)
            return STG_E_INVALIDPOINTER;
        // The reference must exist before the constructor adopts it; if allocation fails it is
        // given back, and this stream's own reference keeps the block alive.
        shared_->AddRef();
        auto* copy = new (std::nothrow) MemoryStream(shared_);
        if (!copy) {
            shared_->Release();
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
        std::lock_guard<std::mutex> g(block_->lock);
        copy->pos_ = pos_;
        *out = copy;
        return S_OK;
    }

    HGLOBAL Handle() const { return shared_->handle; }

private:
    ~MemoryStream() { shared_->Release(); }

    static constexpr uint64_t kMaxSize = uint64_t(1) << 40;
    std::atomic<LONG> refs_{1};
    SharedBlock* shared_;
    // Cached from the handle, so a block the streams do not own must outlive them.
    GlobalBlock* block_;
    uint64_t pos_ = 0;
};

} // namespace

// The flags are ignored, and the result is a handle whose bytes are reached through GlobalLock.
HGLOBAL GlobalAlloc(UINT, SIZE_T dwBytes) {
    auto* b = new (std::nothrow) GlobalBlock;
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        b->bytes.resize(dwBytes); // always zeroed, which GMEM_ZEROINIT asks and the rest allows
    } catch (const std::exception&) {
        delete b;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return b;
}

// The handle stays the same, but growing may move the bytes, so a pointer from an earlier
// GlobalLock must be fetched again.
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT) {
    GlobalBlock* b = BlockOf(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(b->lock);
    try {
        b->bytes.resize(dwBytes);
    } catch (const std::exception&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return hMem;
}

LPVOID GlobalLock(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    b->locks.fetch_add(1);
    // A zero-byte block still has an address to hand out.
    return b->bytes.empty() ? static_cast<void*>(&b->bytes) : b->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    LONG cur = b->locks.load();
    // A failed exchange reloads cur, so the loop retries with the fresh count and never takes it
    // below zero.
    while (cur > 0 && !b->locks.compare_exchange_weak(cur, cur - 1)) {
    }
    if (cur <= 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    // cur is the count before the decrement, so 1 means the block is now unlocked. That also
    // returns FALSE; NO_ERROR tells it from a failure.
    if (cur == 1) {
        SetLastError(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    GlobalBlock* b = BlockOf(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> g(b->lock);
    return b->bytes.size();
}

// Null means success, and a refused handle comes back unchanged. The lock count is not consulted.
HGLOBAL GlobalFree(HGLOBAL hMem) {
    if (!hMem)
        return nullptr;
    GlobalBlock* b = BlockOf(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    b->magic = 0;
    delete b;
    return nullptr;
}

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
    if (!ppstm)
        return E_INVALIDARG;
    *ppstm = nullptr;
    bool own = fDeleteOnRelease;
    if (!hGlobal) {
        hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!hGlobal)
            return E_OUTOFMEMORY;
    } else if (!BlockOf(hGlobal)) {
        return E_INVALIDARG;
    }
    auto* shared = new (std::nothrow) SharedBlock{hGlobal, own};
    if (!shared) {
        if (own)
            GlobalFree(hGlobal);
        return E_OUTOFMEMORY;
    }
    // The stream takes over the initial reference of shared; if it cannot be built, Release drops
    // that reference and frees an owned block.
    auto* stream = new (std::nothrow) MemoryStream(shared);
    if (!stream) {
        shared->Release();
        return E_OUTOFMEMORY;
    }
    *ppstm = stream;
    return S_OK;
}

// Works only for streams made here; a null or foreign stream fails the cast. The handle is lent,
// so when the stream owns its block the caller must not free it.
HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal) {
    if (!phglobal)
        return E_INVALIDARG;
    *phglobal = nullptr;
    auto* ms = dynamic_cast<MemoryStream*>(pstm);
    if (!ms)
        return E_INVALIDARG;
    *phglobal = ms->Handle();
    return S_OK;
}
