// The thread's error object and the standard error-information object.
#include "platform/automation/OAIdl.h"

#include <atomic>
#include <mutex>
#include <string>

namespace {

// One reference-counted object behind two interfaces: it is filled in through ICreateErrorInfo and
// read through IErrorInfo. Getters and setters hold lock_, so a reader on another thread does not
// see a half-written field.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // IUnknown is answered through the IErrorInfo base whichever interface is asked, so
        // comparing IUnknown pointers identifies the object.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(refs_.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = refs_.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return ULONG(left);
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        *pGUID = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Give(source_, out); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Give(description_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Give(helpFile_, out); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
        if (!out)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        *out = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        std::lock_guard<std::mutex> g(lock_);
        guid_ = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Take(source_, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Take(description_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Take(helpFile_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
        std::lock_guard<std::mutex> g(lock_);
        helpContext_ = c;
        return S_OK;
    }

private:
    ~ErrorInfo() = default;

    // text refers to a field, so it is read after the lock is taken. An unset field comes back as
    // an empty BSTR with S_OK, not as null.
    HRESULT Give(const std::wstring& text, BSTR* out) {
        if (!out)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> g(lock_);
        *out = SysAllocStringLen(text.data(), UINT(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Take(std::wstring& field, LPOLESTR s) {
        std::lock_guard<std::mutex> g(lock_);
        // A null string empties the field.
        field = s ? s : L"";
        return S_OK;
    }

    // Starts at 1: that reference belongs to the caller of CreateErrorInfo.
    std::atomic<LONG> refs_{1};
    std::mutex lock_;
    GUID guid_ = GUID_NULL;
    std::wstring source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

// Releases the thread's error object when the thread ends.
struct ThreadErrorSlot {
    IErrorInfo* info = nullptr;
    ~ThreadErrorSlot() {
        if (info)
            info->Release();
    }
};

// Owns one reference to the object it holds.
thread_local ThreadErrorSlot t_error;

} // namespace

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0)
        return E_INVALIDARG;
    // Taken before the old reference is dropped, so setting the object already in the slot does
    // not destroy it.
    if (perrinfo)
        perrinfo->AddRef();
    IErrorInfo* old = t_error.info;
    t_error.info = perrinfo;
    // Released after the slot is updated, because a last Release runs a destructor, and that code
    // might use the slot.
    if (old)
        old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (!pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0)
        return E_INVALIDARG;
    *pperrinfo = t_error.info;
    // The slot's reference passes to the caller, so no AddRef is needed, and a second call returns
    // S_FALSE until another object is set.
    t_error.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo)
        return E_INVALIDARG;
    // The nothrow form reports failure as null, which becomes an HRESULT instead of an exception.
    auto* info = new (std::nothrow) ErrorInfo;
    if (!info) {
        *pperrinfo = nullptr;
        return E_OUTOFMEMORY;
    }
    *pperrinfo = static_cast<ICreateErrorInfo*>(info);
    return S_OK;
}
