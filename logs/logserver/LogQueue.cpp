/*
 * Carries a line from the caller to the log's file, directly or through worker threads. In the
 * asynchronous mode QueueLog stores the line in its own list and posts a request with an adapter.
 * A worker takes the request from the port, and the adapter writes the log's oldest stored line
 * through the writer. Each posted line must be settled once, by the adapter's Write or by Abandon,
 * because the end of a QueueLog waits for its pending count to reach zero. Requests are recycled
 * through a pool whose limit slows down posters. RequestPool has no lock of its own; LogQueue
 * guards it with m_poolLock.
 */
#include "logs/logserver/LogQueue.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"
#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "platform/base/Time.h"
#include "platform/file/File.h"
#include "platform/sysinfo/SysInfo.h"

#include <chrono>
#include <new>

namespace {

LogSettings& Settings() {
    return stdex::singleton<LogSettings>::Instance();
}

constexpr DWORD kDefaultShutdownMs = 36000;

} // namespace

// ---- writers

BufferingPreserveFile::BufferingPreserveFile(const std::wstring& name, DWORD maxBufferSize)
    : PreserveFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE),
      m_maxBufferSize(maxBufferSize) {}

BufferingPreserveFile::~BufferingPreserveFile() {
    // Text below the size limit has never reached the file, so it is written here. The exception
    // is caught because it must not leave a destructor.
    if (!m_buffer.empty()) {
        try {
            PreserveFile::Write(m_buffer);
        } catch (const HRXEx&) {
            // The file went away: nothing is left to write to.
        }
    }
}

void BufferingPreserveFile::Write(const std::wstring& text) {
    m_buffer += text;
    // The limit is in bytes and a character counts as two: with 4096, 2048 characters stay
    // buffered and 2049 are written. The buffer is emptied before the write, so a write that
    // throws does not leave the text to be written twice.
    if (2u * static_cast<unsigned long long>(m_buffer.size()) > m_maxBufferSize) {
        std::wstring out;
        out.swap(m_buffer);
        PreserveFile::Write(out);
    }
}

std::shared_ptr<Writer> WriterClassFactory::Create(const std::wstring& name) {
    try {
        // This choice has to match the one in CreateServerLog: BufferingPreserveFile does not
        // lock, and it is QueueLog that serialises its writes.
        if (Settings().LoggingMode() == 1)
            return std::make_shared<BufferingPreserveFile>(name, Settings().MaxBufferSize());
        return std::make_shared<PreserveFile>(name, GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_DELETE);
    } catch (const std::bad_alloc&) {
        throw HRXEx(E_OUTOFMEMORY);
    }
}

ServerSimpleLog::ServerSimpleLog(const std::wstring& name) : m_writer(WriterClassFactory::Create(name)) {}

void ServerSimpleLog::Write(const std::wstring& text) {
    m_writer->Write(text);
}

QueueLog::QueueLog(const std::wstring& name) : ServerSimpleLog(name) {}

// Only after this wait does the base class let go of the writer, so lines still in the queue reach
// its buffer before the final flush.
QueueLog::~QueueLog() {
    // Adapters of posted lines point here: wait until every one has been written.
    while (m_pending.load() > 0)
        Sleep(Settings().TimeBetweenTry());
}

void QueueLog::Write(const std::wstring& text) {
    std::shared_ptr<LogBase> adapter;
    try {
        // The adapter is made before the line is stored, so running out of memory here leaves no
        // line without a request.
        adapter = std::make_shared<QueueLogAdapter>(this);
        std::lock_guard<std::mutex> guard(m_linesLock);
        m_lines.push_back(text);
    } catch (const std::bad_alloc&) {
        throw HRXEx(E_OUTOFMEMORY);
    }
    // Counted before posting, because a worker may settle the line before Post returns.
    ++m_pending;
    LogQueue::Instance().Post(adapter, std::wstring());
}

void QueueLog::WriteLocked(const std::wstring&) {
    // Held from taking the line until it is written. If it covered the write alone, a second
    // worker could take the next line and write it first. m_linesLock is held only briefly, so
    // posting does not wait for the file.
    std::lock_guard<std::mutex> guard(m_lock);
    std::wstring line;
    {
        std::lock_guard<std::mutex> lines(m_linesLock);
        if (m_lines.empty())
            return;
        line.swap(m_lines.front());
        m_lines.pop_front();
    }
    ServerSimpleLog::Write(line);
}

void QueueLog::QueueLogAdapter::Write(const std::wstring& text) {
    try {
        m_log->WriteLocked(text);
    } catch (...) {
        // The client was told S_OK long ago; the line is lost, the worker goes on.
        CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
        if (logger.IsEnabled(3))
            logger.Write(__FILE__, __LINE__,
                         MakeLogMessage() << "Error in "
                                          << "QueueLog::QueueLogAdapter::Write"
                                          << ": a queued line could not be written",
                         nullptr);
    }
    // This must be the last use of m_log: at zero the waiting destructor may finish and the log is
    // gone.
    --m_log->m_pending;
}

void QueueLog::QueueLogAdapter::Abandon() {
    {
        // Takes the newest line, since running requests take from the front. With A, B and C
        // stored, A's request running and two dropped, C and B are removed and A is still written.
        std::lock_guard<std::mutex> lines(m_log->m_linesLock);
        if (!m_log->m_lines.empty())
            m_log->m_lines.pop_back();
    }
    --m_log->m_pending;
}

// ---- request pool

RequestPool::~RequestPool() {
    for (LogRequest* r : m_free)
        delete r;
}

LogRequest* RequestPool::Acquire() {
    if (!m_free.empty()) {
        LogRequest* r = m_free.front();
        m_free.pop_front();
        return r;
    }
    // A limit of 0 means no limit. With a limit of 2 and both requests in use this throws, which
    // Post takes as the sign to wait.
    if (m_max == 0 || m_created < m_max) {
        LogRequest* r = new LogRequest;
        ++m_created;
        return r;
    }
    throw stdex::empty_pool_error();
}

void RequestPool::Release(LogRequest* request) {
    if (m_max == 0 || m_free.size() < m_max) {
        m_free.push_back(request);
    } else {
        delete request;
        --m_created;
    }
    if (m_free.size() > m_created)
        m_created = static_cast<DWORD>(m_free.size());
}

void RequestPool::SetMaxSize(DWORD n) {
    m_max = n;
    // Here 0 means keep no idle request, unlike in Acquire and Release, where it means unlimited.
    while (m_free.size() > n) {
        delete m_free.back();
        m_free.pop_back();
        --m_created;
    }
}

// ---- the queue

LogQueue::LogQueue() : m_pool(Settings().RequestPoolSize()) {
    DWORD size = Settings().ThreadPoolSize();
    // The signed value selects the rule. With 4 processors, 0 gives 8 workers, -3 gives 12, and 5
    // gives 5.
    int count = static_cast<int>(size);
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    int processors = info.dwNumberOfProcessors ? static_cast<int>(info.dwNumberOfProcessors) : 1;
    if (count == 0)
        count = 2 * processors;
    else if (count < 0)
        count = -count * processors;
    for (int i = 0; i < count; ++i) {
        try {
            m_workers.emplace_back([this] { WorkerLoop(); });
            ++m_running;
        } catch (const std::system_error&) {
            // If the system refuses another thread, the queue runs with those already started.
            break;
        }
    }
    m_cull.period = Settings().CullTime() * 1000u;
    m_cull.Start([] { return true; }, [this] { return Cull(); });
}

LogQueue::~LogQueue() {
    m_cull.Stop();
    Stop(kDefaultShutdownMs);
}

LogQueue& LogQueue::Instance() {
    return stdex::singleton<LogQueue>::Instance();
}

bool LogQueue::Post(std::shared_ptr<LogBase> log, const std::wstring& text) {
    LogRequest* request = nullptr;
    for (;;) {
        {
            // Checked on every pass, so a caller waiting for a free request gives up once the
            // queue has closed.
            std::lock_guard<std::mutex> portGuard(m_portLock);
            if (m_closed)
                break;
        }
        // Held from the failed attempt into the wait, so a request released in between cannot be
        // missed.
        std::unique_lock<std::mutex> guard(m_poolLock);
        try {
            request = m_pool.Acquire();
            break;
        } catch (const stdex::empty_pool_error&) {
            // Up to TimeBetweenTry between attempts, but a request that comes back ends
            // the pause at once.
            m_poolReleased.wait_for(guard, std::chrono::milliseconds(Settings().TimeBetweenTry()));
        }
    }
    if (request) {
        request->Set(log, text);
        std::lock_guard<std::mutex> portGuard(m_portLock);
        // Checked again because the queue may have closed while a request was being obtained.
        if (!m_closed) {
            m_port.push_back(request);
            m_portSignal.notify_one();
            return true;
        }
    }
    // The queue has stopped: settle the line so that its log's end does not wait for it.
    if (auto* adapter = dynamic_cast<QueueLog::QueueLogAdapter*>(log.get()))
        adapter->Abandon();
    if (request)
        ReleaseRequest(request);
    return false;
}

void LogQueue::ReleaseRequest(LogRequest* request) {
    // Drops the adapter now, so that an idle request in the pool does not keep it alive.
    request->Clear();
    std::lock_guard<std::mutex> guard(m_poolLock);
    m_pool.Release(request);
    m_poolReleased.notify_one();
}

HRESULT LogQueue::Cull() {
    std::lock_guard<std::mutex> guard(m_poolLock);
    // Frees all idle requests, then restores the limit. Both steps run under the pool lock, so no
    // Acquire sees the temporary 0.
    m_pool.SetMaxSize(0);
    m_pool.SetMaxSize(Settings().RequestPoolSize());
    return S_OK;
}

void LogQueue::WorkerLoop() {
    for (;;) {
        LogRequest* request = nullptr;
        {
            std::unique_lock<std::mutex> guard(m_portLock);
            m_portSignal.wait(guard, [this] { return !m_port.empty(); });
            request = m_port.front();
            m_port.pop_front();
        }
        if (!request)
            break; // this worker's shutdown packet
        // Runs without the port lock, so other workers go on meanwhile. The log's Write must not
        // throw, since an exception leaving a thread ends the process; QueueLogAdapter catches its
        // own.
        if (request->log)
            request->log->Write(request->text);
        ReleaseRequest(request);
    }
    std::lock_guard<std::mutex> guard(m_portLock);
    --m_running;
    // Wakes everyone, because Stop waits on the same condition as the workers and must see the new
    // count.
    m_portSignal.notify_all();
}

void LogQueue::Stop(DWORD limitMs) {
    std::vector<LogRequest*> dropped;
    {
        std::unique_lock<std::mutex> guard(m_portLock);
        if (m_closed && m_workers.empty())
            return;
        if (!m_closed) {
            // One null per worker, behind the lines already queued, so those are taken first.
            // Requests posted after these packets are not reached and end up among the dropped.
            for (size_t i = 0; i < m_workers.size(); ++i)
                m_port.push_back(nullptr);
            m_portSignal.notify_all();
            size_t total = m_workers.size();
            // Each pass waits for one more finished worker with a fresh limit: 4 workers at 36000
            // ms can take up to 144000 ms in total.
            for (size_t i = 0; i < total; ++i) {
                size_t wantDone = i + 1;
                bool done = m_portSignal.wait_for(guard, std::chrono::milliseconds(limitMs), [&] {
                    return total - static_cast<size_t>(m_running.load()) >= wantDone;
                });
                if (!done)
                    break;
            }
            m_closed = true;
            // Lines still queued after the limit are not written.
            for (LogRequest* r : m_port)
                if (r)
                    dropped.push_back(r);
            m_port.clear();
            // Unused packets were cleared too, so each worker still running gets a new one; with 3
            // of 4 left, 3 are queued. Without them the joins below would not return.
            for (size_t i = 0; i < static_cast<size_t>(m_running.load()); ++i)
                m_port.push_back(nullptr);
            m_portSignal.notify_all();
        }
    }
    // Done after the port lock is released, since settling a line takes the log's and the pool's
    // locks.
    for (LogRequest* r : dropped) {
        if (auto* adapter = dynamic_cast<QueueLog::QueueLogAdapter*>(r->log.get()))
            adapter->Abandon();
        ReleaseRequest(r);
    }
    // A worker still busy ends after its current line.
    for (std::thread& t : m_workers)
        if (t.joinable())
            t.join();
    m_workers.clear();
}

void LogQueue::Shutdown() {
    DWORD limit = Settings().TimeForLogShutDown();
    Stop(limit == 0 ? kDefaultShutdownMs : limit);
}

bool IsPlainLogName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..")
        return false;
    // Goes by length, so an embedded null is refused as well. "a.b" passes; "a/b" and "c:x" do
    // not.
    for (wchar_t c : name)
        if (c == L'/' || c == L'\\' || c == L':' || c < 0x20)
            return false;
    return true;
}

std::shared_ptr<LogBase> CreateServerLog(const std::wstring& name) {
    // A client's log name only ever names a file of the logs folder.
    if (!IsPlainLogName(name))
        throw HRXEx(E_ACCESSDENIED);
    try {
        if (Settings().LoggingMode() == 1)
            return std::make_shared<QueueLog>(name);
        return std::make_shared<ServerSimpleLog>(name);
    } catch (const std::bad_alloc&) {
        throw HRXEx(E_OUTOFMEMORY);
    }
}
