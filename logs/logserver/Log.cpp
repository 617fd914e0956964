/*
 * Implements the COM object behind one named log, which passes text from its clients to a server
 * log created on first use. An event serves as the gate: Write and Freeze must take it before they
 * touch that log, and Freeze keeps it until Unfreeze. The object also holds a reference to the log
 * manager, which it tells when it starts to die and when it is gone. Strong external connections
 * are counted to decide whether that reference is still needed.
 */
#include "logs/logserver/Log.h"

#include "logs/logserver/LogQueue.h"
#include "logs/logserver/ServerTrace.h"

#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"

#include <algorithm>
#include <cwchar>

const ::platform::com::ClassRegistration* CLog::GetRegistration() {
    static const ::platform::com::ClassRegistration r = {&CLSID_KRXELog,
                                                         L"KRXELog Class",
                                                         L"KRXELogServer.KRXELog.1",
                                                         L"KRXELogServer.KRXELog",
                                                         L"Free",
                                                         true,
                                                         false,
                                                         &LIBID_LogServerLib,
                                                         nullptr};
    return &r;
}

// Joins the two 32-bit halves into one count of 100-nanosecond units since 1601, in UTC.
ULONGLONG CLog::Now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The setting is read once per process, so a later change has no effect on logs already running.
DWORD CLog::GateWait() {
    static const DWORD wait = stdex::singleton<LogSettings>::Instance().TimeForLogShutDown();
    return wait;
}

// Auto-reset and initially signalled, so one waiter passes at a time. Unlike a mutex it has no
// owning thread, which lets Freeze and Unfreeze come from different threads.
CLog::CLog() : m_gate(CreateEventW(nullptr, FALSE, TRUE, nullptr)) {}

CLog::~CLog() {
    if (m_manager) {
        // The manager is told before its reference is released, while the name and the pointer are
        // still valid.
        m_manager->OnLogDestroy(m_name);
        m_manager->Release();
        m_manager = nullptr;
    }
    m_log.reset();
    if (m_gate)
        CloseHandle(m_gate);
}

// The new manager is obtained before the old one is released, so a failed call keeps the old
// reference.
HRESULT CLog::Init(BSTR name) {
    m_name = name;
    IKRXELogManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KRXELogManager, nullptr, CLSCTX_ALL, IID_IKRXELogManager,
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr))
        return hr;
    if (m_manager)
        m_manager->Release();
    m_manager = manager;
    return S_OK;
}

// Call with the gate held, since it may replace m_log. A null name becomes an empty one.
void CLog::EnsureLog() {
    if (!m_log) {
        const wchar_t* text = m_name.m_str ? m_name.m_str : L"";
        m_log = CreateServerLog(std::wstring(text, std::wcslen(text)));
    }
}

// Returns true with the gate taken; the caller must then signal it, or leave it taken as Freeze
// does. Only slices begun in the frozen state count towards the limit. With a limit of 25 ms the
// waits are 10, 10 and 5, and then it gives up; with a limit of 0 it fails after one immediate
// try. While not frozen it waits without end.
bool CLog::AcquireGate() {
    // Another writer holds the gate only while it hands its text over: wait for it.
    // The frozen state holds it until Unfreeze: wait only up to TimeForLogShutDown.
    if (!m_gate)
        return false;
    const DWORD limit = GateWait();
    const DWORD slice = 10;
    DWORD waited = 0;
    for (;;) {
        if (WaitForSingleObject(m_gate, 0) == WAIT_OBJECT_0)
            return true;
        if (m_frozen.load()) {
            if (limit != INFINITE && waited >= limit)
                return false;
            DWORD step = limit == INFINITE ? slice : std::min(slice, limit - waited);
            if (WaitForSingleObject(m_gate, step) == WAIT_OBJECT_0)
                return true;
            waited += step;
        } else if (WaitForSingleObject(m_gate, slice) == WAIT_OBJECT_0) {
            return true;
        }
    }
}

HRESULT CLog::Write(BSTR buffer) {
    if (!AcquireGate()) {
        SERVER_TRACE(L"Error Write!");
        return E_UNEXPECTED;
    }
    HRESULT hr = S_OK;
    try {
        EnsureLog();
        // SysStringLen keeps zero characters inside the text, and a null buffer is written as
        // empty text.
        m_log->Write(buffer ? std::wstring(buffer, SysStringLen(buffer)) : std::wstring());
    } catch (const HRXEx& e) {
        // An exception carrying a success code must not turn the failed write into a success.
        hr = FAILED(e.GetHr()) ? e.GetHr() : E_FAIL;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr))
        m_log.reset(); // the next Write opens the file anew
    else
        m_lastWrite = ::CLog::Now();
    // The gate opens only after m_log and m_lastWrite are settled, because the next writer may run
    // at once.
    SetEvent(m_gate);
    if (FAILED(hr))
        SERVER_TRACE(L"Error Write!");
    return hr;
}

// A second Freeze without an Unfreeze waits like a writer and fails with E_UNEXPECTED once the
// limit is reached.
HRESULT CLog::Freeze() {
    if (!AcquireGate())
        return E_UNEXPECTED;
    m_frozen = true;
    m_log.reset();
    // The gate stays taken until Unfreeze.
    return S_OK;
}

HRESULT CLog::Unfreeze() {
    // Only the frozen state holds the gate here; it is read without the gate, and a
    // Write that holds the gate meanwhile keeps it.
    if (m_frozen) {
        // The flag is cleared before the gate opens. In the other order a new Freeze could slip in
        // between and have its flag wiped, leaving the gate taken and writers waiting without
        // limit.
        m_frozen = false;
        SetEvent(m_gate);
    }
    return S_OK;
}

// With no strong connection left the manager reference is dropped and S_OK returned without a
// notice; otherwise the manager learns that this log is on its way out.
HRESULT CLog::BeginDestroy() {
    if (m_strongConnections.load() == 0 && m_manager) {
        m_manager->Release();
        m_manager = nullptr;
    }
    if (m_manager)
        return m_manager->OnLogBeginZombie(m_name);
    return S_OK;
}

// Returns the strong count after the change; connections of other kinds leave it as it is.
DWORD CLog::AddConnection(DWORD extconn, DWORD) {
    if (extconn & EXTCONN_STRONG)
        return static_cast<DWORD>(++m_strongConnections);
    return static_cast<DWORD>(m_strongConnections.load());
}

DWORD CLog::ReleaseConnection(DWORD extconn, DWORD, BOOL) {
    if (extconn & EXTCONN_STRONG)
        return static_cast<DWORD>(--m_strongConnections);
    return static_cast<DWORD>(m_strongConnections.load());
}

OBJECT_ENTRY_AUTO(CLSID_KRXELog, CLog)
