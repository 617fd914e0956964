// Serves the StubTest interface on ncalrpc endpoint argv[1] until killed (at most two
// minutes).
#include "StubTest_rpc.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

namespace {
// Sessions opened and not yet closed or run down. Atomic because calls and rundowns can run on
// different threads of the RPC runtime.
std::atomic<long> g_open{0};
struct Session {
    std::wstring name;
    long total = 0;
};
} // namespace

// The one place where a session is deleted and uncounted. The runtime calls it for a client that
// has gone, and StubClose calls it directly.
void STUB_SESSION_rundown(STUB_SESSION context) {
    delete static_cast<Session*>(context);
    --g_open;
}

error_status_t StubOpen(handle_t, const WCHAR* name, STUB_SESSION* session) {
    auto* s = new Session;
    s->name = name;
    *session = s;
    ++g_open;
    return 0;
}

error_status_t StubAdd(STUB_SESSION session, LONG value, LONG* total) {
    auto* s = static_cast<Session*>(session);
    // A null handle is refused before total is written.
    if (!s)
        return ERROR_INVALID_HANDLE;
    s->total += value;
    *total = LONG(s->total);
    return 0;
}

void StubClose(STUB_SESSION* session) {
    // Setting the handle to null afterwards tells the runtime that the context is closed, so it is
    // not run down a second time.
    STUB_SESSION_rundown(*session);
    *session = nullptr;
}

error_status_t StubOpenCount(handle_t, LONG* open) {
    *open = LONG(g_open.load());
    return 0;
}

error_status_t StubSum(handle_t, ULONG count, LONG* values, LONGLONG* sum) {
    // Summed in 64 bits, so large LONG values do not overflow on the way.
    LONGLONG s = 0;
    for (ULONG i = 0; i < count; ++i)
        s += values[i];
    *sum = s;
    return 0;
}

error_status_t StubFill(handle_t, ULONG size, BYTE* data) {
    // The pattern repeats every 256 bytes: index 100 gives 300, stored as 44.
    for (ULONG i = 0; i < size; ++i)
        data[i] = BYTE(i * 3);
    return 0;
}

error_status_t StubItems(handle_t, ULONG count, StubItem* items) {
    for (ULONG i = 0; i < count; ++i) {
        StubItem& it = items[i];
        it.id *= 10;
        // The copy is taken before the old name is freed; a null name becomes "+".
        std::wstring n = std::wstring(it.name ? it.name : L"") + L"+";
        SysFreeString(it.name);
        it.name = SysAllocString(n.c_str());
        it.weight += 0.5;
        // Must come before vt is overwritten, because the old type tells VariantClear what to
        // free.
        VariantClear(&it.extra);
        it.extra.vt = VT_I4;
        it.extra.lVal = LONG(i);
        for (short& c : it.codes)
            c = short(-c);
    }
    return 0;
}

// Copies the text by byte length, so odd lengths and inner NULs survive; null stays null.
error_status_t StubEcho(handle_t, BSTR text, VARIANT value, BSTR* textBack, VARIANT* valueBack) {
    *textBack =
        text ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text)) : nullptr;
    // VariantCopy clears its target first, so the target must be a valid empty variant.
    VariantInit(valueBack);
    VariantCopy(valueBack, &value);
    return 0;
}

error_status_t StubArray(handle_t, SAFEARRAY* values, LONG* count) {
    *count = values ? LONG(values->rgsabound[0].cElements) : -1;
    return 0;
}

error_status_t StubOptional(handle_t, LONG* maybe, WCHAR* name, LONG* seen) {
    *seen = (maybe ? 1 : 0) + (name ? 2 : 0) + (maybe ? *maybe * 10 : 0);
    return 0;
}

error_status_t StubUpper(handle_t, CHAR* text, WCHAR** upper) {
    size_t n = std::strlen(text);
    *upper = static_cast<WCHAR*>(std::malloc((n + 1) * sizeof(WCHAR)));
    // Runs through index n so that the terminator is copied too. The unsigned char cast keeps
    // bytes above 127 from reaching towupper as negative values.
    for (size_t i = 0; i <= n; ++i)
        (*upper)[i] = wchar_t(std::towupper(static_cast<unsigned char>(text[i])));
    return 0;
}

error_status_t StubFault(handle_t, ULONG code) {
    // RpcRaiseException does not return; only code 0 reaches the normal result.
    if (code)
        RpcRaiseException(RPC_STATUS(code));
    return 0;
}

error_status_t StubWork(handle_t, LONG steps, LONG* done) {
    *done = 0;
    for (LONG i = 0; i < steps; ++i) {
        LONG keep = 0;
        // Calls back into the client while its own call is still waiting. A failing callback ends
        // the work with its status, and that step is not counted.
        error_status_t st = StubProgress(i, L"working", &keep);
        if (st)
            return st;
        // Counted before keep is tested, so the step that asks to stop is included.
        ++*done;
        if (!keep)
            break;
    }
    return 0;
}

int main(int argc, char** argv) {
    // Each exit code from 2 to 5 names the startup stage that failed.
    if (argc < 2)
        return 2;
    std::wstring ep(argv[1], argv[1] + std::strlen(argv[1]));
    if (RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                               const_cast<RPC_WSTR>(ep.c_str()), nullptr) != RPC_S_OK)
        return 3;
    if (RpcServerRegisterIf(StubTest_v1_2_s_ifspec, nullptr, nullptr) != RPC_S_OK)
        return 4;
    // TRUE makes the listen call return at once, so the loop below has to keep the process alive.
    if (RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE) != RPC_S_OK)
        return 5;
    // 1200 waits of 100 ms are the two minutes, after which a server left behind by its test ends
    // by itself.
    for (int i = 0; i < 1200; ++i)
        usleep(100 * 1000);
    return 0;
}
