// The machine's table of kernel objects (events, semaphores, mutexes and the end
// signals of threads and processes), kept in one shared-memory file of the machine
// root so that every process of the machine sees the same named objects.
//
// Every object counts the handles each process holds on it; it is freed when the
// last handle closes, and handles of processes that died are dropped when the table
// next meets them. Each waiting thread sleeps on a word of its own, listed on the
// objects it waits for; a change of an object wakes only the threads it satisfies.
#pragma once

#include "platform/base/WinTypes.h"

#include <cstdint>
#include <string>

namespace platform::kernel {

enum class ObjectType : uint8_t {
    Free = 0,
    Event = 1,
    Semaphore = 2,
    Mutex = 3,
    ThreadEnd = 4,
    ProcessEnd = 5
};

struct CreateParams {
    ObjectType type;
    bool manualReset = false;
    bool initialState = false; // events; mutexes: initially owned by the caller
    LONG initialCount = 0;
    LONG maximumCount = 0;
};

// Creates an object, or opens the named one that exists (then *existed is set and its
// state is left alone). A name held by an object of another type fails with
// ERROR_INVALID_HANDLE. Returns the slot index or -1 with the last error set.
int32_t CreateObject(const CreateParams& params, const std::string& name, bool* existed);
// Opens a named object of the given type; ERROR_FILE_NOT_FOUND when there is none.
int32_t OpenObject(ObjectType type, const std::string& name);
// One more handle of this process on the object (DuplicateHandle, helpers).
void AddHandle(int32_t index);
// One handle less; the object goes when no process holds a handle.
void ReleaseHandle(int32_t index);
ObjectType TypeOf(int32_t index);
// Number of handles all processes hold on the object.
LONG HandleCount(int32_t index);

BOOL SetEvent(int32_t index);
// Signals the event only while the process (pid, start time) holds a handle on it: an
// index handed to another process names some other object once its holders are gone.
// Fails with ERROR_INVALID_HANDLE otherwise.
BOOL SetEventHeldBy(int32_t index, int32_t pid, uint64_t startTime);
BOOL ResetEvent(int32_t index);
BOOL PulseEvent(int32_t index);
// Fails with ERROR_TOO_MANY_POSTS, changing nothing, when the count would pass the maximum.
BOOL ReleaseSemaphore(int32_t index, LONG release, LONG* previous);
BOOL ReleaseMutex(int32_t index);
// Marks a thread or process end signal as signalled.
void SignalEnd(int32_t index);
// The calling thread ended: mutexes it still owns become abandoned.
void AbandonMutexesOfThread(int32_t pid, int32_t tid);
// Gives up the calling thread's mutexes now, as it ends (before its handle is signalled).
void AbandonMutexesOfCurrentThread();

// Waits with Windows semantics: wait-any gives the lowest satisfied index, wait-all
// acquires all at once; only the satisfied waiter consumes auto-reset events,
// semaphore counts and mutex ownership.
DWORD Wait(const int32_t* indices, DWORD count, bool waitAll, DWORD milliseconds);

// How often the calling thread came back from sleeping in Wait (tests).
uint64_t WaitWakeupsOfThisThread();

// Start time of a process (from /proc), to tell a live process from a reused pid.
uint64_t ProcessStartTime(int32_t pid);
// True while the process with that pid and start time runs (zombies count as ended).
bool ProcessAlive(int32_t pid, uint64_t startTime);

} // namespace platform::kernel
