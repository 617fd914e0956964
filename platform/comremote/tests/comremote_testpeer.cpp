// The other process of the cross-process tests and the benchmark.
//   comremote_testpeer [-Embedding]   serves CLSID_RemoteTest until killed (at most
//                                     two minutes, so a lost server cannot linger)
//   comremote_testpeer client         activates it, advises a callback, prints
//                                     "ready" and waits to be killed
//   comremote_testpeer service        the same server as a service of the manager
#include "platform/comremote/tests/RemoteTest.h"

#include "platform/base/Memory.h"
#include "platform/com/TypeInfo.h"
#include "platform/comremote/RemoteCom.h"
#include "platform/service/Service.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// Counts the TestObject instances alive in this process. The constructor and destructor maintain
// it and Live reports it, so a caller can check that its releases arrived here.
std::atomic<long> g_objects{0};

// Reference counting for Callback and TestObject. The count starts at one, so whoever creates an
// object owns the first reference. The destructor is protected, so objects go away through Release
// and must live on the heap.
template <class Itf> class Unknown : public Itf {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because refs_ no longer exists after the delete.
        ULONG r = --refs_;
        if (!r)
            delete this;
        return r;
    }

protected:
    virtual ~Unknown() = default;
    std::atomic<ULONG> refs_{1};
};

// The client's side of the callback tests. Notify returns the number it was given: Advise sends 1,
// Fire 2 and CallMarshalled 3, so the reply shows which path reached it.
class Callback final : public Unknown<IRemoteCallback> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRemoteCallback)) {
            *ppv = static_cast<IRemoteCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Notify(BSTR, LONG n, LONG* reply) override {
        *reply = n;
        return S_OK;
    }
};

class TestObject final : public Unknown<IRemoteTest> {
public:
    TestObject() { ++g_objects; }
    // Either pointer may be null, if nothing was advised or opened or if Unadvise came last.
    ~TestObject() override {
        if (callback_)
            callback_->Release();
        if (handedOver_)
            handedOver_->Release();
        --g_objects;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // One pointer serves all three interfaces, because IRemoteTest extends IDispatch.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, IID_IRemoteTest)) {
            *ppv = static_cast<IRemoteTest*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
        return platform::com::CreateTypeInfo(platform::com::InterfaceInfo<IRemoteTest>::Desc(), ti);
    }
    // Names resolve against the same description that Invoke and GetTypeInfo use, so the ids
    // returned here match what Invoke dispatches on.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return platform::com::DispGetIDsOfNames(platform::com::InterfaceInfo<IRemoteTest>::Desc(), names,
                                                count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* argErr) override {
        return platform::com::DispInvoke(static_cast<IRemoteTest*>(this),
                                         platform::com::InterfaceInfo<IRemoteTest>::Desc(), id, flags, params,
                                         result, excep, argErr);
    }

    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    // Copies by byte length, so embedded nulls and an odd number of bytes survive. A null string
    // stays null.
    HRESULT STDMETHODCALLTYPE EchoBstr(BSTR text, BSTR* copy) override {
        *copy =
            text ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text)) : nullptr;
        return S_OK;
    }
    // Both arguments are in/out: the old contents are freed here and the caller owns the
    // replacements. An integer 21 comes back as 42, and any other type comes back as the string
    // "changed".
    HRESULT STDMETHODCALLTYPE Swap(BSTR* text, VARIANT* value) override {
        // The new text must be built before the old string is freed, since it reads from it. A
        // null string counts as empty.
        std::wstring t = L"swapped:" + std::wstring(*text ? *text : L"");
        SysFreeString(*text);
        *text = SysAllocString(t.c_str());
        if (value->vt == VT_I4) {
            value->lVal *= 2;
        } else {
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = SysAllocString(L"changed");
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EchoVariant(VARIANT value, VARIANT* copy) override {
        // VariantCopy clears its destination first, so the out parameter must hold a valid empty
        // variant by then.
        VariantInit(copy);
        return VariantCopy(copy, &value);
    }
    // A count of 3 gives name0, name1 and name2, and zero gives an empty array. The strings are
    // stored directly in the array data, which then owns them.
    HRESULT STDMETHODCALLTYPE Names(LONG count, SAFEARRAY** names) override {
        // Refused before the cast to ULONG, which would turn a negative count into a huge one.
        if (count < 0)
            return E_INVALIDARG;
        SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, ULONG(count));
        for (LONG i = 0; i < count; ++i)
            static_cast<BSTR*>(sa->pvData)[i] = SysAllocString((L"name" + std::to_wstring(i)).c_str());
        *names = sa;
        return S_OK;
    }
    // Changes each field in place: id 4, name "a" and weight 1.5 come back as id 5, "a!" and 3.0,
    // with extra holding the integer 5.
    HRESULT STDMETHODCALLTYPE Record(RemoteRecord* r) override {
        r->id += 1;
        std::wstring n = std::wstring(r->name ? r->name : L"") + L"!";
        SysFreeString(r->name);
        r->name = SysAllocString(n.c_str());
        r->weight *= 2;
        // Frees whatever extra held before its type and value are overwritten.
        VariantClear(&r->extra);
        r->extra.vt = VT_I4;
        r->extra.lVal = r->id;
        return S_OK;
    }
    // Adds the arguments up as doubles, so a 64-bit value beyond 2^53 may be rounded. A set flag
    // adds 1, although VARIANT_TRUE itself is -1.
    HRESULT STDMETHODCALLTYPE Scalars(SHORT s, BYTE b, LONGLONG h, FLOAT f, DATE d, VARIANT_BOOL flag,
                                      DOUBLE* sum) override {
        *sum = double(s) + double(b) + double(h) + double(f) + d + (flag ? 1 : 0);
        return S_OK;
    }
    // The result comes from CoTaskMemAlloc and the caller frees it. Null input gives an empty
    // string.
    HRESULT STDMETHODCALLTYPE Text(const WCHAR* text, WCHAR** upper) override {
        std::wstring u(text ? text : L"");
        for (auto& c : u)
            c = wchar_t(std::towupper(c));
        *upper = static_cast<WCHAR*>(CoTaskMemAlloc((u.size() + 1) * sizeof(WCHAR)));
        // The extra character is the terminator.
        std::wmemcpy(*upper, u.c_str(), u.size() + 1);
        return S_OK;
    }
    // Bytes are unsigned, so 255 and 2 give 257. A size of zero gives 0.
    HRESULT STDMETHODCALLTYPE Bytes(LONG size, BYTE* data, LONG* checksum) override {
        LONG sum = 0;
        for (LONG i = 0; i < size; ++i)
            sum += data[i];
        *checksum = sum;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IRemoteCallback* callback, BSTR text, LONG* reply) override {
        if (!callback)
            return E_POINTER;
        // The new callback is referenced before the old one is released, so advising the same
        // pointer twice cannot destroy it in between.
        callback->AddRef();
        if (callback_)
            callback_->Release();
        callback_ = callback;
        return callback->Notify(text, 1, reply); // back into the caller during its call
    }
    // Calls the callback kept by an earlier Advise, after that call has returned. Without one it
    // fails.
    HRESULT STDMETHODCALLTYPE Fire(BSTR text, LONG* reply) override {
        if (!callback_)
            return E_UNEXPECTED;
        return callback_->Notify(text, 2, reply);
    }
    HRESULT STDMETHODCALLTYPE Unadvise() override {
        if (callback_)
            callback_->Release();
        // Clearing the pointer makes a second Unadvise do nothing and keeps the destructor from
        // releasing it again.
        callback_ = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenStream(BSTR content, IStream** stream) override {
        // TRUE ties the memory block to the stream, so the last release frees both.
        HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream);
        if (FAILED(hr))
            return hr;
        (*stream)->Write(content, SysStringByteLen(content), nullptr);
        // Writing left the position at the end, so the stream is rewound for the reader to start
        // at the first byte.
        LARGE_INTEGER zero{};
        (*stream)->Seek(zero, STREAM_SEEK_SET, nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadStream(IStream* stream, BSTR* content) override {
        std::vector<char> all;
        char buf[1000];
        ULONG got = 0;
        HRESULT hr;
        // The end is recognised by a read of zero bytes, because a short read may still be a
        // success. For example, 2500 bytes can arrive as 1000, 1000 and 500, followed by an empty
        // read.
        while (SUCCEEDED(hr = stream->Read(buf, sizeof buf, &got)) && got > 0)
            all.insert(all.end(), buf, buf + got);
        if (FAILED(hr))
            return hr;
        *content = SysAllocStringByteLen(all.data(), UINT(all.size()));
        return S_OK;
    }
    // The bytes are a marshalled interface reference. They are put into a memory stream,
    // unmarshalled to a callback, called once and released.
    HRESULT STDMETHODCALLTYPE CallMarshalled(BSTR bytes, LONG* reply) override {
        IStream* stm = nullptr;
        HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stm);
        if (FAILED(hr))
            return hr;
        stm->Write(bytes, SysStringByteLen(bytes), nullptr);
        LARGE_INTEGER zero{};
        stm->Seek(zero, STREAM_SEEK_SET, nullptr);
        IRemoteCallback* cb = nullptr;
        hr = CoUnmarshalInterface(stm, IID_IRemoteCallback, reinterpret_cast<void**>(&cb));
        // Released before the result is checked, so the failure path needs no cleanup of its own.
        stm->Release();
        if (FAILED(hr))
            return hr;
        hr = cb->Notify(bytes, 3, reply);
        cb->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Fail(BSTR description) override {
        ICreateErrorInfo* cei = nullptr;
        CreateErrorInfo(&cei);
        cei->SetDescription(description);
        cei->SetSource(const_cast<LPOLESTR>(L"RemoteTest"));
        IErrorInfo* ei = nullptr;
        cei->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei));
        // SetErrorInfo takes its own reference for the current thread, so both local ones are
        // released afterwards.
        SetErrorInfo(0, ei);
        ei->Release();
        cei->Release();
        return HRESULT(0x80040201L);
    }
    HRESULT STDMETHODCALLTYPE Pid(LONG* pid) override {
        *pid = LONG(getpid());
        return S_OK;
    }
    // The object being asked counts too, so a lone object reports 1.
    HRESULT STDMETHODCALLTYPE Live(LONG* objects) override {
        *objects = LONG(g_objects.load());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Nothing() override { return S_OK; }
    // Adds the blob's byte length to the element count of the array's first dimension: 10 bytes
    // and 3 elements give 13.
    HRESULT STDMETHODCALLTYPE Properties(BSTR blob, VARIANT properties, LONG* count) override {
        LONG n = LONG(SysStringByteLen(blob));
        if ((properties.vt & VT_ARRAY) && properties.parray)
            n += LONG(properties.parray->rgsabound[0].cElements);
        *count = n;
        return S_OK;
    }

    // Late-bound call through whatever IDispatch the caller passed; an exception's
    // description comes back as the result.
    HRESULT STDMETHODCALLTYPE CallDispatch(VARIANT target, BSTR name, LONG arg, VARIANT* result) override {
        VariantInit(result);
        if (target.vt != VT_DISPATCH || !target.pdispVal)
            return E_INVALIDARG;
        DISPID id = 0;
        HRESULT hr = target.pdispVal->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
        if (FAILED(hr))
            return hr;
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_I4;
        a.lVal = arg;
        DISPPARAMS params{&a, nullptr, 1, 0};
        // Zeroed so that strings the callee leaves out are null, which SysFreeString accepts.
        EXCEPINFO excep{};
        hr = target.pdispVal->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, &excep, nullptr);
        if (hr == DISP_E_EXCEPTION) {
            result->vt = VT_BSTR;
            // The description moves into the result without a copy, so only the other two strings
            // are freed here.
            result->bstrVal = excep.bstrDescription;
            SysFreeString(excep.bstrSource);
            SysFreeString(excep.bstrHelpFile);
            return S_OK;
        }
        return hr;
    }

    // A memory stream at `position`, handed over; the memory stream stays here so that
    // HandedOverState can tell what reached it.
    HRESULT STDMETHODCALLTYPE OpenHandOverStream(BSTR content, LONG position, IUnknown** stream) override {
        if (handedOver_)
            handedOver_->Release();
        // Cleared so that a failed creation leaves null here, not a released pointer. Only the
        // latest stream is kept.
        handedOver_ = nullptr;
        HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &handedOver_);
        if (FAILED(hr))
            return hr;
        handedOver_->Write(content, SysStringByteLen(content), nullptr);
        // The position is set after writing, which had moved it to the end. With 10 bytes of
        // content and position 4, 6 bytes remain to be read.
        LARGE_INTEGER at{};
        at.QuadPart = position;
        handedOver_->Seek(at, STREAM_SEEK_SET, nullptr);
        IStream* outer = nullptr;
        hr = platform::com::remote::CreateHandOverStream(handedOver_, &outer);
        if (FAILED(hr))
            return hr;
        *stream = outer;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE HandedOverState(BSTR* content, LONG* position) override {
        if (!handedOver_)
            return E_UNEXPECTED;
        ULARGE_INTEGER at{};
        LARGE_INTEGER zero{}, back{};
        // Seeking by zero from the current place reports the position. It is saved because reading
        // the content moves it, and restored below so that looking changes nothing.
        handedOver_->Seek(zero, STREAM_SEEK_CUR, &at);
        STATSTG st{};
        // Without STATFLAG_NONAME the call could return an allocated name that would have to be
        // freed.
        handedOver_->Stat(&st, STATFLAG_NONAME);
        std::string all(size_t(st.cbSize.QuadPart), '\0');
        handedOver_->Seek(zero, STREAM_SEEK_SET, nullptr);
        handedOver_->Read(all.data(), ULONG(all.size()), nullptr);
        back.QuadPart = LONGLONG(at.QuadPart);
        handedOver_->Seek(back, STREAM_SEEK_SET, nullptr);
        *content = SysAllocStringByteLen(all.data(), UINT(all.size()));
        *position = LONG(at.QuadPart);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Exported(LONG* count) override {
        *count = LONG(platform::com::remote::ExportedObjectCount());
        return S_OK;
    }

private:
    // Owned reference to the inner memory stream, not to the wrapper given to the caller.
    IStream* handedOver_ = nullptr;
    // Owned reference, null before Advise and after Unadvise.
    IRemoteCallback* callback_ = nullptr;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is a function-level static that is never deleted, so the counts are fixed and
    // QueryInterface adds no reference.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* obj = new TestObject;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        // Drops the creation reference. After a successful query the caller holds the only one,
        // and after a failed query this deletes the object.
        obj->Release();
        return hr;
    }
    // Locks have no effect, because the process lifetime is set by the timer in Serve or by the
    // service stop.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

int Serve() {
    static Factory factory;
    DWORD cookie = 0;
    // Registered suspended, so no activation comes in until CoResumeClassObjects.
    HRESULT hr = CoRegisterClassObject(CLSID_RemoteTest, &factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr))
        return 2;
    CoResumeClassObjects();
    // 1200 sleeps of 100 ms make 120 seconds. This thread only keeps the process alive.
    for (int i = 0; i < 1200; ++i)
        usleep(100 * 1000);
    return 0;
}

// Guards g_stop, which passes the stop request from Handler to ServiceMain.
std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;
SERVICE_STATUS_HANDLE g_handle;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};

// Needs g_handle to be set. Stop is accepted only while running, so the manager is not offered it
// during start or shutdown.
void Report(DWORD state) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP) {
        // Reported before the flag is set. Once woken, ServiceMain may report SERVICE_STOPPED at
        // once, and a late pending state would overwrite it.
        Report(SERVICE_STOP_PENDING);
        // Setting the flag under the lock keeps the wakeup from falling between the waiter's check
        // and its sleep.
        std::lock_guard<std::mutex> g(g_lock);
        g_stop = true;
        g_cv.notify_all();
    }
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
    g_handle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!g_handle)
        return;
    Report(SERVICE_START_PENDING);
    static Factory factory;
    DWORD cookie = 0;
    // Registered before SERVICE_RUNNING is reported, so the class is offered before anyone waiting
    // for that state goes on.
    CoRegisterClassObject(CLSID_RemoteTest, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    Report(SERVICE_RUNNING);
    std::unique_lock<std::mutex> g(g_lock);
    // The predicate covers spurious wakeups and a stop that arrived before the wait began.
    g_cv.wait(g, [] { return g_stop; });
    g.unlock();
    // Revoked before SERVICE_STOPPED, because the process may end soon after that report.
    CoRevokeClassObject(cookie);
    Report(SERVICE_STOPPED);
}

int Service() {
    WCHAR name[] = L"";
    // The null row ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    // Blocks while the service runs, with ServiceMain on a thread of its own. It fails when the
    // process was not started by the service manager.
    return StartServiceCtrlDispatcherW(table) ? 0 : 4;
}

int Client() {
    IRemoteTest* test = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest,
                                  reinterpret_cast<void**>(&test));
    if (FAILED(hr)) {
        std::printf("failed %08x\n", unsigned(hr));
        return 3;
    }
    auto* cb = new Callback;
    LONG reply = 0;
    BSTR text = SysAllocString(L"client");
    hr = test->Advise(cb, text, &reply);
    SysFreeString(text);
    std::printf("%s\n", SUCCEEDED(hr) ? "ready" : "advise failed");
    // Output to a pipe is buffered, and a killed process never flushes it, so the line must go out
    // now.
    std::fflush(stdout);
    // Stays alive for up to 120 seconds with the callback still advised, so that killing it leaves
    // the server holding a reference to a dead process.
    for (int i = 0; i < 1200; ++i)
        usleep(100 * 1000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // In the multithreaded apartment incoming calls arrive on other threads, so the sleeping and
    // waiting loops need no message pump.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (argc > 1 && std::strcmp(argv[1], "client") == 0)
        return Client();
    if (argc > 1 && std::strcmp(argv[1], "service") == 0)
        return Service();
    // Any other argument, -Embedding included, ends up here.
    return Serve();
}
