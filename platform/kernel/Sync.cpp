/*
 * Puts the Windows handle calls for events, semaphores and mutexes, and the waits on them, on top
 * of functions in platform::kernel that know an object by an integer index. Creating or opening
 * obtains an index and wraps it in a KernelObject behind a new handle; signalling and waiting turn
 * the handle back into its index and hold a reference while the call runs. Critical sections stand
 * apart: they use no handle, just a recursive pthread mutex with owner and depth kept beside it,
 * and must be initialised before use.
 */
#include "platform/kernel/Sync.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/kernel/KernelObject.h"
#include "platform/kernel/Thread.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::kernel {

// Sets the last error itself when the handle does not resolve, so callers can simply return their
// own failure value.
std::shared_ptr<KernelObject> ReferenceKernelObject(HANDLE handle) {
    auto object = ReferenceHandleAs<KernelObject>(handle);
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

namespace {

HANDLE MakeHandle(int32_t index, bool existed) {
    if (index < 0)
        return nullptr;
    HANDLE h = InsertHandle(std::make_shared<KernelObject>(index));
    // Set on success too, because callers tell a new object from an existing one by the last error
    // alone; a stale code would mislead them. It comes after the insertion so that nothing done
    // there can replace it.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE Create(const CreateParams& params, LPCWSTR name) {
    bool existed = false;
    std::string utf8 = name ? ToUtf8(name) : std::string();
    int32_t index = CreateObject(params, utf8, &existed);
    return MakeHandle(index, existed);
}

// A null name is an error here, while Create takes it to mean an unnamed object.
HANDLE Open(ObjectType type, LPCWSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return MakeHandle(OpenObject(type, ToUtf8(name)), false);
}

// The local reference lasts until f returns, so another thread closing the handle meanwhile cannot
// destroy the object whose index f is using.
template <class F> BOOL OnObject(HANDLE handle, F&& f) {
    auto object = ReferenceKernelObject(handle);
    if (!object)
        return FALSE;
    return f(object->index());
}

} // namespace
} // namespace platform::kernel

using namespace platform::kernel;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    CreateParams p{ObjectType::Event};
    p.manualReset = manualReset != FALSE;
    p.initialState = initialState != FALSE;
    return Create(p, name);
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    return Open(ObjectType::Event, name);
}

BOOL SetEvent(HANDLE event) {
    // The qualified name selects the function that takes an index, not this one that takes a
    // handle.
    return OnObject(event, [](int32_t i) { return platform::kernel::SetEvent(i); });
}
BOOL ResetEvent(HANDLE event) {
    return OnObject(event, [](int32_t i) { return platform::kernel::ResetEvent(i); });
}
BOOL PulseEvent(HANDLE event) {
    return OnObject(event, [](int32_t i) { return platform::kernel::PulseEvent(i); });
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    // An initial count of 0 is valid and starts with nothing to acquire; 2 with a maximum of 1 is
    // refused.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CreateParams p{ObjectType::Semaphore};
    p.initialCount = initialCount;
    p.maximumCount = maximumCount;
    return Create(p, name);
}

HANDLE OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    return Open(ObjectType::Semaphore, name);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    return OnObject(semaphore, [&](int32_t i) {
        return platform::kernel::ReleaseSemaphore(i, releaseCount, previousCount);
    });
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    CreateParams p{ObjectType::Mutex};
    p.initialState = initialOwner != FALSE;
    return Create(p, name);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    return Open(ObjectType::Mutex, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
    return OnObject(mutex, [](int32_t i) { return platform::kernel::ReleaseMutex(i); });
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // The upper bound also protects the two fixed arrays below, which have MAXIMUM_WAIT_OBJECTS
    // slots.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep the objects alive for the wait even when another thread
    // closes a handle meanwhile.
    std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
    int32_t indices[MAXIMUM_WAIT_OBJECTS];
    for (DWORD k = 0; k < count; ++k) {
        // One bad handle fails the whole call before any waiting; the references already taken are
        // dropped on return.
        objects[k] = ReferenceKernelObject(handles[k]);
        if (!objects[k])
            return WAIT_FAILED;
        // Duplicates are looked for by index, so two different handles on one object count as the
        // same. With indices 5, 7, 5 and waitAll set, k = 2 matches j = 0 and the call fails.
        indices[k] = objects[k]->index();
        // Waiting for all of one object twice cannot be satisfied as Windows defines it.
        if (waitAll)
            for (DWORD j = 0; j < k; ++j)
                if (indices[j] == indices[k]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    return Wait(indices, count, waitAll != FALSE, milliseconds);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
    return WaitForSingleObject(handle, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL) {
    return WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

LONG platform::KernelObjectHandleCount(HANDLE handle) {
    // Looks the handle up directly rather than through ReferenceKernelObject, so a handle of
    // another kind gives 0 without ERROR_INVALID_HANDLE being set here.
    auto object = ReferenceHandleAs<KernelObject>(handle);
    return object ? HandleCount(object->index()) : 0;
}

// Critical sections

namespace {
DWORD CurrentTid() {
    return GetCurrentThreadId(); // cached per thread
}
} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    section->RecursionCount = 0;
    section->OwningThread = 0;
    section->SpinCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    InitializeCriticalSection(section);
    section->SpinCount = spinCount;
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    pthread_mutex_lock(&section->mutex);
    // Owner and depth are written after the lock is taken, so the mutex itself guards them.
    section->OwningThread = CurrentTid();
    ++section->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    // The mutex is recursive, so a thread already inside succeeds again and goes one level deeper;
    // failure leaves the owner and depth untouched.
    if (pthread_mutex_trylock(&section->mutex) != 0)
        return FALSE;
    section->OwningThread = CurrentTid();
    ++section->RecursionCount;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    // The caller must be the owner. After two entries the first leave takes the depth from 2 to 1
    // and keeps the owner; the second reaches 0 and clears it. This has to precede the unlock, or
    // it could wipe out the id of the next thread to enter.
    if (--section->RecursionCount == 0)
        section->OwningThread = 0;
    pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    // No thread may still hold the section: destroying a locked pthread mutex is undefined.
    pthread_mutex_destroy(&section->mutex);
}
