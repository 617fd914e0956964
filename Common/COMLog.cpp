/*
 * Text passes from callers to a log object on a server through one background thread. The public
 * Write appends to a shared buffer under m_lock, and SendLoop swaps that buffer out and passes it
 * to the two-argument Write with the lock released, so callers can keep queueing during a slow
 * server call. That Write fetches the log through m_cookie and records a failure in m_state, which
 * EnsureConnected reads before the next attempt to decide whether to call Connect again.
 */
#include "Common/COMLog.h"

#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "logs/logserver/KRXELogManager.h"

#include "platform/base/Time.h"
#include "platform/com/Com.h"

#include <system_error>

namespace {

// The caller owns the returned reference and must release it; null means the table could not be
// obtained.
IGlobalInterfaceTable* GlobalInterfaceTable() {
    IGlobalInterfaceTable* table = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&table))))
        return nullptr;
    return table;
}

} // namespace

COMLog::COMLog(const std::wstring& name) : m_cookie(0), m_name(nullptr), m_state(S_OK), m_failedCycleTick(0) {
    m_name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    if (!m_name)
        throw HRXEx(E_OUTOFMEMORY);
    Connect();
}

COMLog::~COMLog() {
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_stop = true;
        m_changed.notify_all();
    }
    // The sender sends what is still waiting before it ends.
    if (m_sender.joinable())
        m_sender.join();
    // The name is freed only after the join, because a reconnect on the sender thread passes it to
    // CreateLog.
    SysFreeString(m_name);
    Revoke();
}

void COMLog::Write(const std::wstring& text) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_sender.joinable()) {
        try {
            m_sender = std::thread([this] { SendLoop(); });
        } catch (const std::system_error&) {
            // No thread to send for us: send on the caller's thread.
            guard.unlock();
            Write(text, true);
            return;
        }
    }
    // The limit is tested before the append, so one text may overshoot it: with 1,048,575
    // characters waiting, a text of 500 is still accepted.
    m_changed.wait(guard, [this] { return m_pending.size() < kMaxPending || m_stop; });
    m_pending += text;
    // Counts calls rather than characters, so an empty text also wakes the sender.
    ++m_pendingWrites;
    m_changed.notify_all();
}

void COMLog::Flush() {
    std::unique_lock<std::mutex> guard(m_lock);
    // The count drops to 0 as soon as a batch is taken, so m_sending covers the time until its
    // send ends. Without a sender thread there is nothing to wait for.
    m_changed.wait(guard, [this] { return (m_pendingWrites == 0 && !m_sending) || !m_sender.joinable(); });
}

void COMLog::SendLoop() {
    // The sender's calls go out from the multithreaded apartment, as the caller's did.
    HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    struct Leave {
        HRESULT joined;
        ~Leave() {
            if (SUCCEEDED(joined))
                CoUninitialize();
        }
    } leave{joined};
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_pendingWrites > 0 || m_stop; });
        // Reached with nothing pending only after a stop, so a stop never discards queued text.
        if (m_pendingWrites == 0)
            return;
        std::wstring batch;
        // Writes of "a", "b" and "c" leave here as one batch "abc", and the count goes from 3 to
        // 0.
        batch.swap(m_pending);
        m_pendingWrites = 0;
        m_sending = true;
        m_changed.notify_all();
        guard.unlock();
        try {
            Write(batch, true);
        } catch (...) {
            // The batch is lost, as a line would be; the sender goes on.
        }
        guard.lock();
        m_sending = false;
        m_changed.notify_all();
    }
}

void COMLog::Revoke() {
    if (!m_cookie)
        return;
    if (IGlobalInterfaceTable* table = GlobalInterfaceTable()) {
        if (SUCCEEDED(table->RevokeInterfaceFromGlobal(m_cookie)))
            m_cookie = 0;
        table->Release();
    }
}

// Success leaves m_state untouched, so EnsureConnected sets it to S_OK before each call and reads
// a failure afterwards.
void COMLog::Connect() {
    Revoke();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IKRXELogManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KRXELogManager, nullptr, CLSCTX_ALL, IID_IKRXELogManager,
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        m_state = E_ABORT;
        return;
    }
    IKRXELog* log = nullptr;
    hr = manager->CreateLog(m_name, &log);
    if (FAILED(hr) || !log) {
        // A success code with a null log must still count as a failure, hence E_POINTER.
        m_state = FAILED(hr) ? hr : E_POINTER;
        manager->Release();
        return;
    }
    IGlobalInterfaceTable* table = GlobalInterfaceTable();
    if (!table) {
        m_state = E_NOINTERFACE;
    } else {
        DWORD cookie = 0;
        hr = table->RegisterInterfaceInGlobal(log, IID_IKRXELog, &cookie);
        if (FAILED(hr))
            m_state = hr;
        else
            m_cookie = cookie;
        table->Release();
    }
    // The table holds its own reference to the log, so both local ones can go.
    manager->Release();
    log->Release();
}

bool COMLog::EnsureConnected() {
    if (SUCCEEDED(m_state))
        return true;
    if (m_state == CO_E_NOTINITIALIZED) {
        m_state = S_OK;
        m_failedCycleTick = 0;
        Connect();
        return SUCCEEDED(m_state);
    }
    // The unsigned tick difference survives a clock wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    LogSettings& settings = stdex::singleton<LogSettings>::Instance();
    // A tick of 0 means no failed cycle yet, whatever the clock reads.
    if (m_failedCycleTick == 0 || GetTickCount() - m_failedCycleTick > settings.TimeBetweenLoopsTry()) {
        m_failedCycleTick = 0;
        for (DWORD attempt = 0; attempt < settings.TryMaxCount() && FAILED(m_state); ++attempt) {
            m_state = S_OK;
            Connect();
            if (FAILED(m_state)) {
                // Returning here leaves the failed tick at 0, so the next call starts a new cycle
                // without waiting.
                if (m_state == E_ABORT)
                    return false;
                Sleep(settings.TimeBetweenTry());
            }
        }
        if (FAILED(m_state)) {
            m_failedCycleTick = GetTickCount();
            if (m_failedCycleTick == 0)
                m_failedCycleTick = 1;
            return false;
        }
        return true;
    }
    return true;
}

void COMLog::Write(const std::wstring& text, bool retry) {
    if (!EnsureConnected())
        return;
    IGlobalInterfaceTable* table = GlobalInterfaceTable();
    IKRXELog* log = nullptr;
    HRESULT hr = table ? table->GetInterfaceFromGlobal(m_cookie, IID_IKRXELog, reinterpret_cast<void**>(&log))
                       : E_NOINTERFACE;
    if (table)
        table->Release();
    if (FAILED(hr) || !log) {
        m_state = FAILED(hr) ? hr : E_POINTER;
        // The failure just stored makes the second call go through EnsureConnected's reconnection;
        // passing false limits the recursion to one level.
        if (retry)
            Write(text, false);
        return;
    }
    BSTR value = nullptr;
    // Empty text stays a null BSTR, which COM treats as an empty string.
    if (!text.empty()) {
        value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!value) {
            log->Release();
            throw HRXEx(E_OUTOFMEMORY);
        }
    }
    hr = log->Write(value);
    SysFreeString(value);
    log->Release();
    if (FAILED(hr)) {
        m_state = hr;
        if (retry)
            Write(text, false);
    }
}
