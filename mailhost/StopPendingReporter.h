// While it lives, tells the service manager once a second that the stop is still
// going: the check point rises by one each time, the wait hint is 2000 ms.
#pragma once

#include "platform/service/Service.h"

class CStopPendingReporter {
public:
    CStopPendingReporter(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
    ~CStopPendingReporter();
    CStopPendingReporter(const CStopPendingReporter&) = delete;
    CStopPendingReporter& operator=(const CStopPendingReporter&) = delete;

private:
    static unsigned __stdcall ThreadProc(void* self);
    SERVICE_STATUS_HANDLE m_handle;
    SERVICE_STATUS* m_status;
    HANDLE m_event;
    HANDLE m_thread;
};
