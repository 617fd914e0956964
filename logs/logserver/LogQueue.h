// How the log server writes a named log's lines. With LoggingMode "Async" a line is
// posted to the process-wide LogQueue and written later by one of its workers
// (QueueLog over a BufferingPreserveFile); otherwise the calling thread writes it at
// once (ServerSimpleLog over a PreserveFile).
#pragma once

#include "Common/Helpers/DeferredAction.h"
#include "Common/LogBase.h"
#include "Common/PreserveFile.h"

#include "platform/base/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stdex {
class empty_pool_error : public std::runtime_error {
public:
    empty_pool_error() : std::runtime_error("pool is empty") {}
};
} // namespace stdex

// Collects lines until their UTF-16 size passes MaxBufferSize bytes, then writes
// them with one write. Its callers serialise (the QueueLog lock).
class BufferingPreserveFile : public PreserveFile {
public:
    BufferingPreserveFile(const std::wstring& name, DWORD maxBufferSize);
    ~BufferingPreserveFile() override;
    void Write(const std::wstring& text) override;
    const std::wstring& Buffered() const { return m_buffer; }

private:
    DWORD m_maxBufferSize;
    std::wstring m_buffer;
};

class WriterClassFactory {
public:
    // BufferingPreserveFile in the asynchronous mode, PreserveFile otherwise. Throws HRXEx.
    static std::shared_ptr<Writer> Create(const std::wstring& name);
};

// A named log of the log server: writes through the writer the factory makes.
class ServerSimpleLog : public LogBase {
public:
    explicit ServerSimpleLog(const std::wstring& name);
    void Write(const std::wstring& text) override;

protected:
    std::shared_ptr<Writer> m_writer;
};

class QueueLog : public ServerSimpleLog {
public:
    explicit QueueLog(const std::wstring& name);
    ~QueueLog() override;
    // Posts the line; returns before it is written.
    void Write(const std::wstring& text) override;
    void WriteLocked(const std::wstring& text);
    LONG Pending() const { return m_pending.load(); }

    class QueueLogAdapter : public LogBase {
    public:
        explicit QueueLogAdapter(QueueLog* log) : m_log(log) {}
        // Writes the line and settles the log's pending count, even when the write fails.
        void Write(const std::wstring& text) override;
        void Abandon();

    private:
        QueueLog* m_log;
    };

private:
    std::atomic<LONG> m_pending{0};
    // Serialises the writes to this log's writer.
    std::mutex m_lock;
    // Lines posted and not yet written, oldest first: whichever worker runs a request
    // of this log writes the oldest line, so the file keeps the posting order even
    // with several workers.
    std::mutex m_linesLock;
    std::deque<std::wstring> m_lines;
};

struct LogRequest {
    std::shared_ptr<LogBase> log;
    std::wstring text;
    void Set(std::shared_ptr<LogBase> l, const std::wstring& t) {
        log = std::move(l);
        text = t;
    }
    void Clear() { log.reset(); }
};

class RequestPool {
public:
    explicit RequestPool(DWORD maxSize) : m_max(maxSize) {}
    ~RequestPool();
    LogRequest* Acquire();
    void Release(LogRequest* request);
    void SetMaxSize(DWORD n);
    DWORD Created() const { return m_created; }
    size_t Idle() const { return m_free.size(); }

private:
    std::deque<LogRequest*> m_free;
    DWORD m_max;
    DWORD m_created = 0;
};

class LogQueue {
public:
    LogQueue();
    virtual ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    static LogQueue& Instance();
    // Blocks while no request is free, trying again when one is released (at the latest
    // after TimeBetweenTry).
    // False when the queue no longer runs (the line is not written).
    bool Post(std::shared_ptr<LogBase> log, const std::wstring& text);
    void ReleaseRequest(LogRequest* request);
    HRESULT Cull();
    // Lets the workers write what was posted before, up to TimeForLogShutDown (0 =
    // 36000 ms) per worker; what is still queued afterwards is dropped.
    void Shutdown();
    size_t WorkerCount() const { return m_workers.size(); }

private:
    void WorkerLoop();
    void Stop(DWORD limitMs);

    RequestPool m_pool;
    std::mutex m_poolLock;
    std::condition_variable m_poolReleased;
    std::mutex m_portLock;
    std::condition_variable m_portSignal;
    std::deque<LogRequest*> m_port; // null entries are shutdown packets
    bool m_closed = false;
    std::vector<std::thread> m_workers;
    std::atomic<int> m_running{0};
    CDeferredAction<WPSleep> m_cull;
};

// True for a name that is a file name of the logs folder: not empty, not "." or "..",
// without a path separator, drive colon or control character.
bool IsPlainLogName(const std::wstring& name);

// The log server's log factory: QueueLog in the asynchronous mode, else ServerSimpleLog.
// A name that is not plain is refused (HRXEx with E_ACCESSDENIED).
std::shared_ptr<LogBase> CreateServerLog(const std::wstring& name);
