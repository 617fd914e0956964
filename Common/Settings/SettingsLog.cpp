/*
 * Sends log lines either to an installed sink or, when the logger is compiled in, to the module's
 * file logger; with neither, lines are dropped. Enabled, Write and Tracer each look for the sink
 * first, under one mutex, so a sink can be set or removed while other threads log.
 */
#include "Common/Settings/SettingsLog.h"

#if STRATA_SETTINGS_WITH_LOGGER
#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/Singleton.h"
#endif

#include <cstring>
#include <mutex>
#include <new>

namespace settings_log {

namespace {
std::mutex g_sinkLock;
std::function<void(int, const std::wstring&)> g_sink;
// Kept in step with g_sink under g_sinkLock; an empty function given to SetSink clears it.
bool g_hasSink = false;
} // namespace

void SetSink(std::function<void(int, const std::wstring&)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
    g_hasSink = static_cast<bool>(g_sink);
}

void InitModule() {
#if STRATA_SETTINGS_WITH_LOGGER
    try {
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (...) {
    }
#endif
    if (Enabled(1))
        Write(1, __FILE__, __LINE__, L"*************************** Log started ***************************");
}

bool Enabled(int level) {
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        // A sink gets every level, whatever the logger's own setting.
        if (g_hasSink)
            return true;
    }
#if STRATA_SETTINGS_WITH_LOGGER
    return stdex::singleton<CFileLogger>::Instance().IsEnabled(level);
#else
    (void)level;
    return false;
#endif
}

void Write(int level, const char* sourceFile, int line, const std::wstring& text) {
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        if (g_hasSink) {
            // Called with g_sinkLock held, so lines arrive one at a time, and the sink must not
            // log or call SetSink itself.
            g_sink(level, text);
            return;
        }
    }
#if STRATA_SETTINGS_WITH_LOGGER
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(level))
        logger.Write(sourceFile, line, text, nullptr);
#else
    (void)sourceFile;
    (void)line;
#endif
}

// Keeps the function pointer, not a copy, so the name must outlive the scope.
Tracer::Tracer(const char* function, const char* sourceFile, int line)
    : m_tracer(nullptr), m_function(function) {
    bool sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        // Copied so that the lock is free again before Write, which takes it itself.
        sink = g_hasSink;
    }
    if (sink) {
        Write(3, sourceFile, line, L"Entering " + std::wstring(function, function + strlen(function)));
        return;
    }
#if STRATA_SETTINGS_WITH_LOGGER
    // The buffer's size is fixed in the header, so a tracer that outgrows it stops the build here.
    static_assert(sizeof(CFunctionTracer) <= sizeof(m_storage) && alignof(CFunctionTracer) <= alignof(void*));
    m_tracer = new (m_storage) CFunctionTracer(function, sourceFile, line);
#endif
}

Tracer::~Tracer() {
#if STRATA_SETTINGS_WITH_LOGGER
    if (m_tracer) {
        // Built by placement new, so its destructor is called by hand and no memory is freed. A
        // sink installed since then does not change this path.
        static_cast<CFunctionTracer*>(m_tracer)->~CFunctionTracer();
        return;
    }
#endif
    bool sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        sink = g_hasSink;
    }
    if (sink)
        Write(3, "", 0, L"Exiting " + std::wstring(m_function, m_function + strlen(m_function)));
}

} // namespace settings_log
