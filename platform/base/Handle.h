// The process's handle table: every HANDLE (event, semaphore, mutex, thread, process,
// file, mapping, ...) names a HandleObject. CloseHandle drops the table's reference;
// an object lives while the table or a caller holding a shared_ptr keeps it.
//
// Facilities derive their objects from HandleObject and look them up with
// ReferenceHandleAs<T>, which fails (nullptr) for a handle of another kind, as
// Windows fails with ERROR_INVALID_HANDLE.
#pragma once

#include "platform/base/WinTypes.h"

#include <memory>

namespace platform {

class HandleObject {
public:
    virtual ~HandleObject() = default;
    // Called by CloseHandle before the table drops its reference; a facility that
    // keeps per-handle state elsewhere (open counts of named objects) releases it here.
    virtual void OnCloseHandle() {}
    // Called when DuplicateHandle makes a second handle for the object.
    virtual void OnDuplicateHandle() {}
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle);
template <class T> std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
}
// Removes the handle; returns the object or nullptr when the handle was not open.
std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle);
// Number of open handles of the process (tests check for leaks).
size_t OpenHandleCount();

// Pseudo handles of GetCurrentProcess/GetCurrentThread.
inline HANDLE const kCurrentProcessPseudoHandle = (HANDLE)(LONG_PTR)-1;
inline HANDLE const kCurrentThreadPseudoHandle = (HANDLE)(LONG_PTR)-2;

} // namespace platform

BOOL CloseHandle(HANDLE handle);

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002
// Same-process duplication only: the new handle names the same object.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);
