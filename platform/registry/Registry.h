// The registry: keys and typed values shared by every process of the machine.
//
// All hives live in one SQLite 3 database, platform::MachinePath("registry.db"), used
// in WAL mode by many processes at once. Every change is one transaction (BEGIN
// IMMEDIATE, busy time-out with retry), so concurrent writers never lose a write and
// a writer killed mid-write loses only its own uncommitted change.
//
// Hives: HKEY_LOCAL_MACHINE; HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes (the same
// keys); HKEY_CURRENT_USER is one hive for the whole machine (not one per Linux
// user); HKEY_USERS is a hive of its own. Registry views (KEY_WOW64_64KEY/32KEY) are
// accepted and ignored: there is one view.
//
// What a caller may rely on:
// - Key and value names are case-insensitive and case-preserving. Subkeys enumerate
//   in the order of their upper-cased names, values in creation order (setting an
//   existing value keeps its place).
// - Data is stored as exact bytes. For REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ the
//   store holds the UTF-16LE bytes a Windows caller would store (terminator only when
//   the caller passed it), so that reg export and other processes see Windows sizes.
//   The W functions exchange wchar_t text, and their byte counts for these three
//   types count the caller's bytes: sizeof(WCHAR) per character, so a size from
//   RegQueryValueExW always fits the buffer it is used to allocate. Compute sizes
//   with sizeof(WCHAR), never with a literal 2. REG_EXPAND_SZ is never expanded.
//   Other types (REG_DWORD of any size, REG_BINARY, REG_QWORD, ...) pass unchanged.
// - Access: a handle opened without KEY_SET_VALUE refuses RegSetValueExW and
//   RegDeleteValueW, one without KEY_CREATE_SUB_KEY refuses to create subkeys, both
//   with ERROR_ACCESS_DENIED. Deleting a subkey is checked against the key itself,
//   as on Windows, not against the parent handle's mask.
// - Rights of Linux users follow the database file: it is created 0644 by its
//   owner (root on a real host), so other users open it read-only; for them, opening
//   any key with write access and every change fail with ERROR_ACCESS_DENIED.
// - Handles are bound to the key's path. When the key is deleted, calls through a
//   handle on it fail with ERROR_KEY_DELETED (1018) as on Windows; when a key is
//   created at the same path again, the handle reaches the new key.
// - RegNotifyChangeKeyValue is one-shot per arming: it signals the event once, at the
//   next matching change by any process, then must be armed again. Filters
//   REG_NOTIFY_CHANGE_NAME (subkeys created or deleted) and REG_NOTIFY_CHANGE_LAST_SET
//   (values set or deleted); ATTRIBUTES and SECURITY are accepted and never fire.
//   Deleting the watched key fires whatever the filter. Arming on a handle whose key
//   is deleted succeeds, and fires when the key is created again, so a watcher that
//   re-arms after each signal never silently loses a key that was deleted and
//   re-created. Closing the key ends its registrations without signalling.
//   Changes are seen through a change journal written in the same transaction and a
//   per-process watcher thread, woken through a futex of registry.db-state after each
//   commit; a commit whose writer died before that signal is seen within a second.
// - Reads come from caches of the thread and of the process that a machine-wide change
//   counter keeps right: a value committed by any process is seen by the next read that starts
//   after the writing call returned.
// - Durability: synchronous=NORMAL; a committed change survives any process crash;
//   a power loss may lose the last commits but never corrupts the database.
// - The Reg* functions return a Win32 code and leave the last error unchanged.
// - Names: subkey order compares code points of the upper-cased names (Windows
//   compares UTF-16 units; the two differ only above U+FFFF). Name lengths in the
//   enumeration functions count wchar_t characters.
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_32KEY 0x0200
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_RES 0x0300
#define KEY_READ                                                                                             \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
#define KEY_ALL_ACCESS                                                                                       \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |  \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                        \
     (~SYNCHRONIZE))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L

#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define REG_NOTIFY_CHANGE_NAME 0x00000001L
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002L
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004L
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008L
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L

// RegGetValueW flags.
#define RRF_RT_REG_NONE 0x00000001
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000ffff
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000

#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif
#ifndef ERROR_BAD_NETPATH
#define ERROR_BAD_NETPATH 53L
#endif
#ifndef ERROR_BAD_PATHNAME
#define ERROR_BAD_PATHNAME 161L
#endif

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);
// Only the local machine (NULL or empty name) can be reached.
LSTATUS RegConnectRegistryW(LPCWSTR machineName, HKEY key, PHKEY result);

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cbData);
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD cbData);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Fails with ERROR_ACCESS_DENIED when the key has subkeys, as on Windows.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
// subKey NULL: empties the key (values and subkeys) and keeps it.
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey);

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD cchClass, PFILETIME lastWriteTime);
LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD cchName);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD cbSecurityDescriptor, PFILETIME lastWriteTime);

// event must be an event HANDLE (CreateEventW) when asynchronous is TRUE; with
// asynchronous FALSE the call blocks until a matching change and event is ignored.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous);
