#include "standins/engine/SignatureBases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "platform/base/Text.h"

namespace kvengine {

namespace {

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

bool ParseVersion(const std::string& text, Version* v) {
    unsigned a[4] = {0, 0, 0, 0};
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        v->v[i] = uint16_t(a[i]);
    return true;
}

std::string Trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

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
void CollectCurable(const std::string& path, std::vector<CurablePattern>* out) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> parts;
        size_t start = 0;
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
    size_t current = 0; // the object detections go to
};

cl_error_t OnInspect(int, const char* type, const char** ancestors, size_t, const char* fileName, size_t,
                     const char*, uint32_t level, uint32_t, void* context) {
    auto* state = static_cast<ScanState*>(context);
    if (!state)
        return CL_SUCCESS;
    std::vector<ScannedObject>& objects = state->result->objects;
    if (level == 0) {
        if (objects.empty()) {
            objects.push_back(ScannedObject{state->top, type ? type : "", {}, 0});
        }
        state->current = 0;
        return CL_SUCCESS;
    }
    if (!fileName || !*fileName)
        return CL_SUCCESS; // unnamed layers (normalised text, ...) report through their parent
    std::wstring name = state->top;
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

void OnVirusFound(int, const char* virname, void* context) {
    auto* state = static_cast<ScanState*>(context);
    if (!state)
        return;
    std::vector<ScannedObject>& objects = state->result->objects;
    if (objects.empty())
        objects.push_back(ScannedObject{state->top, "", {}, 0});
    ScannedObject& object = objects[std::min(state->current, objects.size() - 1)];
    Detection d;
    d.name = CleanVirusName(virname);
    if (d.name.rfind("Heuristics.", 0) == 0)
        d.type = 4;
    for (const Detection& seen : object.detections)
        if (seen.name == d.name)
            return;
    object.detections.push_back(d);
}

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

} // namespace

bool ScanResult::Infected() const {
    for (const ScannedObject& o : objects)
        if (!o.detections.empty())
            return true;
    return false;
}

ScanResult ScanMemory(const LoadedBases& bases, const char* data, size_t size, const std::wstring& topName) {
    ScanResult r;
    ScanState state{&r, topName, 0};
    cl_scan_options options{};
    options.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS;
    options.parse = ~0u;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    static const char kEmpty[1] = {0};
    cl_fmap_t* map = cl_fmap_open_memory(size ? data : kEmpty, size);
    if (!map) {
        r.objects.push_back(ScannedObject{topName, "", {}, 0x20});
        r.flags = 0x20;
        return r;
    }
    cl_error_t result = cl_scanmap_callback(map, nullptr, &virname, &scanned, bases.engine, &options, &state);
    cl_fmap_close(map);
    r.scanned = true;
    if (r.objects.empty())
        r.objects.push_back(ScannedObject{topName, "", {}, 0});
    if (result == CL_VIRUS && !r.Infected() && virname)
        OnVirusFound(-1, virname, &state);
    for (ScannedObject& o : r.objects) {
        o.flags |= TypeFlags(o.type);
        for (const Detection& d : o.detections)
            o.flags |= d.type == 4 ? 0x4u : 0x1u;
    }
    if (result != CL_VIRUS && result != CL_CLEAN)
        r.objects[0].flags |= 0x20;
    // The top object carries what its members had.
    for (size_t i = 1; i < r.objects.size(); ++i)
        r.objects[0].flags |= r.objects[i].flags & 0x7u;
    for (const ScannedObject& o : r.objects)
        r.flags |= o.flags;
    return r;
}

LoadedBases::~LoadedBases() {
    if (engine)
        cl_engine_free(engine);
}

std::string CleanVirusName(const char* name) {
    std::string s = name ? name : "";
    static const std::string suffix = ".UNOFFICIAL";
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.erase(s.size() - suffix.size());
    if (s.rfind("YARA.", 0) == 0)
        s.erase(0, 5);
    return s;
}

std::shared_ptr<LoadedBases> LoadBases(const std::string& folder, bool disableCache, std::string* error) {
    static std::once_flag once;
    static cl_error_t initResult = CL_SUCCESS;
    std::call_once(once, [] { initResult = cl_init(CL_INIT_DEFAULT); });
    if (initResult != CL_SUCCESS) {
        *error = std::string("cl_init: ") + cl_strerror(initResult);
        return nullptr;
    }
    auto bases = std::make_shared<LoadedBases>();
    bases->scanner = Version{{8, 0, 2, 9}};
    bases->engineVersion = Version{{8, 2, 0, 11}};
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
                size_t comma = value.find(',');
                if (comma != std::string::npos)
                    times[Trim(value.substr(0, comma))] =
                        uint32_t(std::strtoul(value.c_str() + comma + 1, nullptr, 10));
            }
        }
    }
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name[0] != '.' && HasBaseExtension(name))
                files.push_back(name);
        }
        ::closedir(dir);
    } else {
        *error = "cannot open the signature folder " + folder;
        return nullptr;
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        *error = "no signature files in " + folder;
        return nullptr;
    }
    bases->engine = cl_engine_new();
    if (!bases->engine) {
        *error = "cl_engine_new failed";
        return nullptr;
    }
    bool failed = false;
    for (const std::string& name : files) {
        std::string path = folder + "/" + name;
        unsigned int signatures = 0;
        cl_error_t r = cl_load(path.c_str(), bases->engine, &signatures, CL_DB_STDOPT);
        BaseRecord rec;
        rec.name = platform::FromUtf8(name);
        rec.records = signatures;
        rec.state = r == CL_SUCCESS ? 1 : 0;
        auto t = times.find(name);
        struct stat st {};
        rec.time =
            t != times.end() ? t->second : (::stat(path.c_str(), &st) == 0 ? uint32_t(st.st_mtime) : 0);
        bases->bases.push_back(rec);
        if (r != CL_SUCCESS) {
            *error = name + ": " + cl_strerror(r);
            failed = true;
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ndb") == 0) {
            CollectCurable(path, &bases->curable);
        }
    }
    if (failed)
        return nullptr;
    if (disableCache)
        cl_engine_set_num(bases->engine, CL_ENGINE_DISABLE_CACHE, 1);
    cl_engine_set_clcb_file_inspection(bases->engine, OnInspect);
    cl_engine_set_clcb_virus_found(bases->engine, OnVirusFound);
    cl_error_t r = cl_engine_compile(bases->engine);
    if (r != CL_SUCCESS) {
        *error = std::string("cl_engine_compile: ") + cl_strerror(r);
        return nullptr;
    }
    return bases;
}

std::shared_ptr<LoadedBases> BaseSet::Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

long BaseSet::Reload(const std::string& folder, bool disableCache, std::string* error) {
    std::shared_ptr<LoadedBases> fresh = LoadBases(folder, disableCache, error);
    if (!fresh)
        return 1;
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(fresh);
    return 0;
}

} // namespace kvengine
