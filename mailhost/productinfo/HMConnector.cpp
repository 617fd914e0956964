/*
 * Reads the mode setting afresh for each report, turns events into jobs and, when a job runs,
 * translates counter names into the codes that the sender takes. Init comes first: it prepares the
 * sender and fills ServiceAccountUser, which later virus events read. IncrementStatistic and
 * RegisterVirusEvent only create and queue a job; the classification, text building and sending
 * happen in its Execute. Callers and jobs alike run their bodies under Guarded, so an exception
 * there ends as a log line.
 */
#include "mailhost/productinfo/HMConnector.h"

#include "mailhost/productinfo/EngineInfo.h"
#include "mailhost/productinfo/HMInfoSender.h"
#include "mailhost/registration/MacrosesHolder.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/kernel/Thread.h"

#include <atomic>

std::wstring ServiceAccountUser;

namespace {

const wchar_t kLogFile[] = L"HMConnector.log";
const wchar_t kSuiteRoot[] = L"SOFTWARE\\Norvane\\Strata Suite";
const wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

// Atomic because SetJobQueue may replace it while other threads queue jobs; null selects the
// system work item.
std::atomic<CHMConnector::JobQueue> g_queue{nullptr};

void Log3(const char* file, int line, const std::wstring& message) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, message, kLogFile);
}

#define HM_LOG(message) Log3(__FILE__, __LINE__, message)
#define HM_TRACE(name) CFunctionTracer tracer_(name, __FILE__, __LINE__, kLogFile)

// Runs body; an HRXEx or any other exception ends it with the error line of operation.
template <class Body> void Guarded(const char* operation, Body body) {
    // HRXEx is caught first because it carries a result code to log; the catch-all has only a
    // fixed text.
    try {
        body();
    } catch (const HRXEx& e) {
        Log3(__FILE__, __LINE__,
             MakeLogMessage() << "Error in " << operation << ": " << static_cast<int>(e.GetHr()));
    } catch (...) {
        Log3(__FILE__, __LINE__,
             MakeLogMessage() << "Error in " << operation << ": "
                              << "Unknown fatal error.");
    }
}

// Serves jobs that do not go through a set queue. The delete is reached only when Execute returns,
// which the job classes here ensure by guarding their bodies.
DWORD WINAPI RunJob(LPVOID context) {
    IRequest* job = static_cast<IRequest*>(context);
    job->Execute();
    delete job;
    return 0;
}

// Converts into a copy, so the caller's value keeps its type. The 0 returned on failure looks like
// a real zero; only ok tells them apart.
int IntegerOf(const CComVariant& value, bool& ok) {
    CComVariant copy;
    ok = SUCCEEDED(VariantChangeType(&copy, &value, 0, VT_I4));
    return ok ? copy.lVal : 0;
}

// present reports whether the key exists, even when its value is empty or cannot become text; both
// of those give an empty string.
std::wstring TextOf(const PropertyMap& map, const wchar_t* name, bool* present = nullptr) {
    auto it = map.find(name);
    if (present)
        *present = it != map.end();
    if (it == map.end())
        return std::wstring();
    CComVariant copy;
    if (FAILED(VariantChangeType(&copy, &it->second, 0, VT_BSTR)) || copy.vt != VT_BSTR || !copy.bstrVal)
        return std::wstring();
    return copy.bstrVal;
}

} // namespace

CHMConnector::~CHMConnector() {
    ShutDown();
}

void CHMConnector::SetJobQueue(JobQueue queue) {
    g_queue.store(queue);
}

// Takes over the job. The pointer is loaded once, so the test and the call use the same function.
// If the system refuses the work item, the job runs at once on the caller's thread.
void CHMConnector::Queue(IRequest* job) {
    if (JobQueue queue = g_queue.load()) {
        queue(job);
        return;
    }
    if (!QueueUserWorkItem(&RunJob, job, 0))
        RunJob(job);
}

bool CHMConnector::IsHMModeOn() {
    return SettingsHelpers::GetDWORDSetting(kSuiteRoot, L"Settings\\HMMode") == 1;
}

void CHMConnector::Init() {
    HM_LOG(L"*************************** Log started ***************************");
    HM_TRACE("CHMConnector::Init");
    // Set before the mode is read, so Started is true even with the mode off or after a failure
    // below.
    m_started = true;
    Guarded("CHMConnector::Init", [this] {
        bool on = IsHMModeOn();
        HM_LOG(std::wstring(L"HMMode is ") + (on ? L"on" : L"off"));
        if (!on)
            return;
        ServiceAccountUser = SettingsHelpers::GetStringSetting(kSuiteRoot, L"ServiceAccount\\User");
        HMA::CHMInfoSender& sender = stdex::singleton<HMA::CHMInfoSender>::Instance();
        // Must precede the sends, which find no bound functions otherwise. Their results are
        // ignored, so a machine without the agent starts as usual.
        sender.Init(45);
        sender.SendVersion(500, GetBasesTotal(), ServiceAccountUser);
        std::wstring url = SettingsHelpers::GetStringSetting(kAppRoot, L"Settings\\WebAccessUrl");
        sender.SendConfig(L"MSExchangeServer", url);
    });
}

void CHMConnector::ShutDown() {
    HM_TRACE("CHMConnector::ShutDown");
    m_started = false;
}

int CHMConnector::GetBasesTotal() {
    HM_TRACE("CHMConnector::GetBasesTotal");
    int total = 0;
    Guarded("CHMConnector::GetBasesTotal", [&] {
        ProductInfo::EngineAnswer answer;
        // A stamp of 0 is a failed call and leaves the total at 0; any other stamp, 1 included,
        // lets the list be summed.
        if (ProductInfo::EngineInfoSource().GetBaseInfo(answer) == 0) {
            HM_LOG(MakeLogMessage() << "Error in "
                                    << "CHMConnector::GetBasesTotal"
                                    << ": "
                                    << "Updater watcher: Error while getting info from engine.");
            return;
        }
        // Unsigned, so an overflowing sum wraps in a defined way. Bases of 1000 and 250 records
        // give 1250.
        uint32_t sum = 0;
        for (const auto& base : answer.bases)
            sum += base.records;
        total = static_cast<int>(sum);
    });
    return total;
}

void CHMConnector::IncrementStatistic(const wchar_t* counterName) {
    HM_TRACE("CHMConnector::IncrementStatistic");
    Guarded("CHMConnector::IncrementStatistic", [&] {
        bool on = IsHMModeOn();
        HM_LOG(std::wstring(L"HMMode is ") + (on ? L"on" : L"off"));
        // The job keeps the pointer and not a copy of the text, so counterName must stay valid
        // until the job has run, as a string literal does.
        if (on)
            Queue(new CStatisticIncreaser(counterName));
    });
}

void CHMConnector::RegisterVirusEvent(const PropertyMap& properties, const VirusMap& viruses,
                                      const wchar_t* actionCounter) {
    HM_TRACE("CHMConnector::RegisterVirusEvent");
    Guarded("CHMConnector::RegisterVirusEvent", [&] {
        bool on = IsHMModeOn();
        HM_LOG(std::wstring(L"HMMode is ") + (on ? L"on" : L"off"));
        // The job copies both maps and the counter name, so the caller may change or free its own
        // once this returns.
        if (on)
            Queue(new CVirusEventNotifier(properties, viruses, actionCounter));
    });
}

// Matches the whole name, case included. CuredObjects gives kScanResult with code 3, which
// AddScanResult turns into record offset 80. An unlisted name gives kNone.
CHMConnector::Classification CHMConnector::ClassifyCounter(const std::wstring& name) {
    static const struct {
        const wchar_t* counter;
        Classification c;
    } kTable[] = {
        {L"ScannedObjects", {kScanned, 0, nullptr}},
        {L"ClearObjects", {kScanResult, 0, L"srClean"}},
        {L"InfectedObjects", {kScanResult, 1, L"srInfected"}},
        {L"SuspiciousObjects", {kScanResult, 2, L"srSuspicious"}},
        {L"CuredObjects", {kScanResult, 3, L"srCured"}},
        {L"SpamMessages", {kScanResult, 6, L"srSpam"}},
        {L"BadObjects", {kScanResult, 5, L"srBadObject"}},
        {L"QuarantinedObjects", {kScanAction, 0, L"saMove"}},
        {L"DeletedObjects", {kScanAction, 1, L"saDelete"}},
        {L"PassedObjects", {kScanAction, 2, L"saSkip"}},
        {L"BlockedObjects", {kScanAction, 5, L"saBlock"}},
    };
    for (const auto& row : kTable)
        if (name == row.counter)
            return row.c;
    return {kNone, 0, nullptr};
}

// A separate numbering from ClassifyCounter: DeletedObjects is 1 there and 512 here, and
// CuredObjects, a scan result there, counts as an action here. An unknown name gives -1, which is
// still sent.
int CHMConnector::VirusEventActionCode(const std::wstring& action) {
    if (action == L"CuredObjects")
        return 8;
    if (action == L"QuarantinedObjects")
        return 1024;
    if (action == L"DeletedObjects")
        return 512;
    if (action == L"PassedObjects")
        return 2048;
    if (action == L"BlockedObjects")
        return 0x1000000;
    return -1;
}

// Prefers the address list, then the display name, then the folder. A PR_ADDR_TO with two entries
// split by a semicolon gives two normalized addresses joined by a semicolon and a space.
std::wstring CHMConnector::BuildEventLocation(const PropertyMap& properties) {
    bool present = false;
    std::wstring to = TextOf(properties, L"PR_ADDR_TO", &present);
    if (present && !to.empty()) {
        CMacrosesHolderImpl& macros = stdex::singleton<CMacrosesHolderImpl>::Instance();
        std::vector<std::wstring> entries;
        SplitString(to, L";", entries);
        std::wstring location;
        for (const std::wstring& entry : entries) {
            std::wstring type, address;
            macros.ParseAddressEntry(entry, type, address);
            // Tests the text built so far and not the position, so leading entries that normalize
            // to nothing leave no separator in front.
            if (!location.empty())
                location += L"; ";
            location += macros.NormalizeAddress(type, address);
        }
        return location;
    }
    std::wstring display = TextOf(properties, L"PR_DISPLAY_TO", &present);
    // A missing PR_DISPLAY_TO ends with an empty location; only one that exists without usable
    // text falls back to MessageFolder.
    if (!present)
        return std::wstring();
    if (display.empty())
        display = TextOf(properties, L"MessageFolder");
    return display;
}

void CHMConnector::CStatisticIncreaser::Execute() {
    HM_TRACE("CHMConnector::CStatisticIncreaser::Execute");
    Guarded("CHMConnector::CStatisticIncreaser::Execute", [this] {
        std::wstring name = m_counterName ? m_counterName : L"";
        Classification c = ClassifyCounter(name);
        std::wstring line = L"Category: " + name;
        // codeName is set for scan results and scan actions only; for the other categories it is
        // null and must not be appended.
        if (c.category == kScanResult)
            line += std::wstring(L"; ScanResult: ") + c.codeName;
        if (c.category == kScanAction)
            line += std::wstring(L"; ScanAction: ") + c.codeName;
        HM_LOG(line);
        HMA::CHMInfoSender& sender = stdex::singleton<HMA::CHMInfoSender>::Instance();
        // kNone matches no branch, so an unknown counter is logged but not sent.
        if (c.category == kScanned)
            sender.AddScanned(1);
        else if (c.category == kScanResult)
            sender.AddScanResult(c.code, 1);
        else if (c.category == kScanAction)
            sender.AddScanAction(c.code, 1);
    });
}

void CHMConnector::CVirusEventNotifier::Execute() {
    HM_TRACE("CHMConnector::CVirusEventNotifier::Execute");
    Guarded("CHMConnector::CVirusEventNotifier::Execute", [this] {
        HMA::CHMInfoSender& sender = stdex::singleton<HMA::CHMInfoSender>::Instance();
        for (const auto& entry : m_viruses) {
            const PropertyMap& virus = entry.second;
            auto type = virus.find(L"InfectionType");
            bool ok = false;
            int infectionType = type == virus.end() ? 0 : IntegerOf(type->second, ok);
            // A virus without an integer type is sent with type 0; -1 marks one to skip.
            if (ok && infectionType == -1)
                continue;
            std::wstring infection = TextOf(virus, L"InfectionName");
            std::wstring location = BuildEventLocation(m_properties);
            // The map key is sent as the object. Action and location come from the job as a whole,
            // so they are the same for each virus in it.
            sender.SendVirusEvent(entry.first, infection, infectionType,
                                  VirusEventActionCode(m_actionCounter), location, ServiceAccountUser);
        }
    });
}
