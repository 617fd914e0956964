/*
 * Keeps one process-wide version word in an atomic, where zero stands for no override and yields
 * the built-in default.
 */
#include "scanbridge/engineclient/platform_version.h"

#include <atomic>

namespace kyrix {

namespace {
constexpr DWORD kDefaultVersion = 0x1DB10106; // 6.1, build 7601
std::atomic<DWORD> g_override{0};
} // namespace

DWORD get_platform_version() {
    DWORD v = g_override.load();
    return v ? v : kDefaultVersion;
}

void set_platform_version(DWORD version) {
    g_override.store(version);
}

} // namespace kyrix
