// Round trips across processes through generated proxies: an empty call, and a call
// carrying a 75 KB BSTR and a 20-entry property array, each against a raw Unix
// socket echo of the same bytes measured in the same run.
#include "platform/comremote/tests/RemoteTest.h"

#include "platform/base/Text.h"
#include "platform/comremote/RemoteCom.h"
#include "platform/registry/Registry.h"
#include "platform/rpc/NdrAutomation.h"
#include "testsupport/TestMachine.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A stream socket may take fewer bytes than asked, so the loop moves on by what each write took. A
// zero or negative result gives false, and n of 0 gives true without a system call.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}
// Blocks until exactly n bytes have arrived. A read of 0 means the other end was closed, which
// counts as failure because the message is incomplete.
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Raw echo: request bytes one way, answer bytes back, on a Unix socket pair.
double EchoRate(size_t requestBytes, size_t answerBytes, int rounds) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // The peer takes in the whole request before it answers, so one exchange is under way at a
    // time, as with a blocking call. It leaves the loop at the first failed transfer.
    std::thread peer([&] {
        std::vector<uint8_t> in(requestBytes), out(answerBytes, 1);
        for (int i = 0; i < rounds; ++i) {
            if (!ReadAll(sv[1], in.data(), in.size()) || !WriteAll(sv[1], out.data(), out.size()))
                break;
        }
    });
    std::vector<uint8_t> req(requestBytes, 2), ans(answerBytes);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        WriteAll(sv[0], req.data(), req.size());
        ReadAll(sv[0], ans.data(), ans.size());
    }
    // The time is taken before the join, so the end of the peer thread is not part of the rate.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    peer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return rounds / secs;
}

template <class F> double Rate(int rounds, F f) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
        f();
    return rounds / std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Local activation finds the program through the default value of LocalServer32, which is what
    // the null value name below writes. The size is in bytes and includes the terminator.
    std::wstring key = L"CLSID\\" + platform::com::GuidString(CLSID_RemoteTest) + L"\\LocalServer32";
    std::wstring exe = platform::FromUtf8(testsupport::BinPath("comremote_testpeer"));
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(exe.c_str()),
                   DWORD((exe.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    IRemoteTest* test = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_RemoteTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IRemoteTest,
                                  reinterpret_cast<void**>(&test));
    if (FAILED(hr)) {
        std::printf("activation failed: %08x\n", unsigned(hr));
        return 1;
    }
    // Fetched while the proxy is usable, because the kill at the end needs it.
    LONG pid = 0;
    test->Pid(&pid);

    std::string blobBytes(75 * 1024, 'b');
    // The length is given in bytes: 75 * 1024 = 76800, whatever the width of a character.
    BSTR blob = SysAllocStringByteLen(blobBytes.data(), UINT(blobBytes.size()));
    // A property array: 20 entries of [name, value].
    SAFEARRAY* props = SafeArrayCreateVector(VT_VARIANT, 0, 20);
    // Ownership nests: propVar owns the outer array, each entry its pair, and each pair its
    // string. Entry 3 is ["Property3", 3]. Values are stored straight into the array memory, which
    // hands them over instead of copying them.
    for (int i = 0; i < 20; ++i) {
        SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        VARIANT* cells = static_cast<VARIANT*>(pair->pvData);
        cells[0].vt = VT_BSTR;
        cells[0].bstrVal = SysAllocString((L"Property" + std::to_wstring(i)).c_str());
        cells[1].vt = VT_I4;
        cells[1].lVal = i;
        VARIANT* e = static_cast<VARIANT*>(props->pvData) + i;
        e->vt = VT_ARRAY | VT_VARIANT;
        e->parray = pair;
    }
    VARIANT propVar;
    VariantInit(&propVar);
    propVar.vt = VT_ARRAY | VT_VARIANT;
    propVar.parray = props;
    // Encodes the two input arguments once only to learn their size, so that the raw echo carries
    // about as many bytes as the call.
    platform::rpc::NdrEncoder sizeProbe;
    platform::rpc::PutBstr(sizeProbe, blob);
    platform::rpc::PutVariant(sizeProbe, propVar);
    size_t payload = sizeProbe.Size() + 64; // plus the call header

    const int emptyRounds = 5000, bigRounds = 1000;
    // These calls run before the clock starts, which keeps the one-time costs of the first calls
    // out of the rate.
    for (int i = 0; i < 100; ++i)
        test->Nothing();
    double empty = Rate(emptyRounds, [&] { test->Nothing(); });
    double emptyEcho = EchoRate(64, 16, emptyRounds);
    LONG count = 0;
    double big = Rate(bigRounds, [&] { test->Properties(blob, propVar, &count); });
    double bigEcho = EchoRate(payload, 16, bigRounds);

    std::printf("%-44s %14s %14s %10s\n", "call across processes", "calls/s", "raw echo/s", "ratio");
    std::printf("%-44s %14.0f %14.0f %10.3f\n", "empty call", empty, emptyEcho, empty / emptyEcho);
    std::printf("%-44s %14.0f %14.0f %10.3f\n", "75 KB BSTR + 20-entry property array", big, bigEcho,
                big / bigEcho);
    // A rate turns into microseconds per round as 1e6 / rate: 20000 calls/s is 50 us.
    std::printf("%-44s %14.1f %14.1f\n", "latency, empty call (us)", 1e6 / empty, 1e6 / emptyEcho);
    std::printf("%-44s %14.1f %14.1f\n", "latency, big call (us)", 1e6 / big, 1e6 / bigEcho);
    std::printf("(payload %zu bytes, answer %d)\n", payload, int(count));

    // Clearing the variant frees the whole tree of arrays and strings. The proxy is then released
    // while the server still runs to receive it, and the kill follows.
    VariantClear(&propVar);
    SysFreeString(blob);
    test->Release();
    ::kill(pid_t(pid), SIGKILL);
    CoUninitialize();
    return 0;
}
