#include "standins/engine/SignatureBases.h"

#include <algorithm>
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

} // namespace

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
