/*
 * Runs one background thread that asks the maintenance component to start its work once per
 * period. The stop event doubles as the timer: a wait that times out means another call, a wait
 * that succeeds means the end. Stop joins the thread before it closes and clears the handles, so a
 * later Start can run again.
 */
#include "mailhost/Maintainer.h"

#include "mailhost/StartupLoader.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Singleton.h"

#include "platform/automation/OleAuto.h"
#include "platform/kernel/Thread.h"
#include "settings/ConfStore/ConfStore.h"
#include "sharedtypes/SharedTypes.h"

CMaintainerImpl::~CMaintainerImpl() {
    if (m_thread)
        CloseHandle(m_thread);
    if (m_stopEvent)
        CloseHandle(m_stopEvent);
}

void CMaintainerImpl::Start() {
    {
        HRXEx hr;
        CComPtr<IConfStore> settings;
        ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, settings);
        CComVariant v;
        hr = settings->GetSetting(CComBSTR(L""), CComBSTR(L"Maintainers\\CallPeriod"), &v);
        // The setting may be stored in another type: text such as "60000" converts, and text that
        // is no number fails here, before anything is started.
        hr = VariantChangeType(&v, &v, 0, VT_I4);
        m_period = static_cast<DWORD>(v.lVal);
    }
    if (m_thread) // started before: the running thread keeps its period
        return;
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadProc, this, 0, nullptr));
}

void CMaintainerImpl::Stop() {
    if (!m_thread)
        return;
    SetEvent(m_stopEvent);
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    CloseHandle(m_stopEvent);
    m_thread = m_stopEvent = nullptr;
}

unsigned __stdcall CMaintainerImpl::ThreadProc(void* self) {
    static_cast<CMaintainerImpl*>(self)->Loop();
    return 0;
}

void CMaintainerImpl::Loop() {
    while (WaitForSingleObject(m_stopEvent, m_period) == WAIT_TIMEOUT) {
        // A failed call is logged and the loop waits for the next period; an exception leaving the
        // thread procedure would end the process.
        try {
            HRXEx hr;
            CComPtr<IKRXMaintenance> maintenance;
            // Fetched anew on each pass, so no reference is held between calls.
            ServiceUtils::GetInterface<IKRXMaintenance>(CID_MAINTENANCE, maintenance);
            InterlockedIncrement(&m_calls);
            hr = maintenance->Start(CComBSTR(APPLICATION_ROOT_KEY));
        } catch (const HRXEx& e) {
            CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
            if (logger.IsEnabled(1))
                logger.Write(__FILE__, __LINE__, MakeLogMessage() << "Maintainer error: " << int(e.GetHr()),
                             nullptr);
        }
    }
}
