// The scan pipeline's shared code: the holder of the components that every scan
// job calls, the resolution of a message's addresses to profile keys, the scan
// stamps, the scenarios that scan and register one finding, and the log texts.
// Every line goes to the second log file of the main service, "MailHostWrapper.log".
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Singleton.h"

#include "platform/automation/ObjIdl.h"
#include "platform/automation/OleAuto.h"
#include "platform/com/Atl.h"

#include "attachrules/AttachRules.h"
#include "directorylink/DirectoryLink.h"
#include "mailhost/KRXExchService.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "settings/ConfStore/ConfStore.h"
#include "sharedtypes/SharedTypes.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace ScanUtils {

extern const wchar_t kLogFile[];       // "MailHostWrapper.log"
extern const wchar_t kAppRoot[];       // the application root of the profile keys
extern const wchar_t kEngineProcess[]; // the engine's executable name

// A job's own references on the scan components; empty until the holder is filled.
struct ScanComponents {
    CComPtr<IKRXScanEngineProxy> engine;
    CComPtr<IInfectionRegistrator> registrator;
    CComPtr<IConfStore> settings;
    CComPtr<IFileFilteringObject> filter;
    CComPtr<IDirectoryLink> directory;
    bool Ready() const { return engine && registrator && settings && filter && directory; }
    // Copies and clears through the raw pointers (CComPtr's move form is not used).
    void CopyFrom(const ScanComponents& o) {
        engine = o.engine.p;
        registrator = o.registrator.p;
        settings = o.settings.p;
        filter = o.filter.p;
        directory = o.directory.p;
    }
    void Clear() {
        engine.Release();
        registrator.Release();
        settings.Release();
        filter.Release();
        directory.Release();
    }
};

// The process-wide holder (stdex::singleton<CComponentsHost>). Filled once at
// start-up, emptied at stop. Jobs take their own references with Acquire, so a stop
// that empties the holder never pulls an interface away from a running scan.
//
// A scan job takes its components with BeginScan and ends with EndScan. BeginScan
// waits while the service is still starting (the class objects answer before the
// components are there), so a message is never passed without its scan; the stop
// refuses new scans and waits for those in flight (StopScans) before it takes down
// what they call.
class CComponentsHost {
public:
    enum class ScanStart { Ready, NotReady, Stopping };

    virtual ~CComponentsHost() = default;
    // Fetches the five components through the component lookup; throws HRXEx and
    // leaves the holder empty when one lookup fails.
    void Init();
    // Sets the holder from components fetched elsewhere (tests, in-process hosts).
    void Fill(const ScanComponents& components);
    // Releases the five components and refuses every later Acquire.
    void Release();
    // Copies the references into the job's set; false (and an empty set) before
    // Init or once Release began.
    bool Acquire(ScanComponents& out);
    bool Stopping() const;

    // Acquire for a scan job: when the holder is not filled yet, waits for it up to
    // the time-out that waitBound gives (asked only then). On Ready the scan counts as
    // in flight until EndScan.
    ScanStart BeginScan(ScanComponents& out, DWORD (*waitBound)());
    void EndScan();
    // Refuses new scans, wakes the jobs waiting in BeginScan, and waits up to waitMs
    // for the scans in flight; false when some still run.
    bool StopScans(DWORD waitMs);
    // Scans between BeginScan and EndScan (for tests).
    int ScansInFlight() const;

protected:
    CComponentsHost() = default;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    ScanComponents m_components;
    bool m_stopping = false;
    int m_inFlight = 0;
};

// ---- addresses and profiles

void SplitAddress(const std::wstring& item, std::wstring& type, std::wstring& address);
void ConvertToSmtpAddr(BSTR& list);
void ResolveProfiles(PropertyMap& properties, std::wstring& recipientsProfile, std::wstring& senderProfile,
                     const ScanComponents& components);

// ---- scan stamps
// The stamp is the first 16 bytes of HMAC-SHA-256 under the installation's stamp
// key, over the stamp text (kind, year, day of the year, version text, message
// hash) as UTF-16LE, in Base64: 24 characters ending with "==".

// With version, the engine's version text of one job is asked once: the first of
// these calls that needs it fills it and the next ones of the job use it (a stamp
// checked and then made anew costs one version query).
BSTR CreateVirusStamp(const wchar_t* messageHash, const ScanComponents& components,
                      std::optional<std::wstring>* version = nullptr);
BSTR CreateSpamStamp(const wchar_t* messageHash, const ScanComponents& components,
                     std::optional<std::wstring>* version = nullptr);
bool IsVirusStampValid(const wchar_t* messageHash, const wchar_t* stamp, const ScanComponents& components,
                       std::optional<std::wstring>* version = nullptr);
bool IsSpamStampValid(const wchar_t* messageHash, const wchar_t* stamp, const ScanComponents& components,
                      std::optional<std::wstring>* version = nullptr);

namespace detail {
enum class StampKind { Virus, Spam };
// The stamp text of one moment (local time).
std::wstring StampText(StampKind kind, const SYSTEMTIME& localTime, const wchar_t* version,
                       const wchar_t* messageHash);
// The stamp of a text; throws HRXEx when the key cannot be had.
std::wstring StampOf(const std::wstring& text);
// Compares two texts in time that does not depend on where they differ.
bool EqualConstantTime(const std::wstring& a, const std::wstring& b);
// Where the installation's stamp key lives (machine folder "keys/scanstamp.key").
std::string StampKeyPath();
} // namespace detail

// ---- scenarios

ScanResult ProceedResults(const std::wstring& profileKey, const RegistrationType* rt,
                          SAFEARRAY* const* updated, const ScanComponents& components);
int ScenarioSuspiciousDistribution(PropertyMap& properties, const std::wstring& profileKey,
                                   bool withAttachments, VARIANT& updated, const ScanComponents& components);
ScanResult ScenarioFiltered(const PropertyMap& properties, const std::wstring& profileKey,
                            const std::wstring& filterText, VARIANT& updated,
                            const ScanComponents& components);
ScanResult ScenarioVirusesScanning(IStream* stream, const PropertyMap& properties,
                                   const std::wstring& profileKey, VARIANT& updated,
                                   const ScanComponents& components);
ScanResult ScenarioSpamScanning(IStream* stream, PropertyMap& properties, BSTR& newSubject, int& score,
                                std::wstring& details, const ScanComponents& components);
ULONG ReadStream(IStream* stream, BSTR& content);
std::wstring ScanResultToString(ScanResult result);

// The wait for the engine process after an engine failure is bounded by the suite
// root's Settings\EngineWaitTimeout (milliseconds, default 60000); this reads it.
DWORD EngineWaitTimeout();
// A scan that arrives while the service is starting waits for its components at most
// the suite root's Settings\ComponentsWaitTimeout (milliseconds, default 60000).
DWORD ComponentsWaitTimeout();
// Tests replace the process probe and the pause of the wait.
typedef bool (*ProcessProbe)(const std::wstring& name);
typedef void (*PauseFn)(DWORD milliseconds);
void SetProcessWaitHooks(ProcessProbe probe, PauseFn pause);

} // namespace ScanUtils

// Returns true when a process of the name ran within the time-out.
bool WaitForProcess(const std::wstring& name, DWORD timeout);
std::wstring RegistrationTypeToString(RegistrationType rt);
std::wstring& AppendHexValue(std::wstring& text, DWORD value);
std::wstring& PropertyMapToText(std::wstring& text, const PropertyMap& map);
// Writes one line at the level into the scan pipeline's log file. The line is only
// put together when its level is on (property maps are long texts).
bool ScanLogEnabled(int level);
void ScanLog(int level, const char* file, int line, const std::wstring& message);
#define SCAN_LOG(level, message)                                                                             \
    do {                                                                                                     \
        if (ScanLogEnabled(level))                                                                           \
            ScanLog(level, __FILE__, __LINE__, MakeLogMessage() << message);                                 \
    } while (0)
