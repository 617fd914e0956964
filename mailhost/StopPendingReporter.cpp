/*
 * Runs a thread that reports a pending stop once a second until the object is destroyed. The
 * thread writes straight into the caller's SERVICE_STATUS, so that structure must outlive the
 * object.
 */
#include "mailhost/StopPendingReporter.h"

#include "Common/CFileLogger.h"
#include "Common/Singleton.h"

#include "platform/kernel/Sync.h"
#include "platform/kernel/Thread.h"

CStopPendingReporter::CStopPendingReporter(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status)
    : m_handle(handle), m_status(status), m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_thread(nullptr) {
    m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadProc, this, 0, nullptr));
}

CStopPendingReporter::~CStopPendingReporter() {
    // Ends the current wait at once instead of after the full second. Once the thread is joined,
    // the caller has the status to itself again.
    SetEvent(m_event);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    CloseHandle(m_event);
}

unsigned __stdcall CStopPendingReporter::ThreadProc(void* argument) {
    auto* self = static_cast<CStopPendingReporter*>(argument);
    SERVICE_STATUS* status = self->m_status;
    status->dwCheckPoint = 0;
    status->dwCurrentState = SERVICE_STOP_PENDING;
    status->dwWaitHint = 2000;
    // The first report goes out after one second with check point 1, so a shorter stop sends none
    // from here. The logged check point is the one before the increment.
    while (WaitForSingleObject(self->m_event, 1000) == WAIT_TIMEOUT) {
        DWORD before = status->dwCheckPoint;
        status->dwCheckPoint = before + 1;
        BOOL result = SetServiceStatus(self->m_handle, status);
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "STOP_PENDING; dwCheckPoint = " << unsigned(before)
                                          << "; Setting result = " << int(result),
                         nullptr);
    }
    status->dwCheckPoint = 0;
    status->dwWaitHint = 0;
    return 0;
}
