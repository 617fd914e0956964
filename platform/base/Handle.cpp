/*
 * Keeps the process's handles in one locked map from number to shared object. InsertHandle adds an
 * entry, ReferenceHandle copies its reference, and RemoveHandle takes the entry out. CloseHandle
 * and DuplicateHandle build on these and run the object's hooks outside the lock.
 */
#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
    // Handle values are multiples of 4 as on Windows, never 0 or the pseudo handles.
    uintptr_t next = 0x1000;
};

Table& table() {
    static Table* t = new Table; // outlives static destructors that close handles
    return *t;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    if (!object)
        return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t value = t.next;
    // Values only count up, 0x1000 then 0x1004, so a closed handle's number does not soon name
    // another object.
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE handle) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end())
        return nullptr;
    // The copy is made under the lock, so the object survives a CloseHandle on another thread.
    return it->second;
}

std::shared_ptr<HandleObject> RemoveHandle(HANDLE handle) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end())
        return nullptr;
    // Moved out so that a last reference is released by the caller, after the lock is gone; a
    // destructor that closes handles would otherwise deadlock.
    auto object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

size_t OpenHandleCount() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.objects.size();
}

} // namespace platform

BOOL CloseHandle(HANDLE handle) {
    if (handle == platform::kCurrentProcessPseudoHandle || handle == platform::kCurrentThreadPseudoHandle)
        return TRUE;
    auto object = platform::RemoveHandle(handle);
    if (!object)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    object->OnCloseHandle();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, LPHANDLE target, DWORD, BOOL, DWORD options) {
    auto object = platform::ReferenceHandle(source);
    if (!object || !target)
        return platform::FailWith(ERROR_INVALID_HANDLE);
    object->OnDuplicateHandle();
    *target = platform::InsertHandle(object);
    // Closed only after the insert, so the object stays in the table throughout.
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    return TRUE;
}
