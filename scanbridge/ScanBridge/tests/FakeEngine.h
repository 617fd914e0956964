// An engine served in the test process at the engine's local endpoints: it records
// every scan-parameter record, path and buffer it receives and answers with the
// objects, flags, cured bytes and final code a test scripts. Also the base and
// anti-spam interfaces, with scripted information, reload answer and verdicts.
#pragma once

#include "EngineBaseRpc.h"
#include "EngineScanRpc.h"
#include "EngineSpamRpc.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct Detection {
    uint32_t type;
    std::wstring name;
};

struct Object {
    std::wstring name; // "%path%" is replaced by the scanned path, "%buffer%" by "buffer"
    uint32_t flags;
    std::vector<Detection> detections;
};

struct BaseFile {
    uint32_t time;
    uint32_t count;
};

struct Engine {
    std::mutex mutex;
    // Scans.
    std::vector<Object> objects;
    std::string cured; // sent back (buffer) or written over the file (path) when not empty
    uint32_t finalCode = 0;
    std::vector<scan_params_t> params;
    std::vector<std::wstring> paths;
    std::vector<std::string> buffers;
    std::vector<std::string> fileContents; // what each scanned path held
    // Base interface.
    engine_version_t scanner{5, 0, 2, 3};
    engine_version_t engine{1, 2, 3, 4};
    std::vector<BaseFile> bases{{1330948800u, 100}};
    LONG reloadAnswer = 0;
    std::vector<std::wstring> reloadTexts;
    // Anti-spam.
    bool serveSpam = true;
    LONG verdict = 0;
    LONG score = 0;
    std::wstring reason = L"spam reason";
    std::wstring version = L"FakeSpam 1.0";
    struct SpamCall {
        LONG options;
        std::wstring list;
        bool listIsNull;
        LONG maxZone, minZone, scoreZone;
        std::wstring path;
        std::wstring text;
        LONG textLength;
        LONG capacity1, capacity2;
    };
    std::vector<SpamCall> spamCalls;
};

// Serves the engine until the process ends; one engine per process.
bool Serve(Engine* engine, std::string* error);
void Stop();

} // namespace fake
