// Change notifications across processes.
//
// Each change writes journal rows (RegistryStore.h) in its own transaction. A process
// that arms a notification starts one watcher thread, woken through the store's shared
// commit word after each commit; it reads the journal rows after the last one it saw
// and signals every armed registration that a row matches, once. A quiet watcher also
// looks at the journal every second, so that a commit whose writer died before its
// signal is still seen. A registration on an event of the kernel facility is also
// published to every writer (Store::PublishArmed), which signals it itself after the
// commit; whoever takes it first signals it.
#pragma once

#include "platform/registry/RegistryStore.h"

namespace platform::registry {

// Whether a journal row fires a registration on the key upath (upper-cased).
bool NotificationMatches(const std::string& upath, bool subtree, DWORD filter, const JournalRow& row);
// The same for a row given by its kind and upper-cased path.
bool NotificationConcerns(std::string_view upath, bool subtree, DWORD filter, int kind,
                          std::string_view rowPath);

// Signals the event behind a kernel object index that the process (pid, start time)
// holds, for a registration that process armed; nothing once it no longer holds it.
bool SignalArmedEvent(int32_t event, int32_t owner, uint64_t ownerStart);

// Arms a one-shot registration for owner (the key handle's object). With wait, blocks
// until it fires (or the owner is closed) and ignores event.
DWORD ArmNotification(const void* owner, const std::string& path, bool subtree, DWORD filter, HANDLE event,
                      bool wait);
// Ends every registration of owner (its key handle was closed).
void DisarmNotifications(const void* owner);

// How an event is signalled; SetEvent of the kernel facility unless replaced (tests).
void SetEventSignaller(BOOL (*signal)(HANDLE));

} // namespace platform::registry
