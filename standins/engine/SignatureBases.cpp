/*
 * Loads a folder of signature files into libclamav engines and turns what libclamav reports during
 * a scan into objects, detections and flags. LoadBases reads the files once and keeps their
 * contents, from which EngineFor builds further engines when a scan brings other limits. Each scan
 * runs through the Scan template, which hands a ScanState to the callbacks OnInspect and
 * OnVirusFound and sums up the flags afterwards. BaseSet publishes the current bases by shared
 * pointer, so a reload leaves running scans on the set they started with.
 */
#include "standins/engine/SignatureBases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>
#include <unistd.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>

#include "standins/engine/ScanChannel.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"

namespace kvengine {

namespace {

// The match is case-sensitive and needs a stem: "a.ndb" passes, while ".ndb" and "A.NDB" do not.
bool HasBaseExtension(const std::string& name) {
    static const char* const kExtensions[] = {".ndb", ".hdb",  ".hsb", ".ldb", ".mdb", ".msb",
                                              ".yar", ".yara", ".cvd", ".cld", ".cud", ".ign2"};
    for (const char* ext : kExtensions) {
        size_t n = std::strlen(ext);
        if (name.size() > n && name.compare(name.size() - n, n, ext) == 0)
            return true;
    }
    return false;
}

// Writes *v only after all four numbers were read, so "8.0.2" returns false and leaves the
// caller's default in place. Each number is cut to 16 bits: 65537 becomes 1.
bool ParseVersion(const std::string& text, Version* v) {
    unsigned a[4] = {0, 0, 0, 0};
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        v->v[i] = uint16_t(a[i]);
    return true;
}

// The casts matter: isspace is undefined for negative char values, which bytes above 0x7F can be.
// A trailing carriage return goes too, so files with CRLF line ends parse alike.
std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

// Accepts nothing but pairs of hex digits, so a body with wildcards or jumps is refused and its
// signature does not become curable. On a bad digit *out may hold the bytes before it; use it only
// after true.
bool HexToBytes(const std::string& hex, std::string* out) {
    if (hex.empty() || hex.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(char(hi << 4 | lo));
    }
    return true;
}

// name:target:offset:hexsig with a plain hex body and the ".Curable" mark.
void CollectCurable(const std::string& content, std::vector<CurablePattern>* out) {
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits at every colon and keeps empty fields, so the positions stay fixed:
        // "X.Curable:0:*:4a5b" gives the name in parts[0] and the body in parts[3]. Fields after
        // the fourth are ignored.
        for (;;) {
            size_t colon = line.find(':', start);
            parts.push_back(
                line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        if (parts.size() < 4 || parts[0].find(".Curable") == std::string::npos)
            continue;
        CurablePattern p;
        p.virus = parts[0];
        if (HexToBytes(parts[3], &p.bytes))
            out->push_back(p);
    }
}

// The scan in progress on this thread, for libclamav's callbacks.
struct ScanState {
    ScanResult* result;
    std::wstring top;
    // An index rather than a pointer, because push_back may move the objects in memory.
    size_t current = 0; // the object detections go to
};

// libclamav calls this for each layer it opens. It adds an object for the top layer and for each
// named layer below, and points current at it, so that the OnVirusFound calls that follow know
// where to record.
cl_error_t OnInspect(int, const char* type, const char** ancestors, size_t, const char* fileName, size_t,
                     const char*, uint32_t level, uint32_t, void* context) {
    auto* state = static_cast<ScanState*>(context);
    if (!state)
        return CL_SUCCESS;
    std::vector<ScannedObject>& objects = state->result->objects;
    if (level == 0) {
        // A repeated call for level 0 adds no second top object; it just sends detections back to
        // the first one.
        if (objects.empty()) {
            objects.push_back(ScannedObject{state->top, type ? type : "", {}, 0});
        }
        state->current = 0;
        return CL_SUCCESS;
    }
    if (!fileName || !*fileName)
        return CL_SUCCESS; // unnamed layers (normalised text, ...) report through their parent
    std::wstring name = state->top;
    // Starts at 1 because ancestor 0 is the top object, already named by topName. At level 2, with
    // top "C:\a.zip", ancestor 1 "b.zip" and file name "x/y.exe", the result is
    // "C:\a.zip\b.zip\y.exe".
    for (uint32_t i = 1; ancestors && i < level; ++i)
        if (ancestors[i] && *ancestors[i])
            name += L"\\" + platform::FromUtf8(ancestors[i]);
    std::string leaf = fileName;
    size_t slash = leaf.find_last_of("/\\");
    if (slash != std::string::npos)
        leaf = leaf.substr(slash + 1);
    name += L"\\" + platform::FromUtf8(leaf);
    objects.push_back(ScannedObject{name, type ? type : "", {}, 0});
    state->current = objects.size() - 1;
    return CL_SUCCESS;
}

// What a heuristic alert of libclamav means for the object: its flags, and whether it
// stays a detection.
uint32_t HeuristicFlags(const std::string& name, bool* detection) {
    *detection = true;
    if (name.rfind("Heuristics.Encrypted.", 0) == 0) {
        *detection = false;
        return kPasswordProtected;
    }
    // Exceeded limits keep *detection true, so they count as findings besides setting a flag:
    // "Heuristics.Limits.Exceeded.MaxRecursion" gives kTooDeep, and an unlisted limit such as
    // MaxFileSize gives kSkippedObjects. Other names add no flag here.
    static const std::string kExceeded = "Heuristics.Limits.Exceeded.";
    if (name.rfind(kExceeded, 0) != 0)
        return 0;
    std::string limit = name.substr(kExceeded.size());
    if (limit == "MaxRecursion")
        return kTooDeep;
    if (limit == "MaxScanSize")
        return kTooLong;
    if (limit == "MaxScanTime")
        return kTimedOut;
    return kSkippedObjects;
}

void OnVirusFound(int, const char* virname, void* context) {
    auto* state = static_cast<ScanState*>(context);
    if (!state)
        return;
    std::vector<ScannedObject>& objects = state->result->objects;
    // A detection can come before any object was recorded; the top object is then created here
    // without a type.
    if (objects.empty())
        objects.push_back(ScannedObject{state->top, "", {}, 0});
    ScannedObject& object = objects[std::min(state->current, objects.size() - 1)];
    Detection d;
    d.name = CleanVirusName(virname);
    bool detection = true;
    // Flags are set before the detection is dropped, so an encrypted object keeps its password
    // mark though it gains no detection.
    object.flags |= HeuristicFlags(d.name, &detection);
    if (!detection)
        return;
    if (d.name.rfind("Heuristics.", 0) == 0)
        d.type = 4;
    // One signature may match several times in an object, above all in all-match mode; its name is
    // listed once.
    for (const Detection& seen : object.detections)
        if (seen.name == d.name)
            return;
    object.detections.push_back(d);
}

// Compares whole type names, so an unlisted type, or the empty type of an object made without
// inspection, gets no flag. The values are those of kArchive, kMail and kContainer.
uint32_t TypeFlags(const std::string& type) {
    static const char* const kArchives[] = {
        "CL_TYPE_ZIP",       "CL_TYPE_RAR",      "CL_TYPE_7Z",        "CL_TYPE_GZ",
        "CL_TYPE_BZ",        "CL_TYPE_XZ",       "CL_TYPE_POSIX_TAR", "CL_TYPE_OLD_TAR",
        "CL_TYPE_ARJ",       "CL_TYPE_CAB",      "CL_TYPE_CPIO_OLD",  "CL_TYPE_CPIO_ODC",
        "CL_TYPE_CPIO_NEWC", "CL_TYPE_CPIO_CRC", "CL_TYPE_ISO9660",   "CL_TYPE_EGG"};
    for (const char* a : kArchives)
        if (type == a)
            return 0x1000;
    if (type == "CL_TYPE_MAIL")
        return 0x80000;
    if (type == "CL_TYPE_OLE2" || type == "CL_TYPE_PDF" || type == "CL_TYPE_MSCAB" ||
        type == "CL_TYPE_OOXML_WORD" || type == "CL_TYPE_OOXML_XL" || type == "CL_TYPE_OOXML_PPT")
        return 0x100000;
    return 0;
}

// Scans through an fmap of the data or an open file.
template <class Run>
ScanResult Scan(const LoadedBases& bases, const ScanLimits& limits, const std::wstring& topName, Run run) {
    ScanResult r;
    std::string why;
    // This shared pointer keeps the engine alive for the whole scan, even if EngineFor drops it
    // from the kept list meanwhile.
    std::shared_ptr<CompiledEngine> engine = bases.EngineFor(limits, &why);
    if (!engine) {
        std::fprintf(stderr, "kvengine: no engine for the scan's limits: %s\n", why.c_str());
        r.objects.push_back(ScannedObject{topName, "", {}, kEngineCrashed});
        r.flags = kEngineCrashed;
        return r;
    }
    ScanState state{&r, topName, 0};
    cl_scan_options options{};
    // All-match mode goes on after the first hit, so every detection of an object is collected.
    // Curable depends on this, since one detection without a pattern rules out a cure.
    options.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS;
    options.parse = ~0u;
    options.heuristic =
        CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    const char* virname = nullptr;
    cl_error_t result = CL_SUCCESS;
    if (!run(engine->engine, &options, &virname, &state, &result)) {
        r.objects.push_back(ScannedObject{topName, "", {}, kReadError});
        r.flags = kReadError;
        return r;
    }
    r.scanned = true;
    if (r.objects.empty())
        r.objects.push_back(ScannedObject{topName, "", {}, 0});
    // Covers a hit that reached us only as the return value. If the callback already handled it as
    // an encryption alert, the call merely sets the same flag again.
    if (result == CL_VIRUS && !r.Infected() && virname)
        OnVirusFound(-1, virname, &state);
    // Probable detections (type 4) give 0x4 and known ones 0x1, so an object with both carries
    // 0x5.
    for (ScannedObject& o : r.objects) {
        o.flags |= TypeFlags(o.type);
        for (const Detection& d : o.detections)
            o.flags |= d.type == 4 ? 0x4u : 0x1u;
    }
    // A scan that broke off marks the top object as a read error, yet keeps the detections made
    // before and leaves scanned true.
    if (result != CL_VIRUS && result != CL_CLEAN)
        r.objects[0].flags |= kReadError;
    // The top object carries what its members had.
    for (size_t i = 1; i < r.objects.size(); ++i)
        r.objects[0].flags |= r.objects[i].flags & 0x7u;
    for (const ScannedObject& o : r.objects)
        r.flags |= o.flags;
    return r;
}

} // namespace

// EngineFor treats two sets as equal when neither is less than the other. A new limit must
// therefore enter both ties, or scans differing only in it would share an engine.
bool ScanLimits::operator<(const ScanLimits& o) const {
    return std::tie(maxRecursion, maxFileSize, maxScanSize, maxScanTimeMs) <
           std::tie(o.maxRecursion, o.maxFileSize, o.maxScanSize, o.maxScanTimeMs);
}

// Probable detections count as well, exceeded limits among them; an encrypted object alone does
// not.
bool ScanResult::Infected() const {
    for (const ScannedObject& o : objects)
        if (!o.detections.empty())
            return true;
    return false;
}

ScanResult ScanMemory(const LoadedBases& bases, const ScanLimits& limits, const char* data, size_t size,
                      const std::wstring& topName) {
    return Scan(bases, limits, topName,
                [&](cl_engine* engine, cl_scan_options* options, const char** virname, ScanState* state,
                    cl_error_t* result) {
                    // For an empty block data may be null, so the map gets a valid address with
                    // length 0.
                    static const char kEmpty[1] = {0};
                    cl_fmap_t* map = cl_fmap_open_memory(size ? data : kEmpty, size);
                    if (!map)
                        return false;
                    unsigned long scanned = 0;
                    *result = cl_scanmap_callback(map, nullptr, virname, &scanned, engine, options, state);
                    cl_fmap_close(map);
                    return true;
                });
}

ScanResult ScanMemory(const LoadedBases& bases, const char* data, size_t size, const std::wstring& topName) {
    return ScanMemory(bases, ScanLimits{}, data, size, topName);
}

// The descriptor stays open and remains the caller's. The callback returns true even when
// libclamav fails, so such errors show as kReadError with scanned set.
ScanResult ScanDescriptor(const LoadedBases& bases, const ScanLimits& limits, int fd,
                          const std::wstring& topName) {
    return Scan(bases, limits, topName,
                [&](cl_engine* engine, cl_scan_options* options, const char** virname, ScanState* state,
                    cl_error_t* result) {
                    unsigned long scanned = 0;
                    *result = cl_scandesc_callback(fd, nullptr, virname, &scanned, engine, options, state);
                    return true;
                });
}

// Any named member adds a second object and so rules out a cure, even if it is not infected
// itself. Names are compared as CleanVirusName leaves them.
bool Curable(const LoadedBases& bases, const ScanResult& found) {
    if (!found.Infected() || found.objects.size() != 1)
        return false;
    for (const Detection& d : found.objects[0].detections)
        if (std::none_of(bases.curable.begin(), bases.curable.end(),
                         [&](const CurablePattern& c) { return c.virus == d.name; }))
            return false;
    return true;
}

bool Cure(const LoadedBases& bases, const ScanLimits& limits, const ScanResult& found, std::string* data) {
    if (!Curable(bases, found))
        return false;
    for (const Detection& d : found.objects[0].detections) {
        auto p = std::find_if(bases.curable.begin(), bases.curable.end(),
                              [&](const CurablePattern& c) { return c.virus == d.name; });
        // Searches from the start after each removal, since the joined ends can form the pattern
        // anew: removing "abc" from "aabcbc" leaves "abc", which goes too. An empty pattern would
        // match forever, hence the check.
        for (size_t at; !p->bytes.empty() && (at = data->find(p->bytes)) != std::string::npos;)
            data->erase(at, p->bytes.size());
    }
    // The data was edited in place and stays so whatever this returns; a caller that needs the
    // original must keep a copy.
    return !ScanMemory(bases, limits, data->data(), data->size(), L"cured").Infected();
}

CompiledEngine::~CompiledEngine() {
    if (engine)
        cl_engine_free(engine);
}

// "YARA.Foo.UNOFFICIAL" becomes "Foo", and null gives an empty name. Pattern lookup relies on
// this, because a signature file holds the bare name.
std::string CleanVirusName(const char* name) {
    std::string s = name ? name : "";
    static const std::string suffix = ".UNOFFICIAL";
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.erase(s.size() - suffix.size());
    if (s.rfind("YARA.", 0) == 0)
        s.erase(0, 5);
    return s;
}

namespace {

// Each engine holds a full compiled copy of the signatures, so this bounds the memory of one
// LoadedBases. Engines dropped from the list live on until their last scan ends.
constexpr size_t kEnginesKept = 4;

// The first outcome is kept for the life of the process: after a failed cl_init later calls report
// the same error and do not retry.
void InitOnce(cl_error_t* result) {
    static std::once_flag once;
    static cl_error_t initResult = CL_SUCCESS;
    std::call_once(once, [] { initResult = cl_init(CL_INIT_DEFAULT); });
    *result = initResult;
}

// libclamav makes and removes a working folder for every scan, and writes what it
// unpacks there. On a disk file system each removal costs a journal commit (and on a
// disk mounted with discard, a discard request), more than the scan of a small part;
// so unless the environment names a temporary folder, scans work in a private folder
// (0700, /dev/shm/kvengine-<pid>-XXXXXX) on the machine's memory file system, removed
// when the process ends. What
// does not fit there fails to unpack, which never reports an object as clean.
const char* ScanTemporaryFolder() {
    // The choice is made once per process, and the static string keeps the returned pointer valid.
    // Null leaves the folder to libclamav.
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        const char* chosen = std::getenv("TMPDIR");
        struct statfs fs {};
        if ((chosen && *chosen) || ::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
            return;
        std::string path = "/dev/shm/kvengine-" + std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(path.data()))
            return;
        // Set only after mkdtemp has replaced the X's in path. The exit handler is registered
        // after folder was constructed, so it runs before folder is destroyed; rmdir removes the
        // folder only if it is empty.
        folder = path;
        std::atexit([] { ::rmdir(folder.c_str()); });
    });
    return folder.empty() ? nullptr : folder.c_str();
}

// Compiles the base files into an engine with the limits. libclamav loads only from
// files, so the copies go to a private folder for the load and are removed after it.
std::shared_ptr<CompiledEngine> BuildEngine(const std::vector<std::pair<std::string, std::string>>& files,
                                            const ScanLimits& limits, bool disableCache,
                                            std::vector<unsigned>* counts, std::string* error) {
    std::string folder = platform::EnsureMachineFolder("kvengine") + "/bases.XXXXXX";
    if (!::mkdtemp(folder.data())) {
        *error = "cannot create a folder for the bases under " + platform::MachinePath("kvengine");
        return nullptr;
    }
    // The wrapper owns the engine from here on, so every early return below frees it.
    auto engine = std::make_shared<CompiledEngine>(cl_engine_new());
    bool ok = engine->engine != nullptr;
    if (!ok)
        *error = "cl_engine_new failed";
    // After a failure the loop still runs to the end without loading, so that counts gets one
    // entry per file and stays in step with the file list.
    for (const auto& [name, content] : files) {
        std::string path = folder + "/" + name;
        unsigned int signatures = 0;
        cl_error_t r = CL_EOPEN;
        if (ok) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(content.data(), std::streamsize(content.size()));
            out.close();
            // The stream is tested after close, which also flushes; a full disk thus shows as
            // CL_EWRITE instead of a cut-off base being loaded. The copy keeps its file name
            // because libclamav picks the format by extension.
            r = out ? cl_load(path.c_str(), engine->engine, &signatures, CL_DB_STDOPT) : CL_EWRITE;
            ::unlink(path.c_str());
        }
        if (ok && r != CL_SUCCESS) {
            *error = name + ": " + cl_strerror(r);
            ok = false;
        }
        if (counts)
            counts->push_back(r == CL_SUCCESS ? signatures : 0);
    }
    ::rmdir(folder.c_str());
    if (!ok)
        return nullptr;
    // Settings and callbacks go in before cl_engine_compile, and a limit of 0 is not passed on,
    // which leaves libclamav's default.
    if (disableCache)
        cl_engine_set_num(engine->engine, CL_ENGINE_DISABLE_CACHE, 1);
    if (limits.maxRecursion)
        cl_engine_set_num(engine->engine, CL_ENGINE_MAX_RECURSION, limits.maxRecursion);
    if (limits.maxFileSize)
        cl_engine_set_num(engine->engine, CL_ENGINE_MAX_FILESIZE, (long long)limits.maxFileSize);
    if (limits.maxScanSize)
        cl_engine_set_num(engine->engine, CL_ENGINE_MAX_SCANSIZE, (long long)limits.maxScanSize);
    if (limits.maxScanTimeMs)
        cl_engine_set_num(engine->engine, CL_ENGINE_MAX_SCANTIME, limits.maxScanTimeMs);
    if (const char* temporary = ScanTemporaryFolder())
        cl_engine_set_str(engine->engine, CL_ENGINE_TMPDIR, temporary);
    cl_engine_set_clcb_file_inspection(engine->engine, OnInspect);
    cl_engine_set_clcb_virus_found(engine->engine, OnVirusFound);
    cl_error_t r = cl_engine_compile(engine->engine);
    if (r != CL_SUCCESS) {
        *error = std::string("cl_engine_compile: ") + cl_strerror(r);
        return nullptr;
    }
    return engine;
}

} // namespace

std::shared_ptr<CompiledEngine> LoadedBases::EngineFor(const ScanLimits& limits, std::string* error) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = engines_.begin(); it != engines_.end(); ++it)
            if (!(it->first < limits) && !(limits < it->first)) {
                // A hit moves to the back, so the front is the set unused for longest. With A B C
                // D kept, a request for A gives B C D A, and a new set E then pushes out B. The
                // pointer is copied first because erase invalidates the iterator.
                std::shared_ptr<CompiledEngine> engine = it->second;
                if (it + 1 != engines_.end()) {
                    auto entry = std::move(*it);
                    engines_.erase(it);
                    engines_.push_back(std::move(entry));
                }
                return engine;
            }
    }
    // Built outside the lock: scans with limits already in use go on meanwhile.
    std::shared_ptr<CompiledEngine> engine = BuildEngine(files_, limits, disableCache, nullptr, error);
    if (!engine)
        return nullptr;
    // Another thread may have built the same set while the lock was free. Its engine is used and
    // ours is dropped, so the list holds no set twice.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [kept, existing] : engines_)
        if (!(kept < limits) && !(limits < kept))
            return existing;
    if (engines_.size() >= kEnginesKept)
        engines_.erase(engines_.begin());
    engines_.emplace_back(limits, engine);
    return engine;
}

// Nothing is published until all steps succeed: any unreadable or rejected file makes the whole
// load return null.
std::shared_ptr<LoadedBases> LoadBases(const std::string& folder, bool disableCache, std::string* error) {
    cl_error_t initResult;
    InitOnce(&initResult);
    if (initResult != CL_SUCCESS) {
        *error = std::string("cl_init: ") + cl_strerror(initResult);
        return nullptr;
    }
    auto bases = std::make_shared<LoadedBases>();
    // These versions stand unless kvengine.info names others; a missing file or a malformed number
    // leaves them as they are.
    bases->scanner = Version{{8, 0, 2, 9}};
    bases->engineVersion = Version{{8, 2, 0, 11}};
    bases->disableCache = disableCache;
    std::map<std::string, uint32_t> times;
    {
        std::ifstream info(folder + "/kvengine.info");
        std::string line;
        while (std::getline(info, line)) {
            line = Trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
            if (key == "scanner")
                ParseVersion(value, &bases->scanner);
            else if (key == "engine")
                ParseVersion(value, &bases->engineVersion);
            else if (key == "base") {
                // "base=a.ndb,1766102400" stores 1766102400 under "a.ndb". A repeated name takes
                // the last time given, and text that is not a number gives 0.
                size_t comma = value.find(',');
                if (comma != std::string::npos)
                    times[Trim(value.substr(0, comma))] =
                        uint32_t(std::strtoul(value.c_str() + comma + 1, nullptr, 10));
            }
        }
    }
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name[0] != '.' && HasBaseExtension(name))
                names.push_back(name);
        }
        ::closedir(dir);
    } else {
        *error = "cannot open the signature folder " + folder;
        return nullptr;
    }
    // readdir returns names in no fixed order; sorting makes the load order and the reported list
    // the same on every run.
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        *error = "no signature files in " + folder;
        return nullptr;
    }
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            *error = name + ": cannot be read";
            return nullptr;
        }
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        BaseRecord rec;
        rec.name = platform::FromUtf8(name);
        auto t = times.find(name);
        struct stat st {};
        rec.time =
            t != times.end() ? t->second : (::stat(path.c_str(), &st) == 0 ? uint32_t(st.st_mtime) : 0);
        bases->bases.push_back(rec);
        // Must come before content is moved into files_ below.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ndb") == 0)
            CollectCurable(content, &bases->curable);
        bases->files_.emplace_back(name, std::move(content));
    }
    std::vector<unsigned> counts;
    std::shared_ptr<CompiledEngine> engine =
        BuildEngine(bases->files_, ScanLimits{}, disableCache, &counts, error);
    if (!engine)
        return nullptr;
    // bases, files_ and counts were filled in the same order, so one index fits all three.
    for (size_t i = 0; i < bases->bases.size() && i < counts.size(); ++i) {
        bases->bases[i].records = counts[i];
        bases->bases[i].state = 1;
    }
    // Seeds the list with the engine just built, so scans with default limits need no second
    // build. If it is pushed out later, EngineFor rebuilds it from files_.
    bases->engines_.emplace_back(ScanLimits{}, engine);
    return bases;
}

// Returns its own reference, which keeps the bases alive through a reload; null until a first
// Reload has succeeded.
std::shared_ptr<LoadedBases> BaseSet::Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

long BaseSet::Reload(const std::string& folder, bool disableCache, std::string* error) {
    // Loads before taking the lock, so Current does not wait while signatures compile. Of two
    // overlapping reloads, the one that finishes last stays.
    std::shared_ptr<LoadedBases> fresh = LoadBases(folder, disableCache, error);
    if (!fresh)
        return 1;
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(fresh);
    return 0;
}

} // namespace kvengine
