// Components across processes: activation of a test server, every automation type
// through generated proxies, callbacks during and after a call, streams both ways,
// error objects, liveness probes, the death of either side, access checks, and
// hostile bytes on the exporter endpoint.
#include "platform/comremote/tests/RemoteTest.h"
#include "sharedtypes/SharedTypes.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Guid.h"
#include "platform/base/Memory.h"
#include "platform/base/Text.h"
#include "platform/base/Machine.h"
#include "platform/comremote/RemoteCom.h"
#include "platform/comremote/RemoteInternal.h"
#include "platform/registry/Registry.h"
#include "platform/rpc/Ndr.h"
#include "platform/security/Security.h"
#include "platform/service/Service.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

// OpenSSL keeps random-generator state per thread; threads of the RPC runtime that are
// still going down when the process exits leave it behind. Nothing of ours is hidden.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker looks this function up by name, hence the C linkage. The pattern drops
    // reports whose allocation stack passes through libcrypto.
    return "leak:libcrypto.so\n";
}

// Handed to posix_spawn so that the spawned client gets this process's environment.
extern char** environ;

namespace {

// Holds one reference and gives it up at the end of the scope. Reading p or using the arrow adds
// no reference.
template <class T> struct Ptr {
    T* p = nullptr;
    ~Ptr() { reset(); }
    void reset() {
        if (p)
            p->Release();
        p = nullptr;
    }
    // Releases what is held before giving out the address, so one holder can serve several calls
    // in a row without leaking the earlier result.
    T** out() {
        reset();
        return &p;
    }
    void** vout() { return reinterpret_cast<void**>(out()); }
    T* operator->() const { return p; }
};

// The count starts at 1 for the stack object itself and Release never deletes. A count of 1
// therefore means that nobody else holds the object, which is what the tests wait for.
class Callback final : public IRemoteCallback {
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
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; } // lives on the test's stack
    // The reply combines both arguments so that one number checks them: n = 1 with "during" gives
    // 1 * 100 + 6 = 106. A null text counts as length 0.
    HRESULT STDMETHODCALLTYPE Notify(BSTR text, LONG n, LONG* reply) override {
        calls++;
        last = text ? text : L"";
        *reply = n * 100 + LONG(SysStringLen(text));
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> calls{0};
    std::wstring last;
};

// Creates the key under HKEY_CLASSES_ROOT if it is not there. Size is in bytes. A failed ASSERT
// leaves only this helper, so the calling test goes on with the failure recorded.
void SetValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
}

// The stored size covers the terminator. A null name writes the key's default value.
void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    SetValue(key, name, REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(wchar_t)));
}

void SetBinary(const std::wstring& key, const wchar_t* name, const std::vector<uint8_t>& value) {
    SetValue(key, name, REG_BINARY, value.data(), DWORD(value.size()));
}

// A self-relative descriptor whose DACL grants the SID (a string SID), or nobody.
void PermissionFor(const wchar_t* sid, std::vector<uint8_t>* rel) {
    // The descriptor is first built in absolute form, pointing at the list on this stack, and then
    // packed into one block that the registry can hold. The result goes out through a parameter
    // because ASSERT needs a function returning void.
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // Room for the list header (8 bytes) and one entry: 8 bytes of header and mask plus a SID of
    // at most 68 bytes, 84 in all.
    alignas(8) uint8_t aclBuf[128];
    PACL acl = reinterpret_cast<PACL>(aclBuf);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBuf, ACL_REVISION));
    // Without a SID the list stays empty. An empty list that is present grants nobody, whereas a
    // missing list would grant everyone, so it is still set on the descriptor below.
    if (sid) {
        PSID granted = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(sid, &granted));
        // The result is kept and checked after LocalFree, since a failing ASSERT would return
        // before the SID is freed.
        BOOL added = AddAccessAllowedAce(acl, ACL_REVISION, 1, granted);
        LocalFree(granted);
        ASSERT_TRUE(added);
    }
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    // The first call has no buffer and serves only to learn the needed length. The second one
    // fills the buffer.
    DWORD len = 0;
    MakeSelfRelativeSD(&sd, nullptr, &len);
    rel->assign(len, 0);
    ASSERT_TRUE(MakeSelfRelativeSD(&sd, rel->data(), &len));
}

// The path is relative to HKEY_CLASSES_ROOT, where SetValue opens its keys.
std::wstring ClassKey() {
    return L"CLSID\\" + platform::com::GuidString(CLSID_RemoteTest);
}

// Waits, bounded, for a condition another process brings about.
template <class F> bool Eventually(F f, int ms = 15000) {
    // Only the sleeps count towards the limit, not the time spent in f, so slow conditions stretch
    // the wait. The default allows 15000 / 20 = 750 tries, plus the last one after the loop.
    for (int waited = 0; waited < ms; waited += 20) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

// Each test gets the class registered as a local server and calls Activate when it wants a running
// one. Activate fills test and servers, and TearDown ends whatever those processes left running.
class RemoteCom : public ::testing::Test {
protected:
    void SetUp() override {
        // S_OK rather than S_FALSE shows that COM was not yet initialised on this thread, so the
        // single CoUninitialize in TearDown balances it.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        SetString(ClassKey() + L"\\LocalServer32", nullptr,
                  platform::FromUtf8(testsupport::BinPath("comremote_testpeer")));
    }
    void TearDown() override {
        // The proxy goes first, while its server is alive and COM is still initialised.
        test.reset();
        for (pid_t pid : servers)
            ::kill(pid, SIGKILL);
        // A server started by activation that the test never asked for its pid.
        std::ifstream f(platform::MachinePath("run/com/classes/" +
                                              platform::ToUtf8(platform::com::GuidString(CLSID_RemoteTest))));
        // The checks matter for kill: a pid of 0 would signal the whole process group, and this
        // process's own pid would end the test run.
        long pid = 0;
        if (f >> pid && pid > 0 && pid != getpid())
            ::kill(pid_t(pid), SIGKILL);
        CoUninitialize();
    }
    // A failed ASSERT returns from here only, so the test itself continues. The pid is stored
    // before the proxy check, which lets TearDown end the server even if that check fails.
    void Activate() {
        ASSERT_EQ(
            CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, test.vout()),
            S_OK);
        LONG pid = 0;
        ASSERT_EQ(test->Pid(&pid), S_OK);
        // A different pid proves that the object lives in another process and was not created in
        // this one.
        ASSERT_NE(pid, LONG(getpid()));
        servers.push_back(pid_t(pid));
        ASSERT_TRUE(platform::com::remote::IsProxy(test.p));
    }

    Ptr<IRemoteTest> test;
    std::vector<pid_t> servers;
};

} // namespace

TEST_F(RemoteCom, ActivationStartsTheServerOnceAndReusesIt) {
    Activate();
    Ptr<IRemoteTest> second;
    // CLSCTX_ALL would accept an in-process server too, but the fixture registers only
    // LocalServer32, so this also ends at the running process.
    ASSERT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_ALL, IID_IRemoteTest, second.vout()), S_OK);
    LONG pid = 0;
    ASSERT_EQ(second->Pid(&pid), S_OK);
    EXPECT_EQ(pid_t(pid), servers[0]); // the running server, not a second one
    LONG live = 0;
    ASSERT_EQ(test->Live(&live), S_OK);
    // Two activations answered by one process leave two live objects there, the one in test and
    // the one in second.
    EXPECT_EQ(live, 2);
}

TEST_F(RemoteCom, ActivationFailures) {
    // {3C5A8E20-91B4-4D2F-A6E1-7B0C2D4E6FFF}: nothing registered.
    CLSID unknown = CLSID_RemoteTest;
    // Changing the last byte gives a class that differs from the registered one. It must be tried
    // before the loop below, which writes a LocalServer32 key for it.
    unknown.Data4[7] = 0xFF;
    Ptr<IUnknown> unk;
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unk.vout()),
              REGDB_E_CLASSNOTREG);

    // The first program cannot be started at all. The second starts but ends without offering the
    // class. The caller sees the same error for both.
    struct Case {
        const char* what;
        std::wstring command;
    } cases[] = {
        {"missing program", L"/nonexistent/server"},
        {"program that exits at once", L"/bin/true"},
    };
    std::wstring key = L"CLSID\\" + platform::com::GuidString(unknown) + L"\\LocalServer32";
    for (const auto& c : cases) {
        // Each round overwrites the same default value, so every activation has to read the
        // command afresh.
        SetString(key, nullptr, c.command);
        EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unk.vout()),
                  CO_E_SERVER_EXEC_FAILURE)
            << c.what;
    }
}

TEST_F(RemoteCom, AutomationTypesCrossExactly) {
    Activate();
    LONG sum = 0;
    ASSERT_EQ(test->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    // BSTRs keep their byte length, odd ones and embedded zeros included.
    for (UINT len : {0u, 1u, 7u, 75u * 1024u}) {
        std::string bytes(len, '\0');
        // The pattern runs through all 256 byte values. The first zero is at i = 73 (73 * 7 + 1 =
        // 512, which is 0 in a byte), so the longest string has zeros inside it.
        for (UINT i = 0; i < len; ++i)
            bytes[i] = char(i * 7 + 1);
        CComBSTR in;
        // Attach takes over the string as it is, which keeps the exact byte length.
        in.Attach(SysAllocStringByteLen(bytes.data(), len));
        BSTR out = nullptr;
        ASSERT_EQ(test->EchoBstr(in, &out), S_OK);
        // Holds for length 0 as well: an empty string must come back empty and not as null. The
        // null case is tested separately below.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(SysStringByteLen(out), len);
        EXPECT_EQ(std::memcmp(out, bytes.data(), len), 0);
        SysFreeString(out);
    }
    // Starts as a value that is not null, so finding null afterwards proves that the call wrote
    // it.
    BSTR none = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(test->EchoBstr(nullptr, &none), S_OK);
    EXPECT_EQ(none, nullptr);

    // [in, out]: the old values are replaced.
    BSTR text = SysAllocString(L"abc");
    // The number 21 comes back as 42 in the same variant, and the string variant further down
    // comes back as another string.
    CComVariant value(LONG(21));
    ASSERT_EQ(test->Swap(&text, &value), S_OK);
    EXPECT_STREQ(text, L"swapped:abc");
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 42);
    CComVariant other(L"x");
    ASSERT_EQ(test->Swap(&text, &other), S_OK);
    EXPECT_STREQ(other.bstrVal, L"changed");
    // One free is enough after two swaps, because each call already freed the string it replaced.
    SysFreeString(text);

    // Nested VARIANT and SAFEARRAY.
    SAFEARRAY* inner = SafeArrayCreateVector(VT_BSTR, 0, 2);
    // The second element stays null on purpose: it has to arrive as null and not as an empty
    // string.
    static_cast<BSTR*>(inner->pvData)[0] = SysAllocString(L"one");
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    // The outer array takes over the inner one, and the variant below takes over the outer, so its
    // destructor frees everything built here.
    VARIANT* cells = static_cast<VARIANT*>(outer->pvData);
    cells[0].vt = VT_ARRAY | VT_BSTR;
    cells[0].parray = inner;
    cells[1].vt = VT_R8;
    cells[1].dblVal = 2.5;
    CComVariant nested;
    nested.vt = VT_ARRAY | VT_VARIANT;
    nested.parray = outer;
    CComVariant copy;
    ASSERT_EQ(test->EchoVariant(nested, &copy), S_OK);
    ASSERT_EQ(copy.vt, VT_ARRAY | VT_VARIANT);
    VARIANT* back = static_cast<VARIANT*>(copy.parray->pvData);
    ASSERT_EQ(back[0].vt, VT_ARRAY | VT_BSTR);
    EXPECT_STREQ(static_cast<BSTR*>(back[0].parray->pvData)[0], L"one");
    EXPECT_EQ(static_cast<BSTR*>(back[0].parray->pvData)[1], nullptr);
    EXPECT_EQ(back[1].dblVal, 2.5);

    SAFEARRAY* names = nullptr;
    ASSERT_EQ(test->Names(3, &names), S_OK);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->rgsabound[0].cElements, 3u);
    // The last of three names has index 2, so the whole array has crossed and not just its start.
    EXPECT_STREQ(static_cast<BSTR*>(names->pvData)[2], L"name2");
    SafeArrayDestroy(names);
    // An invalid pointer on purpose: a proxy that read or freed the old value of an [out]
    // parameter would crash here.
    names = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_EQ(test->Names(-1, &names), E_INVALIDARG);
    EXPECT_EQ(names, nullptr); // [out] values are nulled on failure

    RemoteRecord rec{};
    // The record goes in and comes back changed: id 6 becomes 7, weight 1.25 becomes 2.5, and the
    // string in extra gives way to a number, so a variant may change its type on the way back.
    rec.id = 6;
    rec.name = SysAllocString(L"rec");
    rec.weight = 1.25;
    rec.extra.vt = VT_BSTR;
    rec.extra.bstrVal = SysAllocString(L"old");
    ASSERT_EQ(test->Record(&rec), S_OK);
    EXPECT_EQ(rec.id, 7);
    EXPECT_STREQ(rec.name, L"rec!");
    EXPECT_EQ(rec.weight, 2.5);
    EXPECT_EQ(rec.extra.vt, VT_I4);
    EXPECT_EQ(rec.extra.lVal, 7);
    // The strings in the record are now those stored by the call, and they belong to the caller.
    SysFreeString(rec.name);
    VariantClear(&rec.extra);

    double total = 0;
    // 1LL << 40 does not fit 32 bits, so a value cut short on the way would show in the total.
    ASSERT_EQ(test->Scalars(-3, 250, 1LL << 40, 0.5f, 100.25, VARIANT_TRUE, &total), S_OK);
    // Exact comparison works because each term and the sum, 2^40 + 348.75, fit a double without
    // rounding. VARIANT_TRUE is -1 as a value but enters the sum as 1.
    EXPECT_EQ(total, -3.0 + 250 + double(1LL << 40) + 0.5 + 100.25 + 1);

    WCHAR* upper = nullptr;
    ASSERT_EQ(test->Text(L"mixed Case", &upper), S_OK);
    EXPECT_STREQ(upper, L"MIXED CASE");
    // A returned string of this kind is task memory, which the caller frees with CoTaskMemFree and
    // not as a BSTR.
    CoTaskMemFree(upper);

    std::vector<BYTE> data(1000);
    LONG expect = 0;
    // Bytes wrap at 256, so the data is three full runs of 0 to 255 and one of 0 to 231: 3 * 32640
    // + 26796 = 124716.
    for (size_t i = 0; i < data.size(); ++i)
        expect += (data[i] = BYTE(i));
    LONG checksum = 0;
    ASSERT_EQ(test->Bytes(LONG(data.size()), data.data(), &checksum), S_OK);
    EXPECT_EQ(checksum, expect);
}

TEST_F(RemoteCom, DispatchOnAProxyCallsAcross) {
    Activate();
    // Lower case on purpose: names are matched without regard to case, so this finds Add.
    LPOLESTR name = const_cast<LPOLESTR>(L"add");
    DISPID id = 0;
    ASSERT_EQ(test->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    CComVariant args[2] = {CComVariant(LONG(5)), CComVariant(LONG(8))}; // reversed order
    // Two positional arguments and no named ones. Element 0 is the last parameter, so this is
    // Add(8, 5).
    DISPPARAMS params{args, nullptr, 2, 0};
    CComVariant result;
    ASSERT_EQ(test->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.lVal, 13);
}

TEST_F(RemoteCom, CallbacksDuringTheCallAndAfterwards) {
    Activate();
    Callback cb;
    CComBSTR during(L"during");
    LONG reply = 0;
    // The server calls Notify here while this thread is still waiting for Advise to return, so
    // this process has to serve calls during its own call.
    ASSERT_EQ(test->Advise(&cb, during, &reply), S_OK);
    EXPECT_EQ(reply, 100 + 6);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_GT(cb.refs.load(), 1u); // the server keeps its proxy, which holds our object

    CComBSTR after(L"afterwards");
    // The server now uses the callback it kept from Advise, outside that call. It passes 2 this
    // time, so ten characters give 210.
    ASSERT_EQ(test->Fire(after, &reply), S_OK);
    EXPECT_EQ(reply, 200 + 10);
    EXPECT_EQ(cb.calls, 2);
    EXPECT_EQ(cb.last, L"afterwards");

    // Several threads calling at once, each called back.
    std::vector<std::thread> threads;
    // An ASSERT in a worker thread would not stop the test, so the threads only count good
    // answers, and the total of 4 * 10 is checked after they are joined.
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                LONG r = 0;
                if (test->Fire(after, &r) == S_OK && r == 210)
                    ok++;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 40);

    ASSERT_EQ(test->Unadvise(), S_OK);
    // The server's release may arrive after Unadvise has returned, hence the wait. It also keeps
    // the stack object in place until nobody refers to it.
    EXPECT_TRUE(Eventually([&] { return cb.refs.load() == 1; }));
}

TEST_F(RemoteCom, StreamsCrossBothWays) {
    Activate();
    std::string content = "stream content \x01\x02 with bytes";
    CComBSTR in;
    in.Attach(SysAllocStringByteLen(content.data(), UINT(content.size())));
    Ptr<IStream> stm;
    ASSERT_EQ(test->OpenStream(in, stm.out()), S_OK);
    ASSERT_TRUE(platform::com::remote::IsProxy(stm.p));
    char buf[100] = {};
    ULONG got = 0;
    ASSERT_EQ(stm->Read(buf, 6, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "stream");
    ULARGE_INTEGER pos{};
    LARGE_INTEGER move{};
    // A move of 0 from the end gives the size as the position. It also leaves the stream at its
    // end, which is why it is rewound before it is handed back below.
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, content.size());
    STATSTG st{};
    ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, content.size());
    Ptr<IStream> clone;
    ASSERT_EQ(stm->Clone(clone.out()), S_OK);

    // A stream of ours read by the server.
    Ptr<IStream> mine;
    // TRUE makes the stream free its memory with its last reference.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, mine.out()), S_OK);
    std::string payload(10000, 'q');
    mine->Write(payload.data(), ULONG(payload.size()), nullptr);
    // Writing left the position at the end. Without the rewind the server would have nothing to
    // read.
    mine->Seek(move, STREAM_SEEK_SET, nullptr);
    BSTR read = nullptr;
    ASSERT_EQ(test->ReadStream(mine.p, &read), S_OK);
    EXPECT_EQ(SysStringByteLen(read), payload.size());
    SysFreeString(read);

    // Its own stream, handed back, is the object itself again on the server side.
    move.QuadPart = 0;
    stm->Seek(move, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(test->ReadStream(stm.p, &read), S_OK);
    EXPECT_EQ(SysStringByteLen(read), content.size());
    SysFreeString(read);
}

// A stream the server hands over is read from the copy that came with the reference:
// the owner's stream does not move until the first write, which lands at the reader's
// position; the reference is the caller's, released with its proxy.
TEST_F(RemoteCom, AHandedOverStreamIsReadFromItsCopyAndWrittenThroughAtTheReadersPosition) {
    Activate();
    // The baseline for the last check on this stream, where the number of exported objects must be
    // back at this value.
    LONG before = 0;
    ASSERT_EQ(test->Exported(&before), S_OK);
    std::string content = "0123456789abcdef";
    CComBSTR in;
    in.Attach(SysAllocStringByteLen(content.data(), UINT(content.size())));
    Ptr<IUnknown> object;
    // The 4 is where the owner's stream stands when it is handed over, and so where the reader
    // starts.
    ASSERT_EQ(test->OpenHandOverStream(in, 4, object.out()), S_OK);
    Ptr<IStream> stm;
    ASSERT_EQ(object->QueryInterface(IID_IStream, stm.vout()), S_OK);
    // Asks the server about its own stream without going through the proxy under test, so that
    // reads served from the copy and calls that reach the owner can be told apart. It uses EXPECT
    // because a lambda that returns a value cannot use ASSERT.
    auto owner = [&](std::string* bytes) {
        BSTR text = nullptr;
        LONG position = -1;
        EXPECT_EQ(test->HandedOverState(&text, &position), S_OK);
        bytes->assign(reinterpret_cast<const char*>(text), SysStringByteLen(text));
        SysFreeString(text);
        return position;
    };

    STATSTG st{};
    ASSERT_EQ(stm->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, content.size());
    EXPECT_EQ(st.type, DWORD(STGTY_STREAM));
    char buf[32] = {};
    ULONG got = 0;
    // Takes positions 4 to 7. The reader now stands at 8 while the owner stays at 4.
    ASSERT_EQ(stm->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "4567"); // from the owner's position
    LARGE_INTEGER move{};
    ULARGE_INTEGER pos{};
    // Three before the end of 16 bytes is 13. The read that follows asks for 32 bytes and gets the
    // remaining 3, still with S_OK.
    move.QuadPart = -3;
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 13u);
    ASSERT_EQ(stm->Read(buf, sizeof buf, &got), S_OK);
    EXPECT_EQ(std::string(buf, got), "def");
    std::string seen;
    EXPECT_EQ(owner(&seen), 4); // nothing of that reached the owner
    EXPECT_EQ(seen, content);

    move.QuadPart = 2;
    ASSERT_EQ(stm->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    ULONG put = 0;
    // The write ends the use of the copy. The owner is first moved to the reader's position 2,
    // then two bytes are written there.
    ASSERT_EQ(stm->Write("XY", 2, &put), S_OK);
    EXPECT_EQ(put, 2u);
    // The same number as before for another reason: the owner was moved to 2 and wrote 2 bytes.
    EXPECT_EQ(owner(&seen), 4);
    EXPECT_EQ(seen, "01XY456789abcdef");
    ASSERT_EQ(stm->Read(buf, 3, &got), S_OK); // through the owner from now on
    EXPECT_EQ(std::string(buf, got), "456");
    // Three bytes read through the owner moved it from 4 to 7, so the reader and the owner now
    // share one position.
    EXPECT_EQ(owner(&seen), 7);

    LONG held = 0;
    ASSERT_EQ(test->Exported(&held), S_OK);
    // object and stm are two interfaces of one remote object, so the server counts it once.
    EXPECT_EQ(held, before + 1);
    // Both holders have to go before the server can drop the object. The release may take a moment
    // to arrive, so the count is polled.
    stm.reset();
    object.reset();
    EXPECT_TRUE(Eventually([&] { return test->Exported(&held) == S_OK && held == before; }));

    // Handed to the server in a call, a stream is a plain reference: the server's reads
    // move it here.
    Ptr<IStream> memory, mine;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, memory.out()), S_OK);
    memory->Write(content.data(), ULONG(content.size()), nullptr);
    LARGE_INTEGER zero{};
    memory->Seek(zero, STREAM_SEEK_SET, nullptr);
    // The new stream stands on memory, so reads made through it show up in memory's position.
    ASSERT_EQ(platform::com::remote::CreateHandOverStream(memory.p, mine.out()), S_OK);
    BSTR read = nullptr;
    ASSERT_EQ(test->ReadStream(mine.p, &read), S_OK);
    EXPECT_EQ(SysStringByteLen(read), content.size());
    SysFreeString(read);
    // A move of 0 from the current position changes nothing and only reports it: all 16 bytes were
    // read from here.
    ASSERT_EQ(memory->Seek(zero, STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, content.size());
}

TEST_F(RemoteCom, MarshalStreamsTravelToAnotherProcess) {
    Activate();
    struct Case {
        const char* what;
        DWORD context;
    } cases[] = {{"object reference", MSHCTX_LOCAL}, {"in-process form", MSHCTX_INPROC}};
    // The reference travels as plain bytes in a BSTR and not as an interface parameter, so the
    // server has to unmarshal it by itself. Both contexts must give bytes that work in another
    // process.
    for (const auto& c : cases) {
        Callback cb;
        Ptr<IStream> stm;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stm.out()), S_OK);
        ASSERT_EQ(CoMarshalInterface(stm.p, IID_IRemoteCallback, &cb, c.context, nullptr, MSHLFLAGS_NORMAL),
                  S_OK);
        STATSTG st{};
        // The size says how many bytes the marshaller wrote. STATFLAG_NONAME leaves the name out,
        // so there is nothing to free.
        stm->Stat(&st, STATFLAG_NONAME);
        std::string bytes(size_t(st.cbSize.QuadPart), '\0');
        LARGE_INTEGER zero{};
        // The marshaller left the position behind its data, so the stream is rewound before the
        // copy is read.
        stm->Seek(zero, STREAM_SEEK_SET, nullptr);
        stm->Read(bytes.data(), ULONG(bytes.size()), nullptr);
        CComBSTR blob;
        blob.Attach(SysAllocStringByteLen(bytes.data(), UINT(bytes.size())));
        LONG reply = 0;
        ASSERT_EQ(test->CallMarshalled(blob, &reply), S_OK) << c.what;
        // The callback was called with 3 and a text as long as the blob, counted in characters and
        // not in bytes.
        EXPECT_EQ(reply, 300 + LONG(SysStringLen(blob))) << c.what;
        EXPECT_EQ(cb.calls, 1) << c.what;
        // A normal reference is used up by one unmarshal, so nothing should hold cb afterwards.
        // The wait also matters because cb goes away at the end of this round.
        EXPECT_TRUE(Eventually([&] { return cb.refs.load() == 1; })) << c.what;
    }
}

TEST_F(RemoteCom, ErrorObjectsCross) {
    Activate();
    CComBSTR desc(L"it went wrong");
    EXPECT_EQ(test->Fail(desc), HRESULT(0x80040201L));
    IErrorInfo* ei = nullptr;
    // S_OK means that an error object was set on this thread; without one the result would be
    // S_FALSE. The call also takes the object off the thread, so it can be fetched just once.
    ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
    BSTR text = nullptr, source = nullptr;
    ei->GetDescription(&text);
    ei->GetSource(&source);
    EXPECT_STREQ(text, L"it went wrong");
    EXPECT_STREQ(source, L"RemoteTest");
    SysFreeString(text);
    SysFreeString(source);
    ei->Release();
}

TEST_F(RemoteCom, IdentityAndLiveness) {
    Activate();
    Ptr<IUnknown> a, b;
    // COM requires every interface of an object to give the same IUnknown pointer. One is asked
    // for directly and the other by way of IDispatch, and they must match on the proxy too.
    ASSERT_EQ(test->QueryInterface(IID_IUnknown, a.vout()), S_OK);
    Ptr<IDispatch> disp;
    ASSERT_EQ(test->QueryInterface(IID_IDispatch, disp.vout()), S_OK);
    ASSERT_EQ(disp->QueryInterface(IID_IUnknown, b.vout()), S_OK);
    EXPECT_EQ(a.p, b.p);
    Ptr<IUnknown> none;
    EXPECT_EQ(test->QueryInterface(IID_IStream, none.vout()), E_NOINTERFACE);
    // No object has the null interface, so a living one answers E_NOINTERFACE while a lost one
    // gives a disconnection code. That makes this query a probe, used again in the next test.
    EXPECT_EQ(test->QueryInterface(IID_NULL, none.vout()), E_NOINTERFACE); // alive
}

TEST_F(RemoteCom, KillingTheServerDisconnectsItsProxies) {
    Activate();
    Ptr<IStream> stm;
    CComBSTR in(L"x");
    ASSERT_EQ(test->OpenStream(in, stm.out()), S_OK);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    // Signal 0 sends nothing and only tests whether the process exists. A process that ended but
    // was not yet waited for still counts as existing, so the loop lasts until it is fully gone.
    ASSERT_TRUE(Eventually([&] { return ::kill(servers[0], 0) != 0; }));
    // Either code will do: the COM one for a lost object, or 0x800706BA, the HRESULT form of
    // RPC_S_SERVER_UNAVAILABLE.
    auto disconnected = [](HRESULT hr) { return hr == RPC_E_DISCONNECTED || hr == HRESULT(0x800706BAL); };
    LONG sum = 0;
    EXPECT_TRUE(disconnected(test->Add(1, 2, &sum)));
    Ptr<IUnknown> none;
    EXPECT_TRUE(disconnected(test->QueryInterface(IID_NULL, none.vout())));
    char c;
    // The stream is a separate remote object of the same process, so it has to be lost along with
    // the first one.
    EXPECT_TRUE(disconnected(stm->Read(&c, 1, nullptr)));
    EXPECT_TRUE(disconnected(test->Nothing())); // and stays so
}

TEST_F(RemoteCom, KillingTheClientReleasesItsReferences) {
    Activate();
    LONG live = 0;
    ASSERT_EQ(test->Live(&live), S_OK);
    ASSERT_EQ(live, 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The client's standard output becomes the write end of the pipe, and the read end is closed
    // in the child.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe = testsupport::BinPath("comremote_testpeer");
    char* argv[] = {exe.data(), const_cast<char*>("client"), nullptr};
    pid_t client = 0;
    ASSERT_EQ(posix_spawn(&client, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The write end is already closed on this side. If the client dies without a word, fgets sees
    // the end of the pipe and does not wait for ever.
    FILE* p = ::fdopen(fds[0], "r");
    char line[64] = {};
    // Waiting for this line orders the two processes: the count is asked for only after the client
    // has reported.
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    std::fclose(p);
    EXPECT_STREQ(line, "ready\n");
    ASSERT_EQ(test->Live(&live), S_OK);
    EXPECT_EQ(live, 2);
    ::kill(client, SIGKILL);
    // The client is collected so that it does not stay behind as a zombie.
    int status = 0;
    ::waitpid(client, &status, 0);
    // SIGKILL gives the client no chance to release anything, so the server has to notice the
    // death by itself and drop the reference.
    EXPECT_TRUE(Eventually([&] { return test->Live(&live) == S_OK && live == 1; }));
}

TEST_F(RemoteCom, LaunchPermissionIsChecked) {
    // An AppID whose descriptor grants nobody (an empty DACL).
    std::wstring appid = L"{3C5A8E20-91B4-4D2F-A6E1-7B0C2D4E6F10}";
    // The class names only the AppID. The permission is stored under that AppID's own key.
    SetString(ClassKey(), L"AppID", appid);
    std::vector<uint8_t> rel;
    ASSERT_NO_FATAL_FAILURE(PermissionFor(nullptr, &rel));
    SetBinary(L"AppID\\" + appid, L"LaunchPermission", rel);
    Ptr<IRemoteTest> denied;
    EXPECT_EQ(
        CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, denied.vout()),
        E_ACCESSDENIED);

    // Everyone: let in.
    ASSERT_NO_FATAL_FAILURE(PermissionFor(L"S-1-1-0", &rel));
    // The same value is replaced, so the second activation passes only if the new descriptor is
    // used and not an earlier answer.
    SetBinary(L"AppID\\" + appid, L"LaunchPermission", rel);
    EXPECT_EQ(
        CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, denied.vout()),
        S_OK);
    // Activate was not used, so the pid has to be recorded by hand for TearDown. The holder now
    // has a working proxy in spite of its name.
    LONG pid = 0;
    if (denied.p && denied->Pid(&pid) == S_OK)
        servers.push_back(pid_t(pid));
}

TEST_F(RemoteCom, AccessPermissionIsChecked) {
    // Launching is allowed (no LaunchPermission: our own uid), calls are not.
    std::wstring appid = L"{3C5A8E20-91B4-4D2F-A6E1-7B0C2D4E6F12}";
    SetString(ClassKey(), L"AppID", appid);
    std::vector<uint8_t> rel;
    ASSERT_NO_FATAL_FAILURE(PermissionFor(nullptr, &rel));
    SetBinary(L"AppID\\" + appid, L"AccessPermission", rel);
    Ptr<IRemoteTest> denied;
    // The refusal comes after launching was allowed, so a server may be running whose pid cannot
    // be asked for. TearDown finds it through the class file.
    EXPECT_EQ(
        CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, denied.vout()),
        E_ACCESSDENIED);
}

TEST_F(RemoteCom, HostileBytesOnTheExporterAreRefused) {
    Activate();
    // An exporter's endpoint carries its process id, so the address follows from the pid that
    // Activate recorded.
    std::wstring endpoint = L"com-" + std::to_wstring(servers[0]);
    RPC_WSTR text = nullptr;
    ASSERT_EQ(RpcStringBindingComposeW(nullptr, const_cast<RPC_WSTR>(L"ncalrpc"), nullptr,
                                       const_cast<RPC_WSTR>(endpoint.c_str()), nullptr, &text),
              RPC_S_OK);
    RPC_BINDING_HANDLE b = nullptr;
    ASSERT_EQ(RpcBindingFromStringBindingW(text, &b), RPC_S_OK);
    RpcStringFreeW(&text);
    // {6A3E2F10-7C1B-4E55-9B0D-2C8F4A1E0B01}, the exporter's interface.
    RPC_INTERFACE_SPEC spec{
        {{0x6A3E2F10, 0x7C1B, 0x4E55, {0x9B, 0x0D, 0x2C, 0x8F, 0x4A, 0x1E, 0x0B, 0x01}}, {0, 0}},
        0,
        nullptr,
        0,
        nullptr};
    // Bodies for a raw call beneath the proxies: empty, too short to be complete, and longer ones
    // filled with a single value.
    std::vector<std::vector<uint8_t>> inputs = {
        {},
        {1, 2, 3},
        std::vector<uint8_t>(20, 0),    // a null session
        std::vector<uint8_t>(64, 0xFF), // an unknown session
        std::vector<uint8_t>(200, 0x41),
    };
    // Twelve operations with five inputs each make 60 calls, all on one binding, so the server
    // must go on answering after every refusal.
    for (unsigned op = 0; op < 12; ++op) {
        for (const auto& in : inputs) {
            std::vector<uint8_t> out;
            // An error status from the call itself also counts as a refusal; only an answer that
            // came back is looked into.
            RPC_STATUS s = platform::rpc::ClientCall(b, &spec, op, in, &out);
            if (op == 0)
                continue; // a new session is fine whatever follows
            if (s == RPC_S_OK) {
                // Accepted only as a refusal carried in the answer.
                ASSERT_GE(out.size(), 4u) << op;
                // The answer begins with an HRESULT. It is copied out because a byte buffer
                // promises no alignment for a 32-bit read, and a negative value means failure.
                int32_t hr;
                std::memcpy(&hr, out.data(), 4);
                EXPECT_LT(hr, 0) << "op " << op;
            }
        }
    }
    RpcBindingFree(&b);
    LONG sum = 0;
    EXPECT_EQ(test->Add(2, 3, &sum), S_OK); // still serving
    EXPECT_EQ(sum, 5);
}

TEST(RemoteComTypes, EveryMethodOfTheSharedInterfacesCanCross) {
    // A parameter type that cannot be marshalled shows up here, without a server and without
    // calling the method.
    const platform::com::InterfaceDesc* descs[] = {&platform::com::InterfaceInfo<IKRXScanAgent>::Desc(),
                                                   &platform::com::InterfaceInfo<IKRXVirusScanAgent>::Desc(),
                                                   &platform::com::InterfaceInfo<IKRXSpamScanAgent>::Desc(),
                                                   &platform::com::InterfaceInfo<IStreamScanner>::Desc(),
                                                   &platform::com::InterfaceInfo<IUpdaterWatcher>::Desc(),
                                                   &platform::com::InterfaceInfo<IKRXEInitialize>::Desc(),
                                                   &platform::com::InterfaceInfo<IKRXMaintenance>::Desc(),
                                                   &platform::com::InterfaceInfo<IKREHost>::Desc(),
                                                   &platform::com::InterfaceInfo<IMailNotifier>::Desc(),
                                                   &platform::com::InterfaceInfo<IKRXEShutdown>::Desc(),
                                                   &platform::com::InterfaceInfo<IKRXEMap>::Desc()};
    for (const auto* d : descs) {
        // The lookup after this loop compares pointers: the registry has to return this very
        // descriptor and not an equal one.
        for (unsigned m = 0; m < d->methodCount; ++m)
            EXPECT_TRUE(platform::com::detail::ArgFrame::Supported(d->methods[m]))
                << d->name << "::" << d->methods[m].name;
        // Their proxies are registered by the generated file linked into this test.
        EXPECT_EQ(platform::com::detail::DescriptorOf(*d->iid), d) << d->name;
    }
}

// Each process's exporter socket is named after its process id; the sockets of
// processes that died without removing theirs go when the next exporter starts.
TEST(RemoteComExporter, SocketsOfDeadProcessesGoWhenAnExporterStarts) {
    std::string folder = platform::EnsureMachineFolder("run/rpc/lrpc");
    // A child that exits at once provides a process id that was real and is now unused. _exit
    // skips the exit handlers copied from this process.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is waited for, the child stays as a zombie and its id still counts as existing.
    waitpid(dead, nullptr, 0);
    // Binding creates the socket file and closing the descriptor does not remove it, which is just
    // what a killed process leaves behind. The path and its terminator have to fit sun_path.
    auto place = [&](const std::string& name) {
        std::string path = folder + "/" + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        close(fd);
        return path;
    };
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    // Only the first should go. The second carries the id of this process's parent, which is
    // running, and the third has the dead id but not the "com-" prefix.
    std::string stale = place("com-" + std::to_string(dead));
    std::string live = place("com-" + std::to_string(getppid()));
    std::string other = place("other-" + std::to_string(dead));
    std::wstring endpoint;
    // The sockets have to be in place before this call, since the clearing happens when the
    // exporter starts.
    ASSERT_EQ(platform::com::remote::EnsureExporter(&endpoint), S_OK);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(other));
    EXPECT_TRUE(exists(folder + "/com-" + std::to_string(getpid())));
}

TEST(RemoteComService, ActivationStartsTheServiceItsAppIdNames) {
    // The manager has to be up before OpenSCManagerW can reach it. It is stopped at the end, after
    // all handles are closed.
    ASSERT_EQ(platform::service::EnsureServiceManager(), 0u);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    // The path is quoted so that a space in it does not split it, and "service" is passed as an
    // argument to the same test program.
    std::wstring image =
        L"\"" + platform::FromUtf8(testsupport::BinPath("comremote_testpeer")) + L"\" service";
    // Demand start leaves the service stopped after creation, so the activation below is what
    // starts it.
    SC_HANDLE svc = CreateServiceW(scm, L"RemoteTestSvc", L"RemoteTestSvc", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   image.c_str(), nullptr, nullptr, nullptr, nullptr, L"");
    ASSERT_NE(svc, nullptr);
    std::wstring appid = L"{3C5A8E20-91B4-4D2F-A6E1-7B0C2D4E6F11}";
    // This test writes no LocalServer32. The class leads to its AppID, and the AppID to the
    // service by name.
    SetString(ClassKey(), L"AppID", appid);
    SetString(L"AppID\\" + appid, L"LocalService", L"RemoteTestSvc");

    Ptr<IRemoteTest> test;
    ASSERT_EQ(CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest, test.vout()),
              S_OK);
    LONG pid = 0;
    ASSERT_EQ(test->Pid(&pid), S_OK);
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    ASSERT_TRUE(
        QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &need));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(st.dwProcessId, DWORD(pid)); // the service's process serves the class
    // The proxy is released before the service stops, while its server can still take the release.
    test.reset();
    SERVICE_STATUS ss{};
    ControlService(svc, SERVICE_CONTROL_STOP, &ss);
    // Deletion only marks the service while handles are open, so it completes with the close that
    // follows.
    DeleteService(svc);
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    CoUninitialize();
    EXPECT_EQ(platform::service::StopServiceManager(), 0u);
}

namespace {
// An object that only speaks IDispatch, as script-style callers hand them over.
class LateBound final : public IDispatch {
public:
    // It offers no other interface, so a caller has to go through names and Invoke.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Only the first name is looked up, with exact case: "Twice" is 1, "Fail" is 2, and anything
    // else gives DISPID_UNKNOWN together with the error.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        std::wstring n = names[0];
        ids[0] = n == L"Twice" ? 1 : n == L"Fail" ? 2 : DISPID_UNKNOWN;
        (void)count;
        return ids[0] == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT*) override {
        // Id 1 doubles its argument, read as a VT_I4 without a check. Any other id fails with an
        // exception record, whose description then belongs to the caller.
        if (id == 1) {
            result->vt = VT_I4;
            result->lVal = params->rgvarg[0].lVal * 2;
            return S_OK;
        }
        excep->bstrDescription = SysAllocString(L"late failure");
        excep->scode = E_FAIL;
        return DISP_E_EXCEPTION;
    }
    std::atomic<ULONG> refs{1};
};
} // namespace

TEST_F(RemoteCom, DispatchOnlyObjectsAreCalledLateBound) {
    Activate();
    LateBound obj;
    CComVariant target;
    target.vt = VT_DISPATCH;
    target.pdispVal = &obj;
    // The variant gives up one reference when it is cleared, so it needs one of its own. The count
    // is now 2.
    obj.AddRef();
    // Fail expects S_OK with a string because the server returns the description from the
    // exception record as its result. That shows the record made the way back. A missing name
    // leaves the result empty.
    struct Case {
        const wchar_t* name;
        HRESULT hr;
        VARTYPE vt;
    } cases[] = {
        {L"Twice", S_OK, VT_I4}, {L"Fail", S_OK, VT_BSTR}, {L"Missing", DISP_E_UNKNOWNNAME, VT_EMPTY}};
    for (const auto& c : cases) {
        CComBSTR name(c.name);
        CComVariant result;
        // The server receives 21 and calls the object back here, so "Twice" gives 42.
        EXPECT_EQ(test->CallDispatch(target, name, 21, &result), c.hr) << platform::ToUtf8(c.name);
        EXPECT_EQ(result.vt, c.vt);
        if (c.vt == VT_I4) {
            EXPECT_EQ(result.lVal, 42);
        }
        if (c.vt == VT_BSTR) {
            EXPECT_STREQ(result.bstrVal, L"late failure");
        }
    }
    // The variant's own reference has to go first, or the count could never reach 1.
    target.Clear();
    EXPECT_TRUE(Eventually([&] { return obj.refs.load() == 1; }));
}

TEST_F(RemoteCom, TableMarshalledReferencesLastUntilReleased) {
    Activate();
    Callback cb;
    Ptr<IStream> stm;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stm.out()), S_OK);
    ASSERT_EQ(
        CoMarshalInterface(stm.p, IID_IRemoteCallback, &cb, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG),
        S_OK);
    STATSTG st{};
    stm->Stat(&st, STATFLAG_NONAME);
    std::string bytes(size_t(st.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero{};
    stm->Seek(zero, STREAM_SEEK_SET, nullptr);
    stm->Read(bytes.data(), ULONG(bytes.size()), nullptr);
    CComBSTR blob;
    blob.Attach(SysAllocStringByteLen(bytes.data(), UINT(bytes.size())));
    // The same reference serves any number of unmarshals, here and in the server.
    for (int i = 0; i < 3; ++i) {
        LONG reply = 0;
        ASSERT_EQ(test->CallMarshalled(blob, &reply), S_OK) << i;
        // Each unmarshal reads from the current position, so the stream goes back to the start
        // every time.
        stm->Seek(zero, STREAM_SEEK_SET, nullptr);
        Ptr<IRemoteCallback> local;
        ASSERT_EQ(CoUnmarshalInterface(stm.p, IID_IRemoteCallback, local.vout()), S_OK);
        EXPECT_EQ(local.p, static_cast<IRemoteCallback*>(&cb)); // at home it is the object itself
    }
    // Only the server's three calls reached Notify; the local pointer was fetched but not called.
    EXPECT_EQ(cb.calls, 3);
    EXPECT_GT(cb.refs.load(), 1u); // the table still holds it
    // Releasing reads the reference from the stream again, so it needs the start once more.
    stm->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(CoReleaseMarshalData(stm.p), S_OK);
    // Checked without a wait, because the table gives up its reference in this process, within the
    // call.
    EXPECT_EQ(cb.refs.load(), 1u);
    LONG reply = 0;
    // The bytes are unchanged, but what they refer to is no longer in the table, so the server
    // cannot connect to it.
    EXPECT_EQ(test->CallMarshalled(blob, &reply), CO_E_OBJNOTCONNECTED);
}
