/*
 * Serves three RPC interfaces for scanning files and buffers, managing signature bases and rating
 * mail. StartEngine loads the bases, opens the endpoints and registers the procedure tables;
 * AccessCheck then decides on callers by uid. A scan client opens a context, starts a scan that
 * queues framed records in that context (objects, then bindings, then a final record), and
 * collects them with MFetch. Nearly every procedure counts itself in g_activeCalls and applies the
 * configured faults before its work, so StopEngine can cut delays short and wait for running
 * calls. The current bases and the open contexts are shared between calls through shared_ptr.
 */
#include "standins/engine/EngineServer.h"

#include "standins/engine/EngineSettings.h"
#include "standins/engine/ScanChannel.h"
#include "standins/engine/SignatureBases.h"
#include "standins/engine/SpamRater.h"

#include "EngineBaseRpc.h"
#include "EngineScanRpc.h"
#include "EngineSpamRpc.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/security/Security.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace kvengine {

namespace {

// Calls take their own shared_ptr from Current() once and use it to the end, so one call works
// with one set even if MEngineReloadBases runs meanwhile.
BaseSet g_bases;

// Calls in progress, so a stop waits for them (a delayed answer is cut short).
std::mutex g_callMutex;
// Two kinds of waiter share this: Delay waits for g_stopping, StopEngine for g_activeCalls to
// reach 0. That is why it is signalled with notify_all; notify_one could wake only the waiter
// whose condition did not change.
std::condition_variable g_callChanged;
int g_activeCalls = 0;
bool g_stopping = false;

// Counts one call for as long as the object lives. Declare it first in a procedure, before
// CallFaults, so that a call held up in Delay is already counted when StopEngine looks.
struct CallScope {
    CallScope() {
        std::lock_guard<std::mutex> lock(g_callMutex);
        ++g_activeCalls;
    }
    ~CallScope() {
        std::lock_guard<std::mutex> lock(g_callMutex);
        --g_activeCalls;
        g_callChanged.notify_all();
    }
};

// Sleeps up to ms milliseconds but returns early once StopEngine sets g_stopping. wait_for
// releases g_callMutex while it sleeps, so other calls can still enter and leave their CallScope.
void Delay(DWORD ms) {
    std::unique_lock<std::mutex> lock(g_callMutex);
    g_callChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_stopping; });
}

bool CacheDisabled() {
    return ReadDwordSetting(L"DisableCache", 0) != 0;
}

// Faults that apply to every call: stopped, refuse, delay.
FaultSettings CallFaults() {
    // The settings are read anew for every call, so a test can change the fault between two calls
    // without a restart. Modes not handled here are returned for the scan procedures to act on
    // while they build the stream.
    FaultSettings f = ReadFaults();
    if (f.mode == L"stopped")
        RpcRaiseException(RPC_S_SERVER_UNAVAILABLE);
    if (f.mode == L"refuse")
        RpcRaiseException(RPC_S_SERVER_TOO_BUSY);
    if (f.mode == L"delay" && f.delayMs)
        Delay(f.delayMs);
    return f;
}

// With ParamsLog set, every scan procedure appends "<procedure> <record as hex>" to that
// file, so a test can see the scan parameters exactly as they arrived.
std::mutex g_paramsLogMutex;
void LogParams(const char* procedure, const scan_params_t* params) {
    // Without the setting nothing is written. The scan procedures log before CallFaults, so the
    // parameters of a call that is then refused are still recorded.
    std::wstring file = ReadStringSetting(L"ParamsLog", std::wstring());
    if (file.empty())
        return;
    std::string line = procedure;
    line += ' ';
    if (params) {
        static const char kHex[] = "0123456789abcdef";
        const unsigned char* p = reinterpret_cast<const unsigned char*>(params);
        // Bytes go out in memory order, high half first: 0x2f becomes "2f", and a 32-bit 1 on a
        // little-endian machine reads "01000000". Padding inside the structure, if there is any,
        // is shown too.
        for (size_t i = 0; i < sizeof *params; ++i) {
            line += kHex[p[i] >> 4];
            line += kHex[p[i] & 15];
        }
    } else {
        line += "null";
    }
    line += '\n';
    // The lock keeps lines of concurrent scans apart. The temporary stream is destroyed at the end
    // of its statement, so the line is flushed and the file closed before the lock is released.
    std::lock_guard<std::mutex> lock(g_paramsLogMutex);
    std::ofstream(platform::ToUtf8(file), std::ios::binary | std::ios::app) << line;
}

// --- access ------------------------------------------------------------------------

bool Allowed(uint32_t uid) {
    // Without an AccessList value only root and the account the engine runs as are admitted. A
    // list that exists but is empty admits nobody, because the loop finds no match. Names that do
    // not resolve to a uid are skipped.
    std::vector<std::wstring> accounts;
    if (!ReadMultiStringSetting(L"AccessList", &accounts))
        return uid == 0 || uid == uint32_t(::geteuid());
    for (const std::wstring& account : accounts) {
        uid_t allowed = 0;
        if (platform::security::UidForAccountName(account, &allowed) && allowed == uid)
            return true;
    }
    return false;
}

// Runs as the security callback of every interface registered in StartEngine. The identity is read
// between impersonating and reverting, and the verdict is worked out before RpcRevertToSelf, since
// who points at data belonging to the impersonation. A caller without an identity is denied.
RPC_STATUS AccessCheck(RPC_IF_HANDLE, void* binding) {
    if (RpcImpersonateClient(binding) != RPC_S_OK)
        return ERROR_ACCESS_DENIED;
    const platform::rpc::ClientIdentity* who = platform::rpc::CurrentClientIdentity();
    bool ok = who && Allowed(who->uid);
    RpcRevertToSelf();
    return ok ? RPC_S_OK : ERROR_ACCESS_DENIED;
}

// --- EngineBaseRpc -------------------------------------------------------------------

WCHAR* HeapCopy(const std::wstring& s) {
    // The block comes from malloc, is not freed here and passes to the caller through an out
    // parameter. The size includes the terminator: "kvengine" takes 9 characters.
    auto* p = static_cast<WCHAR*>(std::malloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p)
        RpcRaiseException(RPC_S_OUT_OF_RESOURCES);
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

void MEngineGetInfo(handle_t, engine_version_t* a, engine_version_t* b, LONG* c, LONG* d, LONG* textLength,
                    WCHAR** text, LONG* recordCount, base_file_record_t** records) {
    CallScope scope;
    CallFaults();
    // All outputs are cleared before the test for loaded bases, so a caller that asks too early
    // gets zeros and null pointers instead of an error.
    std::shared_ptr<LoadedBases> bases = g_bases.Current();
    *a = engine_version_t{};
    *b = engine_version_t{};
    *c = *d = *textLength = *recordCount = 0;
    *text = nullptr;
    *records = nullptr;
    if (!bases)
        return;
    *a = {bases->scanner.v[0], bases->scanner.v[1], bases->scanner.v[2], bases->scanner.v[3]};
    *b = {bases->engineVersion.v[0], bases->engineVersion.v[1], bases->engineVersion.v[2],
          bases->engineVersion.v[3]};
    ULONG total = 0;
    for (const BaseRecord& r : bases->bases)
        total += r.records;
    *c = LONG(bases->bases.size());
    *d = LONG(total);
    std::wstring t = L"kvengine";
    *text = HeapCopy(t);
    *textLength = LONG(t.size());
    // At least one element is requested, because calloc(0) may return null and would then look
    // like a lack of memory. With no bases the caller gets a non-null pointer and a count of 0.
    auto* recs = static_cast<base_file_record_t*>(
        std::calloc(bases->bases.size() ? bases->bases.size() : 1, sizeof(base_file_record_t)));
    if (!recs)
        RpcRaiseException(RPC_S_OUT_OF_RESOURCES);
    *records = recs;
    // recordCount serves as the fill index and grows with each entry, ending at the number of
    // bases.
    for (const BaseRecord& r : bases->bases) {
        base_file_record_t& out = recs[(*recordCount)++];
        out.name = HeapCopy(r.name);
        out.time = r.time;
        out.record_count = r.records;
        out.state = r.state;
    }
}

LONG MEngineIsReady(handle_t) {
    CallScope scope;
    CallFaults();
    return g_bases.Current() ? 1 : 0;
}

// The folder and the cache setting are read at each reload, so changed settings take effect here.
// The caller gets only the status number; the reason goes to stderr.
LONG MEngineReloadBases(handle_t, WCHAR*) {
    CallScope scope;
    CallFaults();
    std::string error;
    long r = g_bases.Reload(BasesFolder(), CacheDisabled(), &error);
    if (r != 0)
        std::fprintf(stderr, "kvengine: reload failed: %s\n", error.c_str());
    return LONG(r);
}

// The table is filled by position, so the order must match the procedure order of the interface.
const EngineBaseRpc_v1_8_epv_t kBaseEpv = {MEngineGetInfo, MEngineIsReady, MEngineReloadBases};

// --- EngineScanRpc -------------------------------------------------------------------

// Open scan contexts. A scan in flight holds its own reference, so a close or a rundown
// that comes meanwhile (a client that gave up, on another connection of the same
// association) never frees the context under the scan.
std::mutex g_contextMutex;
std::map<scan_context_t, std::shared_ptr<ScanContext>> g_contexts;

// Returns a second reference taken under the lock, which the caller must keep while it uses the
// context. A handle that was never opened or is already closed is only compared as a map key, not
// dereferenced, and raises a context mismatch.
std::shared_ptr<ScanContext> Ctx(scan_context_t context) {
    std::lock_guard<std::mutex> lock(g_contextMutex);
    auto found = g_contexts.find(context);
    if (found == g_contexts.end())
        RpcRaiseException(RPC_X_SS_CONTEXT_MISMATCH);
    return found->second;
}

void DropContext(scan_context_t context) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and a context whose last reference this is gets freed outside it. An unknown
    // context is ignored, which lets a close and a rundown both arrive for the same one.
    std::shared_ptr<ScanContext> dropped;
    std::lock_guard<std::mutex> lock(g_contextMutex);
    auto found = g_contexts.find(context);
    if (found != g_contexts.end()) {
        dropped = std::move(found->second);
        g_contexts.erase(found);
    }
}

void ContextRundown(scan_context_t context) {
    DropContext(context);
}

// The handle given to the client is the address of the new context, which is also its map key. The
// map holds the lasting reference until MClose or a rundown drops it.
void MOpen(handle_t, scan_context_t* context) {
    CallScope scope;
    CallFaults();
    auto fresh = std::make_shared<ScanContext>();
    std::lock_guard<std::mutex> lock(g_contextMutex);
    *context = fresh.get();
    // The handle must be taken from fresh before this move, which leaves fresh empty.
    g_contexts.emplace(*context, std::move(fresh));
}

void MClose(handle_t, scan_context_t* context) {
    DropContext(*context);
    *context = nullptr;
}

// The scan procedures return no results themselves; they queue frames in the context, and the
// client drains them through this call.
LONG MFetch(handle_t, scan_context_t context, LONG capacity, CHAR* buffer) {
    CallScope scope;
    CallFaults();
    return Ctx(context)->Fetch(buffer, capacity);
}

// How the stand-in reads the scan parameters: max_arch_level is the nesting depth that
// is unpacked, max_size_to_extract the largest object and max_arch_size the most bytes
// scanned for one top object (both in KiB), max_time_ms the time one scan may take;
// 0 keeps libclamav's default. The compression-ratio fields have no counterpart there.
ScanLimits LimitsOf(const scan_params_t* params) {
    // With both caps applied the largest size is 4000 * 1024 * 1024 = 4,194,304,000 bytes, just
    // under 4 GiB. A request of 2048 KiB becomes 2,097,152 bytes, and 0 stays 0. The time limit is
    // passed on uncapped, and null parameters give a default ScanLimits.
    constexpr uint32_t kMostLevels = 100;
    constexpr uint64_t kMostKiB = 4000ull * 1024;
    ScanLimits l;
    if (!params)
        return l;
    l.maxRecursion = std::min(params->max_arch_level, kMostLevels);
    l.maxFileSize = std::min<uint64_t>(params->max_size_to_extract, kMostKiB) * 1024;
    l.maxScanSize = std::min<uint64_t>(params->max_arch_size, kMostKiB) * 1024;
    l.maxScanTimeMs = params->max_time_ms;
    return l;
}

// Sends one object as a begin record, one record for each detection, and an end record that
// carries the flags. A reader therefore knows the verdict only at the end record.
void PushObject(ScanContext& ctx, const ScannedObject& o, uint32_t flags, const FaultSettings& faults) {
    ctx.Push(RecordWriter(kObjectBegin).Value(0).Wide(o.name).Value64(0).Value64(0).Value(0).Frame());
    for (const Detection& d : o.detections)
        ctx.Push(RecordWriter(kInfectedBy)
                     .Value(0)
                     .Value(d.type)
                     .Wide(platform::FromUtf8(d.name))
                     .Value(0)
                     .Frame());
    // The "flags" fault replaces the end flags of objects whose name ends with the configured
    // text: "eicar.txt" (9 characters) matches "/tmp/eicar.txt" (14) by comparing from position 5.
    // The length test must come first, or the subtraction would wrap around for shorter names.
    const std::wstring& name = o.name;
    if (faults.mode == L"flags" && !faults.object.empty() && name.size() >= faults.object.size() &&
        name.compare(name.size() - faults.object.size(), faults.object.size(), faults.object) == 0)
        flags = faults.flags;
    ctx.Push(RecordWriter(kObjectEnd).Value(0).Value(flags).Value(0).Frame());
}

// Reports every object; the top one with extraFlags added. Returns the OR of the flags sent.
uint32_t PushObjects(ScanContext& ctx, const ScanResult& r, uint32_t extraFlags,
                     const FaultSettings& faults) {
    // Objects are taken in the order of r.objects, and index 0 counts as the top one; extraFlags,
    // such as kCured, goes to it alone.
    uint32_t all = 0;
    for (size_t i = 0; i < r.objects.size(); ++i) {
        uint32_t flags = r.objects[i].flags | (i == 0 ? extraFlags : 0);
        PushObject(ctx, r.objects[i], flags, faults);
        all |= flags;
    }
    return all;
}

// Reports the missing engine as an ordinary result, one object with kNoEngines and no detections,
// so the client still reads a complete stream instead of getting an RPC error.
ScanResult NotReady(const std::wstring& name) {
    ScanResult r;
    r.objects.push_back(ScannedObject{name, "", {}, kNoEngines});
    r.flags = kNoEngines;
    return r;
}

// The meaning of an id depends on the procedure: id 0 is the flags word after MScanFile but the
// cured data after MScanBuffer. Type 0 is used for a single whole value, type 3 for the pieces of
// cured data.
void PushBinding(ScanContext& ctx, uint32_t id, uint32_t type, const void* data, size_t size) {
    ctx.Push(RecordWriter(kBinding).Value(id).Value(type).Bytes(data, size).Frame());
}

// The stream faults, then the final record.
void PushEnd(ScanContext& ctx, const FaultSettings& faults) {
    // Id 7 lies outside the ids 0 to 2 that the scan procedures bind. Since the mode is a single
    // string, at most one of these faults applies, and the final record is queued in every case.
    if (faults.mode == L"unbound-binding") {
        uint32_t v = 0;
        PushBinding(ctx, 7, 0, &v, sizeof v);
    }
    if (faults.mode == L"malformed") {
        // An object-begin record whose name claims more bytes than the payload holds.
        std::string payload = RecordWriter(kObjectBegin).Value(0).Payload();
        uint32_t claimed = 64;
        payload.append(reinterpret_cast<const char*>(&claimed), 4);
        payload.append("ab", 2);
        // The outer length is correct, so the frame can be cut out of the stream normally; only
        // the name inside it overruns, claiming 64 with 2 bytes present.
        uint32_t length = uint32_t(payload.size());
        ctx.Push(std::string(reinterpret_cast<const char*>(&length), 4) + payload);
    }
    if (faults.mode == L"zero-fetches")
        ctx.SetEmptyFetches(faults.count);
    if (faults.mode == L"split-frame")
        ctx.SetSplit();
    uint32_t code = faults.mode == L"final-code" ? faults.code : 0;
    ctx.Push(RecordWriter(kFinal).Value(code).Frame());
}

void MScanFile(handle_t, scan_context_t context, scan_params_t* params, WCHAR* path) {
    CallScope scope;
    LogParams("ScanFile", params);
    FaultSettings faults = CallFaults();
    // The reference is held until the procedure returns, so a close arriving during the scan
    // removes the map entry but leaves ctx valid.
    std::shared_ptr<ScanContext> held = Ctx(context);
    ScanContext& ctx = *held;
    std::shared_ptr<LoadedBases> bases = g_bases.Current();
    std::wstring name = path;
    uint32_t word = 0;
    if (!bases || faults.mode == L"no-engines") {
        word = PushObjects(ctx, NotReady(name), 0, faults);
    } else {
        // The engine opens the path itself, as the account it runs as, and scans the file
        // where it lies; its bytes are read only to cure it.
        std::string file = platform::ToUtf8(name);
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // Anything that cannot be opened or is not a regular file, a directory for instance, is
        // reported as one object with kReadError. The stream still gets its bindings and final
        // record.
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            ScanResult unreadable;
            unreadable.objects.push_back(ScannedObject{name, "", {}, kReadError});
            word = PushObjects(ctx, unreadable, 0, faults);
        } else {
            ScanLimits limits = LimitsOf(params);
            ScanResult r = ScanDescriptor(*bases, limits, fd, name);
            ::close(fd);
            uint32_t extra = 0;
            // The cure is done on a copy in memory, and the file is rewritten only after Cure
            // succeeds. If Cure fails, the file is left as it was and extra stays 0, so the object
            // carries just the flags of the scan.
            if (Curable(*bases, r)) {
                std::string cured;
                {
                    std::ifstream in(file, std::ios::binary);
                    cured.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
                if (Cure(*bases, limits, r, &cured)) {
                    std::ofstream out(file, std::ios::binary | std::ios::trunc);
                    out.write(cured.data(), std::streamsize(cured.size()));
                    extra = out.good() ? uint32_t(kCured) : uint32_t(kCureError);
                }
            }
            word = PushObjects(ctx, r, extra, faults);
        }
    }
    uint64_t value = 0;
    uint32_t extraValue = 0;
    // Bindings follow the object records because word, the combined flags, is known only once
    // those are queued. Ids 1 and 2 are sent as zeros of 8 and 4 bytes.
    PushBinding(ctx, 0, 0, &word, sizeof word);
    PushBinding(ctx, 1, 0, &value, sizeof value);
    PushBinding(ctx, 2, 0, &extraValue, sizeof extraValue);
    PushEnd(ctx, faults);
}

// Works like MScanFile, but the object is always named "buffer" and a cure is sent back to the
// client instead of being written anywhere. Here id 0 carries the cured bytes, id 1 the flags word
// and id 2 the caller's value, returned unchanged.
void MScanBuffer(handle_t, scan_context_t context, scan_params_t* params, CHAR* data, LONG length,
                 LONGLONG value) {
    CallScope scope;
    LogParams("ScanBuffer", params);
    FaultSettings faults = CallFaults();
    std::shared_ptr<ScanContext> held = Ctx(context);
    ScanContext& ctx = *held;
    std::shared_ptr<LoadedBases> bases = g_bases.Current();
    std::wstring name = L"buffer";
    uint32_t word = 0;
    if (!bases || faults.mode == L"no-engines") {
        word = PushObjects(ctx, NotReady(name), 0, faults);
    } else {
        ScanLimits limits = LimitsOf(params);
        ScanResult r = ScanMemory(*bases, limits, data, size_t(length), name);
        std::string cured;
        bool isCured = false;
        if (Curable(*bases, r)) {
            cured.assign(data, size_t(length));
            isCured = Cure(*bases, limits, r, &cured);
        }
        word = PushObjects(ctx, r, isCured ? uint32_t(kCured) : 0u, faults);
        if (isCured) {
            // Cured bytes travel as appended pieces that fit one fetch comfortably.
            constexpr size_t kPiece = 65000;
            // 150,000 cured bytes go out as pieces of 65,000, 65,000 and 20,000. If the cure left
            // nothing, no piece is sent and only the kCured flag tells of it.
            for (size_t at = 0; at < cured.size(); at += kPiece)
                PushBinding(ctx, 0, 3, cured.data() + at, std::min(kPiece, cured.size() - at));
        }
    }
    PushBinding(ctx, 1, 0, &word, sizeof word);
    uint64_t v = uint64_t(value);
    PushBinding(ctx, 2, 0, &v, sizeof v);
    PushEnd(ctx, faults);
}

// Scans nothing and ignores the parameters: it answers with a zero word as id 0 and the closing
// records, so the client can fetch a complete stream.
void MProcParams(handle_t, scan_context_t context, scan_params_t*) {
    CallScope scope;
    FaultSettings faults = CallFaults();
    std::shared_ptr<ScanContext> held = Ctx(context);
    uint32_t v = 0;
    PushBinding(*held, 0, 0, &v, sizeof v);
    PushEnd(*held, faults);
}

// Needs no CallScope of its own, as MProcParams opens one and applies the faults.
void MProc7(handle_t h, scan_context_t context, scan_params_t* params, CHAR) {
    MProcParams(h, context, params);
}

void MProc10(handle_t, LONG* size, CHAR** block) {
    CallScope scope;
    CallFaults();
    *size = 0;
    *block = nullptr;
}

// Filled by position like kBaseEpv. MProcParams stands in two slots, and the last entry is the
// rundown routine, not a procedure clients call.
const EngineScanRpc_v1_0_epv_t kScanEpv = {MOpen,  MClose,      MFetch,      MScanFile, MProcParams,
                                           MProc7, MProcParams, MScanBuffer, MProc10,   ContextRundown};

// --- EngineSpamRpc ----------------------------------------------------------------------

constexpr LONG kVersionQuery = 0x80701;

// Copies at most capacity - 1 characters and always terminates: 10 characters into a capacity of 8
// give 7 and a zero. Each byte becomes one character, and the cast through unsigned char keeps a
// byte such as 0xE9 from turning into a negative value.
template <class Ch> void CopyReply(const std::string& text, Ch* reply, LONG capacity) {
    if (!reply || capacity <= 0)
        return;
    size_t n = std::min(text.size(), size_t(capacity - 1));
    for (size_t i = 0; i < n; ++i)
        reply[i] = Ch(static_cast<unsigned char>(text[i]));
    reply[n] = 0;
}

// The two overloads let the Rate template take wide and narrow lists alike; null becomes an empty
// string.
std::string Narrow(const WCHAR* s) {
    return s ? platform::ToUtf8(s) : std::string();
}
std::string Narrow(const CHAR* s) {
    return s ? std::string(s) : std::string();
}

// Shared body of the four mail procedures. A version query returns at once with the version in
// reply2, leaving score and reply1 untouched. Otherwise the reason goes to reply1, the score to
// *score if given, and the verdict is the return value.
template <class Ch>
LONG Rate(LONG options, const Ch* list, const std::string& message, LONG* score, LONG capacity1, Ch* reply1,
          LONG capacity2, Ch* reply2) {
    CallScope scope;
    CallFaults();
    if (options == kVersionQuery) {
        CopyReply(SpamEngineVersion(), reply2, capacity2);
        return 0;
    }
    SpamVerdict v = RateMessage(BasesFolder(), message, Narrow(list));
    if (score)
        *score = LONG(v.score);
    CopyReply(v.reason, reply1, capacity1);
    return LONG(v.verdict);
}

std::string ReadMessageFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        RpcRaiseException(ERROR_FILE_NOT_FOUND);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

LONG MFileW(handle_t, LONG options, WCHAR* list, WCHAR*, LONG, LONG, LONG, WCHAR* path, WCHAR*, LONG* score,
            LONG c1, WCHAR* r1, LONG*, LONG c2, WCHAR* r2, LONGLONG*) {
    return Rate(options, list, ReadMessageFile(Narrow(path)), score, c1, r1, c2, r2);
}
// The text is taken by its length, not up to a terminator, and converted to UTF-8. MTextA passes
// its bytes on as they are.
LONG MTextW(handle_t, LONG options, WCHAR* list, WCHAR*, LONG, LONG, LONG, LONG length, WCHAR* text, WCHAR*,
            LONG* score, LONG c1, WCHAR* r1, LONG*, LONG c2, WCHAR* r2, LONGLONG*) {
    return Rate(options, list, platform::ToUtf8(std::wstring(text, size_t(length))), score, c1, r1, c2, r2);
}
LONG MTextA(handle_t, LONG options, CHAR* list, CHAR*, LONG, LONG, LONG, LONG length, CHAR* text, CHAR*,
            LONG* score, LONG c1, CHAR* r1, LONG*, LONG c2, CHAR* r2, LONGLONG*) {
    return Rate(options, list, std::string(text, size_t(length)), score, c1, r1, c2, r2);
}
LONG MFileA(handle_t, LONG options, CHAR* list, CHAR*, LONG, LONG, LONG, CHAR* path, CHAR*, LONG* score,
            LONG c1, CHAR* r1, LONG*, LONG c2, CHAR* r2, LONGLONG*) {
    return Rate(options, list, ReadMessageFile(Narrow(path)), score, c1, r1, c2, r2);
}

const EngineSpamRpc_v1_2_epv_t kSpamEpv = {MFileW, MTextW, MTextA, MFileA};

RPC_STATUS Use(const wchar_t* protseq, const std::wstring& endpoint) {
    return RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(protseq), RPC_C_PROTSEQ_MAX_REQS_DEFAULT,
                                  const_cast<RPC_WSTR>(endpoint.c_str()), nullptr);
}

} // namespace

// Failing to load the bases does not stop the start, so a later MEngineReloadBases can still make
// the engine ready. Any RPC failure ends the start with its status, and error must then point to a
// string.
long StartEngine(std::string* error) {
    std::string why;
    if (g_bases.Reload(BasesFolder(), CacheDisabled(), &why) != 0)
        std::fprintf(stderr, "kvengine: bases not loaded: %s\n", why.c_str()); // served as "not ready"
    RPC_STATUS s = Use(L"ncalrpc", L"Kyrix");
    if (s == RPC_S_OK)
        s = Use(L"ncacn_np", L"\\pipe\\Kyrix");
    if (s == RPC_S_OK && ReadDwordSetting(L"TcpEnabled", 0) == 1)
        s = Use(L"ncacn_ip_tcp", L"127.0.0.1:" + ReadStringSetting(L"TcpPort", L"31197"));
    if (s != RPC_S_OK) {
        *error = "cannot use the endpoints: status " + std::to_string(s);
        return s;
    }
    struct {
        RPC_IF_HANDLE spec;
        const void* epv;
    } interfaces[] = {{EngineBaseRpc_v1_8_s_ifspec, &kBaseEpv},
                      {EngineScanRpc_v1_0_s_ifspec, &kScanEpv},
                      {EngineSpamRpc_v1_2_s_ifspec, &kSpamEpv}};
    // RPC_IF_AUTOLISTEN makes each interface accept calls as soon as it is registered, before
    // RpcServerListen. Whatever the procedures need must therefore be set up above this loop.
    for (auto& i : interfaces) {
        s = RpcServerRegisterIfEx(i.spec, nullptr, reinterpret_cast<RPC_MGR_EPV*>(const_cast<void*>(i.epv)),
                                  RPC_IF_AUTOLISTEN, RPC_C_LISTEN_MAX_CALLS_DEFAULT, AccessCheck);
        if (s != RPC_S_OK) {
            *error = "cannot register an interface: status " + std::to_string(s);
            return s;
        }
    }
    // TRUE makes the call return at once instead of blocking until the server stops. A server that
    // already listens counts as success.
    s = RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE);
    if (s != RPC_S_OK && s != RPC_S_ALREADY_LISTENING) {
        *error = "cannot listen: status " + std::to_string(s);
        return s;
    }
    return RPC_S_OK;
}

void StopEngine() {
    {
        // The flag is changed under the mutex so that a Delay between testing it and falling
        // asleep cannot miss the signal. It stays set, so a delay that begins later ends at once
        // too.
        std::lock_guard<std::mutex> lock(g_callMutex);
        g_stopping = true;
        g_callChanged.notify_all();
    }
    RpcMgmtStopServerListening(nullptr);
    {
        std::unique_lock<std::mutex> lock(g_callMutex);
        // The wait is bounded: after 30 seconds the stop goes on even if a call is still running.
        g_callChanged.wait_for(lock, std::chrono::seconds(30), [] { return g_activeCalls == 0; });
    }
    // The interfaces listen on their own: withdrawing them closes the endpoints, and the
    // wait then joins every connection thread before the process goes on to exit.
    RpcServerUnregisterIf(nullptr, nullptr, FALSE);
    RpcMgmtWaitServerListen();
}

} // namespace kvengine
