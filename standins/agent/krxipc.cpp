// Stand-in of the management agent's IPC library. It keeps no connection: each entry
// appends one line with its arguments to the record file, named by KRXIPC_RECORD_FILE
// or, when that is not set, "krxipc.calls" beside the library itself. The statistics
// record is decoded field by field with the offset of each field.
//
// KRXIPC_CTOR_RESULT, when set, is the number the constructor entry returns (so a
// refusing agent can be played); any other entry returns 0.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>

namespace {

constexpr size_t kHandleSize = 76;
constexpr size_t kRecordSize = 160;
const char kHandleTag[] = "krxipc-standin";

std::mutex g_lock;

std::string RecordPath() {
    if (const char* named = std::getenv("KRXIPC_RECORD_FILE"); named && *named)
        return named;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&RecordPath), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/krxipc.calls";
    }
    return "krxipc.calls";
}

void Append(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (FILE* f = std::fopen(RecordPath().c_str(), "a")) {
        std::fputs(line.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// A handle the constructor filled: the tag, then the component id.
std::string HandleText(const void* handle) {
    if (!handle)
        return "null";
    const char* h = static_cast<const char*>(handle);
    if (std::memcmp(h, kHandleTag, sizeof kHandleTag) != 0)
        return "foreign";
    int32_t component = 0;
    std::memcpy(&component, h + 32, sizeof component);
    return "component" + std::to_string(component);
}

// Narrow text shown between quotes with line feeds and quotes escaped.
std::string Quoted(const char* text) {
    if (!text)
        return "null";
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        if (*p == '\n')
            out += "\\n";
        else if (*p == '"' || *p == '\\')
            out += std::string("\\") + *p;
        else
            out += *p;
    }
    return out + "\"";
}

template <class T> T At(const unsigned char* record, size_t offset) {
    T value{};
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int krx_component_ctor(void* handle, int component, int number) {
    Append("ctor component=" + std::to_string(component) + " number=" + std::to_string(number));
    if (const char* forced = std::getenv("KRXIPC_CTOR_RESULT"); forced && *forced)
        return std::atoi(forced);
    std::memset(handle, 0, kHandleSize);
    std::memcpy(handle, kHandleTag, sizeof kHandleTag);
    int32_t id = component;
    std::memcpy(static_cast<char*>(handle) + 32, &id, sizeof id);
    return 0;
}

__attribute__((visibility("default"))) void krx_component_dtor(void* handle, int how) {
    Append("dtor handle=" + HandleText(handle) + " arg=" + std::to_string(how));
}

__attribute__((visibility("default"))) int krx_component_put_stat(void* handle, const void* stat) {
    const auto* r = static_cast<const unsigned char*>(stat);
    static const struct {
        const char* name;
        size_t offset;
    } fields[] = {{"scanned", 8}, {"infected", 16}, {"suspicious", 32}, {"cured", 80},  {"deleted", 88},
                  {"moved", 104}, {"blocked", 120}, {"bad", 136},       {"large", 144}, {"small", 152}};
    char head[64];
    std::snprintf(head, sizeof head, " magic@0=0x%08" PRIX32 " version@4=%" PRIu32, At<uint32_t>(r, 0),
                  At<uint32_t>(r, 4));
    std::string line = "put_stat handle=" + HandleText(handle) + head;
    // Bytes outside the named fields must stay zero: report any that are not.
    bool known[kRecordSize] = {};
    for (size_t i = 0; i < 8; ++i)
        known[i] = true;
    for (const auto& f : fields) {
        line += " " + std::string(f.name) + "@" + std::to_string(f.offset) + "=" +
                std::to_string(At<int64_t>(r, f.offset));
        for (size_t i = 0; i < 8; ++i)
            known[f.offset + i] = true;
    }
    int stray = 0;
    for (size_t i = 0; i < kRecordSize; ++i)
        if (!known[i] && r[i] != 0)
            ++stray;
    line += " stray=" + std::to_string(stray);
    Append(line);
    return 0;
}

__attribute__((visibility("default"))) int krx_component_put_cfg(void* handle, const char* text, int length) {
    Append("put_cfg handle=" + HandleText(handle) + " length=" + std::to_string(length) +
           " text=" + Quoted(text));
    return 0;
}

__attribute__((visibility("default"))) int krx_component_version(void* handle, int number, int count,
                                                                 const char* user) {
    Append("version handle=" + HandleText(handle) + " number=" + std::to_string(number) +
           " count=" + std::to_string(count) + " user=" + Quoted(user));
    return 0;
}

#ifndef KRXIPC_WITHOUT_VIRUS_EVENT
__attribute__((visibility("default"))) int krx_component_virus_event(void* handle, const char* object,
                                                                     const char* infection, const char* user,
                                                                     const char* location, int64_t type,
                                                                     int action) {
    Append("virus_event handle=" + HandleText(handle) + " object=" + Quoted(object) +
           " infection=" + Quoted(infection) + " user=" + Quoted(user) + " location=" + Quoted(location) +
           " type=" + std::to_string(type) + " action=" + std::to_string(action));
    return 0;
}
#endif

} // extern "C"
