/*
 * Accepts scan requests from agents and turns each into a job on the object's own thread pool,
 * returning before the scan has run. Both public methods go through the Begin template and differ
 * only in job class and log names. The pool starts in FinalConstruct and stops in FinalRelease,
 * and each job holds a reference on the scanner, so the pool outlives the jobs queued on it.
 */
#include "mailhost/scan/StreamScanner.h"

#include "mailhost/scan/VirusScanWorker.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"

const ::platform::com::ClassRegistration* CStreamScanner::GetRegistration() {
    static const ::platform::com::ClassRegistration registration{&CLSID_StreamScanner,
                                                                 L"StreamScanner Class",
                                                                 L"KRXExchService.StreamScanner.1",
                                                                 L"KRXExchService.StreamScanner",
                                                                 nullptr,
                                                                 true,
                                                                 false,
                                                                 &LIBID_KRXExchServiceLib,
                                                                 nullptr};
    return &registration;
}

HRESULT CStreamScanner::FinalConstruct() {
    m_pool.Start();
    return S_OK;
}

void CStreamScanner::FinalRelease() {
    // Jobs release their scanner off the pool's threads (ReleaseScannerLater), so
    // this never runs on a thread that the shutdown waits for.
    m_pool.Shutdown();
}

template <class Job, class Agent>
HRESULT CStreamScanner::Begin(Agent* agent, const char* name, const wchar_t* wideName) {
    // Held until return, on every path, so that two Begin calls on this object cannot interleave
    // between IsBusy and Enqueue.
    Lock();
    struct Unlocker {
        CStreamScanner* self;
        ~Unlocker() { self->Unlock(); }
    } unlocker{this};
    CFunctionTracer tracer(name, __FILE__, __LINE__, ScanUtils::kLogFile);
    try {
        if (!agent)
            return E_POINTER;
        // An early refusal the agent can see. A stop that begins after this test is caught by
        // BeginScan inside the job.
        if (stdex::singleton<ScanUtils::CComponentsHost>::Instance().Stopping()) {
            SCAN_LOG(1, "The service is stopping, the scan is refused.");
            return CO_E_SERVER_STOPPING;
        }
        // The job takes its own references on agent and scanner, so the caller may release its own
        // once this returns.
        Job* job = new Job(agent, static_cast<IStreamScanner*>(this));
        m_pool.Enqueue(job, m_pool.IsBusy());
        return S_OK;
    } catch (const HRXEx& e) {
        SCAN_LOG(3, "Error in " << wideName << ": " << int(e.GetHr()));
        return e.GetHr();
    } catch (...) {
        SCAN_LOG(3, "FATAL ERROR!");
        return E_FAIL;
    }
}

HRESULT CStreamScanner::BeginVirusScan(IKRXVirusScanAgent* pClient) {
    return Begin<CVirusScanWorker>(pClient, "CStreamScanner::BeginVirusScan",
                                   L"CStreamScanner::BeginVirusScan");
}

HRESULT CStreamScanner::BeginSpamCheck(IKRXSpamScanAgent* pClient) {
    return Begin<CSpamCheckWorker>(pClient, "CStreamScanner::BeginSpamCheck",
                                   L"CStreamScanner::BeginSpamCheck");
}
