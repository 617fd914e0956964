#include "platform/kernel/Thread.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/kernel/KernelObject.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::kernel {
namespace {

class ThreadObject : public KernelObject {
public:
    using KernelObject::KernelObject;
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<DWORD> tid{0};
    std::mutex gateLock;
    std::condition_variable gate;
    bool suspended = false;
    bool started = false;
};

struct Start {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

// The code ExitThread asks for; the thread's end records it.
thread_local DWORD t_exitCode = 0;

struct ThreadEnd {
    ThreadObject& thread;
    ~ThreadEnd() {
        AbandonMutexesOfCurrentThread();
        thread.exitCode = t_exitCode;
        SignalEnd(thread.index());
        // The running thread held the object for its own end signal.
        ReleaseHandle(thread.index());
    }
};

void* ThreadMain(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    std::shared_ptr<ThreadObject> self = start->thread;
    {
        std::unique_lock<std::mutex> g(self->gateLock);
        self->tid = static_cast<DWORD>(syscall(SYS_gettid));
        self->started = true;
        self->gate.notify_all();
        self->gate.wait(g, [&] { return !self->suspended; });
    }
    ThreadEnd end{*self};
    t_exitCode = start->routine(start->parameter);
    return nullptr;
}

} // namespace
} // namespace platform::kernel

using namespace platform::kernel;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CreateParams params{ObjectType::ThreadEnd};
    params.manualReset = true;
    int32_t index = CreateObject(params, std::string(), nullptr);
    if (index < 0)
        return nullptr;
    auto thread = std::make_shared<ThreadObject>(index);
    thread->suspended = (creationFlags & CREATE_SUSPENDED) != 0;
    AddHandle(index);
    auto* s = new Start{thread, start, parameter};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize >= static_cast<SIZE_T>(PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attr, stackSize);
    pthread_t id;
    int r = pthread_create(&id, &attr, ThreadMain, s);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete s;
        ReleaseHandle(index);
        SetLastError(r == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : platform::Win32FromErrno(r));
        return nullptr;
    }
    {
        // The id is known once the thread runs.
        std::unique_lock<std::mutex> g(thread->gateLock);
        thread->gate.wait(g, [&] { return thread->started; });
    }
    if (threadId)
        *threadId = thread->tid;
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(thread);
}

DWORD ResumeThread(HANDLE handle) {
    auto thread = platform::ReferenceHandleAs<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    std::lock_guard<std::mutex> g(thread->gateLock);
    DWORD previous = thread->suspended ? 1 : 0;
    thread->suspended = false;
    thread->gate.notify_all();
    return previous;
}

void ExitThread(DWORD exitCode) {
    t_exitCode = exitCode;
    // Unwinds the thread's stack, so the end record above still runs.
    pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    if (!exitCode)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    if (handle == platform::kCurrentThreadPseudoHandle) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto thread = platform::ReferenceHandleAs<ThreadObject>(handle);
    if (!thread)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    *exitCode = thread->exitCode;
    return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
    if (handle == platform::kCurrentThreadPseudoHandle)
        return GetCurrentThreadId();
    auto thread = platform::ReferenceHandleAs<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return thread->tid;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*),
                         void* argument, unsigned initFlags, unsigned* threadId) {
    DWORD id = 0;
    // Both routine types take one pointer and give back 32 bits.
    HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize,
                            reinterpret_cast<LPTHREAD_START_ROUTINE>(start), argument, initFlags, &id);
    if (h && threadId)
        *threadId = id;
    return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned exitCode) {
    ExitThread(exitCode);
}

namespace {
// The id is asked for on every critical section entry, so each thread keeps its own
// instead of a system call per question. A forked child is the forking thread under a
// new id: the handler clears the copy it inherited. (posix_spawn children skip fork
// handlers, but they only exec.)
thread_local DWORD t_threadId = 0;

void ForgetThreadIdInChild() {
    t_threadId = 0;
}

[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
} // namespace

DWORD GetCurrentThreadId() {
    if (t_threadId == 0)
        t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_threadId;
}
DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
HANDLE GetCurrentThread() {
    return platform::kCurrentThreadPseudoHandle;
}
HANDLE GetCurrentProcess() {
    return platform::kCurrentProcessPseudoHandle;
}
BOOL SwitchToThread() {
    return sched_yield() == 0;
}

// ---------------------------------------------------------------- work items

namespace {

// An idle pool thread asleep on a word of its own, so that a queue wakes one chosen
// thread with one futex call (a shared condition variable made every queue and every
// worker meet on its internal lock). A queue picks the sleeper under the pool's lock
// (chosen), and sets the word and wakes it after letting the lock go.
struct Sleeper {
    std::atomic<uint32_t> word{0};
    bool chosen = false;
};

void WakeSleeper(Sleeper* sleeper) {
    sleeper->word.store(1, std::memory_order_release);
    // A private futex wake never touches the word's memory.
    syscall(SYS_futex, &sleeper->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits until the word is set; false when the deadline passed first.
bool SleepOn(Sleeper& sleeper, std::chrono::steady_clock::time_point deadline, bool bounded) {
    while (sleeper.word.load(std::memory_order_acquire) == 0) {
        timespec ts{};
        if (bounded) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return false;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        syscall(SYS_futex, &sleeper.word, FUTEX_WAIT_PRIVATE, 0, bounded ? &ts : nullptr, nullptr, 0);
    }
    return true;
}

// The wakes held back on this thread (HeldWorkItemWakes).
thread_local int t_wakeHolds = 0;
thread_local std::vector<Sleeper*> t_heldWakes;

class WorkPool {
public:
    BOOL Queue(LPTHREAD_START_ROUTINE function, PVOID context) {
        bool grow = false;
        Sleeper* wake = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (refusals_ > 0) {
                --refusals_;
                return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
            }
            items_.push_back({function, context});
            // A sleeper is woken only for an item that no thread already on its way to
            // the queue will take.
            if (ready_ < items_.size() && !sleepers_.empty()) {
                wake = sleepers_.back(); // the latest to fall idle: the others may time out
                sleepers_.pop_back();
                wake->chosen = true;
                ++ready_;
            }
            // Every thread busy: grow, so a long function never holds up the others. The new
            // thread is counted now and made after the lock is let go, so queueing callers and
            // finishing workers never wait for a thread to be created.
            grow = idle_ < items_.size();
            if (grow) {
                ++threads_;
                ++idle_;
                ++ready_;
            }
        }
        if (wake) {
            if (t_wakeHolds > 0)
                t_heldWakes.push_back(wake);
            else
                WakeSleeper(wake);
        }
        if (!grow)
            return TRUE;
        try {
            std::thread(&WorkPool::Run, this).detach();
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> g(lock_);
            --threads_;
            --idle_;
            --ready_;
            if (threads_ == 0) {
                // Nothing will ever run it: take the item back if no one has yet.
                for (auto it = items_.rbegin(); it != items_.rend(); ++it)
                    if (it->function == function && it->context == context) {
                        items_.erase(std::next(it).base());
                        return platform::FailWith(ERROR_NOT_ENOUGH_MEMORY);
                    }
            }
        }
        return TRUE;
    }
    void Refuse(int count) {
        std::lock_guard<std::mutex> g(lock_);
        refusals_ = count;
    }
    size_t Threads() {
        std::lock_guard<std::mutex> g(lock_);
        return threads_;
    }

private:
    struct Item {
        LPTHREAD_START_ROUTINE function;
        PVOID context;
    };
    void Run() {
        Sleeper me;
        std::unique_lock<std::mutex> g(lock_);
        --ready_; // counted ready when it was made
        for (;;) {
            if (!items_.empty()) {
                Item item = items_.front();
                items_.pop_front();
                --idle_;
                g.unlock();
                item.function(item.context);
                g.lock();
                ++idle_;
                continue;
            }
            me.word.store(0, std::memory_order_relaxed);
            me.chosen = false;
            sleepers_.push_back(&me);
            g.unlock();
            bool woken = SleepOn(me, std::chrono::steady_clock::now() + std::chrono::seconds(30), true);
            g.lock();
            if (me.chosen) {
                if (!woken) {
                    // Chosen as the time ran out: its wake is on the way.
                    g.unlock();
                    SleepOn(me, {}, false);
                    g.lock();
                }
                --ready_;
                continue;
            }
            // Idle for the whole time: leave, unless work came that the ready threads
            // do not cover.
            sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
            if (items_.empty())
                break;
        }
        --idle_;
        --threads_;
    }

    std::mutex lock_;
    std::deque<Item> items_;
    // Idle threads asleep, the latest last.
    std::vector<Sleeper*> sleepers_;
    size_t threads_ = 0;
    // Threads not running an item: asleep, woken and on their way, or being made.
    size_t idle_ = 0;
    // Idle threads that look at the queue without a further wake: made or woken, not there yet.
    size_t ready_ = 0;
    int refusals_ = 0;
};

WorkPool& pool() {
    static WorkPool* p = new WorkPool; // its threads may outlive static destruction
    return *p;
}

} // namespace

BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG) {
    if (!function)
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    return pool().Queue(function, context);
}

void platform::RefuseWorkItems(int count) {
    pool().Refuse(count);
}
size_t platform::WorkItemThreadCount() {
    return pool().Threads();
}

platform::HeldWorkItemWakes::HeldWorkItemWakes() {
    ++t_wakeHolds;
}

platform::HeldWorkItemWakes::~HeldWorkItemWakes() {
    if (--t_wakeHolds > 0)
        return;
    std::vector<Sleeper*> wakes;
    wakes.swap(t_heldWakes);
    for (Sleeper* sleeper : wakes)
        WakeSleeper(sleeper);
}
