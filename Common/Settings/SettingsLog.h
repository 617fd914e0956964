// Log statements of the settings modules. Lines go to the module's own logger
// (CFileLogger) and are built only when their level is on. A test may install a
// sink that receives every line with its level instead.
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace settings_log {

bool Enabled(int level);
void Write(int level, const char* sourceFile, int line, const std::wstring& text);
// Sets the module's logger up under its default log name and writes the start
// banner at level 1; failures are ignored.
void InitModule();
// Replaces the logger for this process (null restores it).
void SetSink(std::function<void(int level, const std::wstring& text)> sink);

// "Entering <function>" / "Exiting <function>" at level 3 around a scope.
class Tracer {
public:
    Tracer(const char* function, const char* sourceFile, int line);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

private:
    // The module logger's tracer, built in place (no allocation per traced call).
    alignas(void*) unsigned char m_storage[4 * sizeof(void*)];
    void* m_tracer;
    const char* m_function;
};

} // namespace settings_log

#define SETTINGS_LOG(level, message)                                                                         \
    do {                                                                                                     \
        if (settings_log::Enabled(level)) {                                                                  \
            std::wostringstream settingsLine_;                                                               \
            settingsLine_ << message;                                                                        \
            settings_log::Write(level, __FILE__, __LINE__, settingsLine_.str());                             \
        }                                                                                                    \
    } while (0)

#define SETTINGS_LOG_ERROR(function, hr)                                                                     \
    SETTINGS_LOG(3, "Error in " << function << ": " << static_cast<int>(hr))

#define SETTINGS_TRACE(function) settings_log::Tracer settingsTracer_(function, __FILE__, __LINE__)
