/*
 * Keeps one process-wide file-monitor slot, and builds the manager around an implementation object
 * that queries the engine's readiness while it is constructed.
 */
#include "scanbridge/engineclient/ScanEngineManager.h"

#include "platform/base/Handle.h"

namespace HMA {

namespace {
HANDLE g_fileMonitor = nullptr;
} // namespace

CScanEngineManagerImpl::CScanEngineManagerImpl() {
    kyrix::se_client_t::is_engine_ready();
}

CScanEngineManagerImpl::~CScanEngineManagerImpl() = default;

CScanEngineManager::CScanEngineManager() : m_impl(std::make_unique<CScanEngineManagerImpl>()) {}

CScanEngineManager::~CScanEngineManager() = default;

void set_file_monitor_registration(bool on) {
    if (on) {
        // No file-monitor device exists here: the registration holds nothing.
        g_fileMonitor = INVALID_HANDLE_VALUE;
        return;
    }
    // Neither empty form may reach CloseHandle: null before the first switch, INVALID_HANDLE_VALUE
    // after one.
    if (g_fileMonitor && g_fileMonitor != INVALID_HANDLE_VALUE)
        CloseHandle(g_fileMonitor);
    g_fileMonitor = INVALID_HANDLE_VALUE;
}

HANDLE file_monitor_handle() {
    return g_fileMonitor;
}

} // namespace HMA
