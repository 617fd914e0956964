// Threads with waitable handles and exit codes, thread and process identities, and
// the process's pool of system work items.
#pragma once

#include "platform/base/Handle.h"
#include "platform/base/WinTypes.h"

#define STILL_ACTIVE 259
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEINIOTHREAD 0x00000001
#define WT_EXECUTELONGFUNCTION 0x00000010

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The handle is signalled when the thread ends; GetExitCodeThread gives STILL_ACTIVE
// until then, afterwards the routine's result or ExitThread's code.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId);
// Starts a thread made with CREATE_SUSPENDED; returns the previous suspend count.
DWORD ResumeThread(HANDLE thread);
[[noreturn]] void ExitThread(DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);

// The C runtime's forms: the handle comes back as an integer, 0 on failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*),
                         void* argument, unsigned initFlags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);

// The kernel's thread id (as logs print it) and the process id.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// Pseudo handles that always mean the calling thread / process; closing them does nothing.
HANDLE GetCurrentThread();
HANDLE GetCurrentProcess();
BOOL SwitchToThread();

// Runs the function on a thread of the process-wide pool, which grows when every
// thread is busy (long functions included) and lets idle threads go. Returns FALSE,
// with the last error set, when it refuses the item.
BOOL QueueUserWorkItem(LPTHREAD_START_ROUTINE function, PVOID context, ULONG flags);

namespace platform {
// Test hook: the next `count` calls of QueueUserWorkItem refuse their item.
void RefuseWorkItems(int count);
// Threads the work-item pool has at the moment (busy and idle).
size_t WorkItemThreadCount();

// While one lives on a thread, the work items that thread queues go into the pool's
// queue at once and in order, but its idle threads are woken for them only when the
// outermost one ends; a thread the pool grows by is still made at once. A caller that
// queues under a lock of its own so lets its lock go before any worker wakes to run.
class HeldWorkItemWakes {
public:
    HeldWorkItemWakes();
    ~HeldWorkItemWakes();
    HeldWorkItemWakes(const HeldWorkItemWakes&) = delete;
    HeldWorkItemWakes& operator=(const HeldWorkItemWakes&) = delete;
};
} // namespace platform
