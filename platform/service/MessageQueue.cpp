// Per-thread message queues and the non-blocking message box.
#include "platform/service/MessageQueue.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps a first-in, first-out message queue per thread in a process-wide table keyed by thread id.
// A poster finds or creates the target's queue under the table lock, then appends under that
// queue's own lock and wakes the reader; a reader scans its own queue for the first message its
// filter admits. Shared pointers keep a queue usable after the table lock is released, even if its
// entry is dropped meanwhile. Message boxes bypass the queues and go to standard error.
struct Queue {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<MSG> messages;
};

std::mutex g_tableLock;
std::map<DWORD, std::shared_ptr<Queue>> g_queues;

bool LiveThreadOfProcess(DWORD tid) {
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

std::shared_ptr<Queue> QueueOf(DWORD tid, bool create) {
    std::lock_guard<std::mutex> g(g_tableLock);
    auto it = g_queues.find(tid);
    if (it != g_queues.end())
        return it->second;
    if (!create)
        return nullptr;
    // Thread ids are reused after a thread ends; a queue left from a dead thread
    // is dropped then.
    for (auto i = g_queues.begin(); i != g_queues.end();)
        i = LiveThreadOfProcess(i->first) ? std::next(i) : g_queues.erase(i);
    auto q = std::make_shared<Queue>();
    g_queues[tid] = q;
    return q;
}

// A range of 0 to 0 admits every message; otherwise both ends are inclusive, so 0x0400 to 0x0400
// admits WM_USER alone.
bool InRange(UINT message, UINT lo, UINT hi) {
    return (lo == 0 && hi == 0) || (message >= lo && message <= hi);
}

DWORD Now() {
    using namespace std::chrono;
    return (DWORD)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool Take(Queue& q, LPMSG msg, UINT lo, UINT hi, bool remove) {
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!InRange(it->message, lo, hi))
            continue;
        *msg = *it;
        if (remove)
            q.messages.erase(it);
        return true;
    }
    return false;
}

} // namespace

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg || hwnd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto q = QueueOf(GetCurrentThreadId(), true);
    std::unique_lock<std::mutex> g(q->lock);
    // The predicate only copies the match into *msg. The lock stays held from its success through
    // the removing call below, so that call takes out the same message.
    q->arrived.wait(g, [&] { return Take(*q, msg, filterMin, filterMax, false); });
    Take(*q, msg, filterMin, filterMax, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMessage) {
    if (!msg || hwnd)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    auto q = QueueOf(GetCurrentThreadId(), true);
    std::lock_guard<std::mutex> g(q->lock);
    return Take(*q, msg, filterMin, filterMax, (removeMessage & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    auto q = QueueOf(threadId, false);
    // The queue is created only once the id is known to be a live thread, so a post to a bad id
    // adds no table entry.
    if (!q) {
        if (!LiveThreadOfProcess(threadId))
            return platform::FailWith(ERROR_INVALID_THREAD_ID);
        q = QueueOf(threadId, true);
    }
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->messages.push_back(MSG{nullptr, message, wParam, lParam, Now(), {0, 0}});
    }
    q->arrived.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, (WPARAM)exitCode, 0);
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG*) {
    return 0;
}

int MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
    std::string line =
        platform::ToUtf8(caption ? caption : L"Error") + ": " + platform::ToUtf8(text ? text : L"") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The low four bits pick the buttons: MB_YESNO | MB_ICONQUESTION (0x24) masks to 4 and yields
    // IDYES.
    return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}
