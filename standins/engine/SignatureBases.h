// The stand-in engine's virus bases: every signature file of the signature folder
// loaded into one libclamav engine, with what EngineGetInfo reports about them.
//
// The folder's kvengine.info (optional) gives the versions and the base times:
//   scanner=8.0.2.9          version A (four numbers)
//   engine=8.2.0.11          version B
//   base=kyrix-test.ndb,1766102400   time of one base, seconds since 1970
// A base without a time line reports its file's modification time. The record count
// of a base is the number of signatures libclamav loaded from it; a file that does not
// load is reported with state 0 and fails the load.
//
// Signatures whose name contains ".Curable" and whose body is a plain hex string
// (.ndb, offset any) are curable: the engine cures by removing their bytes.
#pragma once

#include <clamav.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvengine {

struct BaseRecord {
    std::wstring name;
    uint32_t time = 0;
    uint32_t records = 0;
    uint32_t state = 0;
};

struct Version {
    uint16_t v[4] = {0, 0, 0, 0};
};

struct CurablePattern {
    std::string virus; // as reported, without the .UNOFFICIAL suffix
    std::string bytes;
};

// One loaded, compiled engine; immutable once built, shared by the scans in flight.
class LoadedBases {
public:
    ~LoadedBases();
    cl_engine* engine = nullptr;
    Version scanner, engineVersion;
    std::vector<BaseRecord> bases;
    std::vector<CurablePattern> curable;
};

// Builds an engine from a folder; null with the error text when it cannot.
std::shared_ptr<LoadedBases> LoadBases(const std::string& folder, bool disableCache, std::string* error);

// The bases in use, swapped whole on reload.
class BaseSet {
public:
    std::shared_ptr<LoadedBases> Current();
    // 0 when the new bases replaced the old, else a nonzero code (the old stay).
    long Reload(const std::string& folder, bool disableCache, std::string* error);

private:
    std::mutex mutex_;
    std::shared_ptr<LoadedBases> current_;
};

struct Detection {
    std::string name;
    uint32_t type = 1; // infection type: 1 known, 4 probable
};

// One object of a scan: the scanned file or buffer, or an archive or mail member
// ("top\member\member").
struct ScannedObject {
    std::wstring name;
    std::string type; // libclamav's file type
    std::vector<Detection> detections;
    uint32_t flags = 0;
};

struct ScanResult {
    std::vector<ScannedObject> objects; // the first is the top object
    uint32_t flags = 0;                 // OR of the objects' flags
    bool scanned = false;
    bool Infected() const;
};

// Scans a memory block with the bases; the top object gets topName.
ScanResult ScanMemory(const LoadedBases& bases, const char* data, size_t size, const std::wstring& topName);

// Strips the suffix (".UNOFFICIAL") and prefix ("YARA.") libclamav adds to names.
std::string CleanVirusName(const char* name);

} // namespace kvengine
