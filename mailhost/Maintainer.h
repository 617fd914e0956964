// The maintainer: calls the maintenance component (CID_MAINTENANCE) once per period
// (Maintainers\CallPeriod, milliseconds, read once at start) for as long as the
// service runs. The first call comes one period after the start.
#pragma once

#include "platform/kernel/Sync.h"

class CMaintainerImpl {
public:
    virtual ~CMaintainerImpl();
    // Throws HRXEx when the period cannot be read; nothing is started then.
    void Start();
    // Harmless when Start never ran or failed; waits for a running call to end.
    void Stop();

    // Maintenance calls made so far (for tests).
    LONG Calls() const { return m_calls; }

protected:
    CMaintainerImpl() = default;

private:
    static unsigned __stdcall ThreadProc(void* self);
    void Loop();

    HANDLE m_stopEvent = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_period = 0;
    volatile LONG m_calls = 0;
};
