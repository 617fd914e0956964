// A module's log object on the log server: it asks the server's log manager for the
// log of its name and keeps that log in the global interface table, so a thread of
// any apartment can fetch a valid reference for each write. Failures are kept in the
// state and lead to reconnection: in cycles at least TimeBetweenLoopsTry apart, of at
// most TryMaxCount attempts TimeBetweenTry apart; when no manager can be created at
// all (E_ABORT) every write tries once more. Nothing is reported to the caller.
//
// Write hands the text to the log's sender thread (started by the first Write) and
// returns: the texts written while a call to the server is under way go with the
// next call, joined in their order, so a module pays for a call to the server per
// batch of lines rather than per line; the server writes them exactly as one write
// each would. Flush waits until every text handed over so far has been sent (or
// dropped by the failure rules); the end of the object flushes.
#pragma once

#include "Common/LogBase.h"

#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class COMLog : public LogBase {
public:
    explicit COMLog(const std::wstring& name);
    ~COMLog() override;
    COMLog(const COMLog&) = delete;
    COMLog& operator=(const COMLog&) = delete;

    void Write(const std::wstring& text) override;
    void Flush();
    void Connect();
    bool EnsureConnected();
    // Sends the text to the server now, on the calling thread.
    void Write(const std::wstring& text, bool retry);

    // Texts waiting beyond this many characters make the writer wait for the sender.
    static constexpr size_t kMaxPending = 1 << 20;

    HRESULT State() const { return m_state.load(); }
    DWORD Cookie() const { return m_cookie; }

private:
    void Revoke();
    void SendLoop();

    DWORD m_cookie;
    BSTR m_name;
    std::atomic<HRESULT> m_state; // set by the sender thread, read by anyone
    DWORD m_failedCycleTick;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::wstring m_pending;
    size_t m_pendingWrites = 0;
    bool m_sending = false;
    bool m_stop = false;
    std::thread m_sender;
};
