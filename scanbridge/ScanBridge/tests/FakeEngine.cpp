/*
 * Plays the scanning engine behind real RPC endpoints. Serve stores the script in g_engine, opens
 * the endpoints and registers the interface tables, after which RPC threads run the handlers. A
 * scan handler records its input and turns the script into length-prefixed frames queued on the
 * caller's context, and Fetch hands them out in order; the spam and base handlers answer directly.
 * Engine::mutex guards the script and the recordings, while each Context has a mutex of its own
 * for its queue.
 */
#include "FakeEngine.h"

#include "platform/base/Text.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

namespace fake {
namespace {

// Null until Serve sets it; the handlers use it without a check, so it has to be set before the
// first call arrives.
Engine* g_engine = nullptr;

// Builds one frame: a 4-byte payload length, then the payload, which opens with the value 1 and
// the kind. The length does not count itself: Writer(0xFFFF).Value(0) has a 12-byte payload, so
// Frame returns 16 bytes.
class Writer {
public:
    explicit Writer(uint32_t kind) {
        Value(1);
        Value(kind);
    }
    Writer& Value(uint32_t v) {
        payload_.append(reinterpret_cast<const char*>(&v), 4);
        return *this;
    }
    Writer& Value64(uint64_t v) {
        payload_.append(reinterpret_cast<const char*>(&v), 8);
        return *this;
    }
    // The length ahead of the text counts UTF-16 bytes, not characters: "abc" is written as 6
    // followed by six bytes.
    Writer& Wide(const std::wstring& text) {
        std::string bytes = platform::ToUtf16LE(text);
        Value(uint32_t(bytes.size()));
        payload_ += bytes;
        return *this;
    }
    Writer& Bytes(const void* data, size_t size) {
        Value(uint32_t(size));
        payload_.append(static_cast<const char*>(data), size);
        return *this;
    }
    std::string Frame() const {
        uint32_t n = uint32_t(payload_.size());
        return std::string(reinterpret_cast<const char*>(&n), 4) + payload_;
    }

private:
    std::string payload_;
};

// The frame queue of one open scan context. Its own mutex lets Fetch drain frames while a scan
// call on the same context is still pushing them.
struct Context {
    std::mutex mutex;
    std::deque<std::string> frames;
    void Push(std::string f) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(std::move(f));
    }
};

void Binding(Context& c, uint32_t id, uint32_t type, const void* data, size_t size) {
    c.Push(Writer(0xFFFE).Value(id).Value(type).Bytes(data, size).Frame());
}

// Queues, for each scripted object, a kind 0 frame with its name, one kind 5 frame per detection
// and a closing kind 1 frame with its flags. Returns the flags of all objects OR-ed together: 0x1
// and 0x4 give 0x5, and no objects give 0. The caller must hold g_engine->mutex.
uint32_t PushObjects(Context& c, const std::wstring& scanned) {
    uint32_t all = 0;
    for (const Object& o : g_engine->objects) {
        std::wstring name = o.name;
        size_t at = name.find(L"%path%");
        if (at != std::wstring::npos)
            name.replace(at, 6, scanned);
        c.Push(Writer(0).Value(0).Wide(name).Value64(0).Value64(0).Value(0).Frame());
        for (const Detection& d : o.detections)
            c.Push(Writer(5).Value(0).Value(d.type).Wide(d.name).Value(0).Frame());
        c.Push(Writer(1).Value(0).Value(o.flags).Value(0).Frame());
        all |= o.flags;
    }
    return all;
}

void Open(handle_t, scan_context_t* context) {
    *context = new Context;
}
// Setting the handle to null tells the RPC runtime that the context is gone, so Rundown is not run
// for it afterwards.
void Close(handle_t, scan_context_t* context) {
    delete static_cast<Context*>(*context);
    *context = nullptr;
}
// Called by the RPC runtime when a client goes away without closing its context.
void Rundown(scan_context_t context) {
    delete static_cast<Context*>(context);
}
// Copies whole frames only and returns the bytes written. With frames of 16 and 30 bytes queued
// and a capacity of 40, it returns 16 and keeps the second for the next call. It returns 0 when
// the queue is empty or the front frame exceeds the capacity.
LONG Fetch(handle_t, scan_context_t context, LONG capacity, CHAR* buffer) {
    Context& c = *static_cast<Context*>(context);
    std::lock_guard<std::mutex> lock(c.mutex);
    LONG n = 0;
    while (!c.frames.empty() && n + LONG(c.frames.front().size()) <= capacity) {
        std::memcpy(buffer + n, c.frames.front().data(), c.frames.front().size());
        n += LONG(c.frames.front().size());
        c.frames.pop_front();
    }
    return n;
}

void ScanFileImpl(handle_t, scan_context_t context, scan_params_t* params, WCHAR* path) {
    Context& c = *static_cast<Context*>(context);
    std::string content;
    {
        // Read before the cured text is written, so the recording holds what the caller supplied;
        // the inner block closes the file before it is reopened for writing.
        std::ifstream in(platform::ToUtf8(path), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::lock_guard<std::mutex> lock(g_engine->mutex);
    g_engine->params.push_back(*params);
    g_engine->paths.push_back(path);
    g_engine->fileContents.push_back(content);
    uint32_t word = PushObjects(c, path);
    if (!g_engine->cured.empty()) {
        std::ofstream out(platform::ToUtf8(path), std::ios::binary | std::ios::trunc);
        out << g_engine->cured;
    }
    uint64_t value = 0;
    uint32_t extra = 0;
    // A path scan reports the combined flags under id 0; a buffer scan uses id 1 for them. The
    // 0xFFFF frame with the final code goes last in both.
    Binding(c, 0, 0, &word, 4);
    Binding(c, 1, 0, &value, 8);
    Binding(c, 2, 0, &extra, 4);
    c.Push(Writer(0xFFFF).Value(g_engine->finalCode).Frame());
}

// Takes the bytes by pointer and length, so embedded zeros survive in the recording. Cured content
// travels back as binding 0, which is left out when nothing is scripted, and the caller's value is
// echoed as binding 2.
void ScanBufferImpl(handle_t, scan_context_t context, scan_params_t* params, CHAR* data, LONG length,
                    LONGLONG value) {
    Context& c = *static_cast<Context*>(context);
    std::lock_guard<std::mutex> lock(g_engine->mutex);
    g_engine->params.push_back(*params);
    g_engine->buffers.emplace_back(data, size_t(length));
    uint32_t word = PushObjects(c, L"buffer");
    if (!g_engine->cured.empty())
        Binding(c, 0, 3, g_engine->cured.data(), g_engine->cured.size());
    Binding(c, 1, 0, &word, 4);
    uint64_t v = uint64_t(value);
    Binding(c, 2, 0, &v, 8);
    c.Push(Writer(0xFFFF).Value(g_engine->finalCode).Frame());
}

void Proc6(handle_t, scan_context_t, scan_params_t*) {}
void Proc7(handle_t, scan_context_t, scan_params_t*, CHAR) {}
void Proc10(handle_t, LONG* size, CHAR** block) {
    *size = 0;
    *block = nullptr;
}

// Entries are matched to the interface's procedures by position, so the order must not change;
// Proc6 fills two slots with the same signature.
const EngineScanRpc_v1_0_epv_t kScan = {Open,  Close, Fetch,          ScanFileImpl, Proc6,
                                        Proc7, Proc6, ScanBufferImpl, Proc10,       Rundown};

void GetInfo(handle_t, engine_version_t* a, engine_version_t* b, LONG* c, LONG* d, LONG* textLength,
             WCHAR** text, LONG* recordCount, base_file_record_t** records) {
    std::lock_guard<std::mutex> lock(g_engine->mutex);
    *a = g_engine->scanner;
    *b = g_engine->engine;
    *c = 0;
    *d = 0;
    *textLength = 0;
    *text = nullptr;
    *recordCount = LONG(g_engine->bases.size());
    *records =
        static_cast<base_file_record_t*>(std::calloc(g_engine->bases.size() + 1, sizeof(base_file_record_t)));
    // The block was allocated zeroed and one record too long, so fields not set here are 0 and an
    // empty list still requests a nonzero size.
    for (size_t i = 0; i < g_engine->bases.size(); ++i) {
        (*records)[i].time = g_engine->bases[i].time;
        (*records)[i].record_count = g_engine->bases[i].count;
        (*records)[i].state = 1;
    }
}
LONG IsReady(handle_t) {
    return 1;
}
LONG Reload(handle_t, WCHAR* text) {
    std::lock_guard<std::mutex> lock(g_engine->mutex);
    // A null text is recorded as a marker so that a test can tell it from an empty one.
    g_engine->reloadTexts.push_back(text ? text : L"(null)");
    return g_engine->reloadAnswer;
}
const EngineBaseRpc_v1_8_epv_t kBase = {GetInfo, IsReady, Reload};

// Shared end of both wide spam checks: records the call, then fills in the outputs the caller
// supplied.
LONG Answer(Engine::SpamCall call, LONG* score, LONG capacity1, WCHAR* reply1, LONG capacity2,
            WCHAR* reply2) {
    std::lock_guard<std::mutex> lock(g_engine->mutex);
    g_engine->spamCalls.push_back(std::move(call));
    if (score)
        *score = g_engine->score;
    // Without the capacity check, a capacity of 0 would turn into a huge size_t after the
    // subtraction.
    if (reply1 && capacity1 > 0)
        wcsncpy(reply1, g_engine->reason.c_str(), size_t(capacity1 - 1));
    if (reply2 && capacity2 > 0)
        wcsncpy(reply2, g_engine->version.c_str(), size_t(capacity2 - 1));
    return g_engine->verdict;
}

LONG CheckFile(handle_t, LONG options, WCHAR* list, WCHAR*, LONG maxZone, LONG minZone, LONG scoreZone,
               WCHAR* path, WCHAR*, LONG* score, LONG capacity1, WCHAR* reply1, LONG*, LONG capacity2,
               WCHAR* reply2, LONGLONG*) {
    // A path check is recorded with empty text and a text length of -1; listIsNull keeps a null
    // list distinct from an empty one.
    Engine::SpamCall call{options, list ? list : L"", list == nullptr, maxZone, minZone, scoreZone, path, L"",
                          -1,      capacity1,         capacity2};
    return Answer(std::move(call), score, capacity1, reply1, capacity2, reply2);
}
LONG CheckText(handle_t, LONG options, WCHAR* list, WCHAR*, LONG maxZone, LONG minZone, LONG scoreZone,
               LONG textLength, WCHAR* text, WCHAR*, LONG* score, LONG capacity1, WCHAR* reply1, LONG*,
               LONG capacity2, WCHAR* reply2, LONGLONG*) {
    Engine::SpamCall call{options,
                          list ? list : L"",
                          list == nullptr,
                          maxZone,
                          minZone,
                          scoreZone,
                          L"",
                          std::wstring(text, size_t(textLength)),
                          textLength,
                          capacity1,
                          capacity2};
    return Answer(std::move(call), score, capacity1, reply1, capacity2, reply2);
}
LONG CheckTextA(handle_t, LONG, CHAR*, CHAR*, LONG, LONG, LONG, LONG, CHAR*, CHAR*, LONG*, LONG, CHAR*, LONG*,
                LONG, CHAR*, LONGLONG*) {
    return 0;
}
LONG CheckFileA(handle_t, LONG, CHAR*, CHAR*, LONG, LONG, LONG, CHAR*, CHAR*, LONG*, LONG, CHAR*, LONG*, LONG,
                CHAR*, LONGLONG*) {
    return 0;
}
const EngineSpamRpc_v1_2_epv_t kSpam = {CheckFile, CheckText, CheckTextA, CheckFileA};

template <class Epv> RPC_STATUS Register(RPC_IF_HANDLE spec, const Epv* epv) {
    return RpcServerRegisterIfEx(spec, nullptr, reinterpret_cast<RPC_MGR_EPV*>(const_cast<Epv*>(epv)), 0,
                                 RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr);
}

} // namespace

// Each step runs only if the one before it succeeded, so the status in the error text belongs to
// the first failure. The engine is kept by pointer and must outlive the serving. serveSpam is read
// only here; changing it later has no effect.
bool Serve(Engine* engine, std::string* error) {
    g_engine = engine;
    RPC_STATUS s =
        RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncalrpc"), 20, const_cast<RPC_WSTR>(L"Kyrix"), nullptr);
    if (s == RPC_S_OK)
        s = RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_np"), 20,
                                   const_cast<RPC_WSTR>(L"\\pipe\\Kyrix"), nullptr);
    if (s == RPC_S_OK)
        s = Register(EngineBaseRpc_v1_8_s_ifspec, &kBase);
    if (s == RPC_S_OK)
        s = Register(EngineScanRpc_v1_0_s_ifspec, &kScan);
    if (s == RPC_S_OK && engine->serveSpam)
        s = Register(EngineSpamRpc_v1_2_s_ifspec, &kSpam);
    // TRUE makes the call return at once, leaving RPC threads to serve while the test goes on.
    if (s == RPC_S_OK)
        s = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE);
    if (s != RPC_S_OK && error)
        *error = "rpc status " + std::to_string(s);
    return s == RPC_S_OK;
}

// Ends listening without waiting for calls in progress, so the Engine must stay alive until they
// finish.
void Stop() {
    RpcMgmtStopServerListening(nullptr);
}

} // namespace fake
