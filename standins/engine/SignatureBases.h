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
//
// Limits: libclamav takes its scan limits per engine, so each set of limits a scan asks
// for gets an engine of its own, built from a copy of the base files taken at load (a
// reload or a changed folder never mixes into bases already in use); the few sets in
// use are kept. What libclamav's heuristics report becomes result flags of the object
// it was scanning: an encrypted archive or document is "password protected" (0x100)
// and no detection, so the profile decides what it is worth; an exceeded limit is its
// flag ("too deep", "too long", "timed out", else "has skipped objects") together with
// a probable detection under libclamav's name, so what was left unscanned never passes
// as clean.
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

// Scan limits as libclamav takes them; 0 keeps libclamav's default.
struct ScanLimits {
    uint32_t maxRecursion = 0;
    uint64_t maxFileSize = 0; // bytes of one object
    uint64_t maxScanSize = 0; // bytes scanned for one top object, members included
    uint32_t maxScanTimeMs = 0;
    bool operator<(const ScanLimits& o) const;
};

// One compiled libclamav engine.
class CompiledEngine {
public:
    explicit CompiledEngine(cl_engine* e) : engine(e) {}
    ~CompiledEngine();
    CompiledEngine(const CompiledEngine&) = delete;
    CompiledEngine& operator=(const CompiledEngine&) = delete;
    cl_engine* const engine;
};

// The bases of one load, shared by the scans in flight: what EngineGetInfo reports,
// the curable patterns and an engine per set of limits.
class LoadedBases {
public:
    Version scanner, engineVersion;
    std::vector<BaseRecord> bases;
    std::vector<CurablePattern> curable;
    bool disableCache = false;
    // The engine for these limits; null with the reason when it cannot be built.
    std::shared_ptr<CompiledEngine> EngineFor(const ScanLimits& limits, std::string* error) const;

private:
    friend std::shared_ptr<LoadedBases> LoadBases(const std::string&, bool, std::string*);
    std::vector<std::pair<std::string, std::string>> files_; // name, content
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<ScanLimits, std::shared_ptr<CompiledEngine>>> engines_; // newest last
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

// Scans a memory block, or an open file, with the bases under the limits; the top
// object gets topName.
ScanResult ScanMemory(const LoadedBases& bases, const ScanLimits& limits, const char* data, size_t size,
                      const std::wstring& topName);
ScanResult ScanDescriptor(const LoadedBases& bases, const ScanLimits& limits, int fd,
                          const std::wstring& topName);
// With libclamav's default limits.
ScanResult ScanMemory(const LoadedBases& bases, const char* data, size_t size, const std::wstring& topName);

// True when the engine cures what the scan found: every detection is on the top object
// and has a curable pattern.
bool Curable(const LoadedBases& bases, const ScanResult& found);
// Removes the curable patterns' bytes; true when the cured data then scans clean.
bool Cure(const LoadedBases& bases, const ScanLimits& limits, const ScanResult& found, std::string* data);

// Strips the suffix (".UNOFFICIAL") and prefix ("YARA.") libclamav adds to names.
std::string CleanVirusName(const char* name);

} // namespace kvengine
