/*
 * Implements the Win32 registry calls on top of the store. A handle leads to a RegKey, which holds
 * a path and an access mask; the functions test the mask where the operation calls for it, then
 * hand the path to Store::Process(). Changes run as a lambda inside Store::Write, and a rule that
 * must hold at commit time is checked again there. String data crosses a conversion between the
 * caller's wchar_t text and the stored UTF-16LE on its way in and out. Frequent reads and opens
 * take their key from a per-thread list, which g_closedKeys invalidates whenever a handle closes.
 */
#include "platform/registry/Registry.h"

#include "platform/base/Handle.h"
#include "platform/base/Text.h"
#include "platform/registry/RegistryNotify.h"
#include "platform/registry/RegistryStore.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string_view>

using platform::registry::Store;
using platform::registry::Transaction;
using platform::registry::Value;

namespace {

#define GENERIC_READ_BIT 0x80000000u
#define GENERIC_WRITE_BIT 0x40000000u
#define GENERIC_EXECUTE_BIT 0x20000000u
#define GENERIC_ALL_BIT 0x10000000u

// Moves whenever a key handle closes: what a thread resolved before stays good until then.
std::atomic<uint64_t> g_closedKeys{0};

// What a key handle stands for: a path and the rights granted at open, with no open object in the
// store behind it. That is why a handle outlives its key and works again once the path is
// re-created. The fields are not changed after construction, so threads may share one without a
// lock.
class RegKey : public platform::HandleObject {
public:
    // upath is built from the member path, because p has already been moved from. This depends on
    // path being declared before upath.
    RegKey(std::string p, REGSAM a)
        : path(std::move(p)), upath(platform::registry::UpperName(path)), access(a) {}
    // The release increment pairs with the acquire load in ResolveForCall. Notifications end here
    // and not in a destructor, since a thread's list may hold a reference to the RegKey long after
    // the handle is closed.
    void OnCloseHandle() override {
        g_closedKeys.fetch_add(1, std::memory_order_release);
        platform::registry::DisarmNotifications(this);
    }
    std::string path;
    std::string upath; // as the store compares it
    // Holds the result of Normalise, so checks need to test only the specific KEY_ bits.
    REGSAM access;
};

// Drops the view flags and adds the specific rights that generic bits imply; the generic bits
// themselves stay set. GENERIC_READ, 0x80000000, becomes 0x80020019, as KEY_READ is 0x20019.
// MAXIMUM_ALLOWED becomes full access and therefore counts as a write request in WantsWrite.
REGSAM Normalise(REGSAM desired) {
    REGSAM a = desired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    if (a & (GENERIC_ALL_BIT | MAXIMUM_ALLOWED))
        a |= KEY_ALL_ACCESS;
    if (a & GENERIC_READ_BIT)
        a |= KEY_READ;
    if (a & GENERIC_WRITE_BIT)
        a |= KEY_WRITE;
    if (a & GENERIC_EXECUTE_BIT)
        a |= KEY_EXECUTE;
    return a;
}

// Compares single rights and not KEY_WRITE as a whole: KEY_WRITE shares the READ_CONTROL bit with
// KEY_READ, so a plain read would otherwise count as a write.
bool WantsWrite(REGSAM access) {
    return access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK);
}

// The predefined handles are never in the handle table and never closed. Their keys
// outlive static destructors: threads of a process may still read while it exits.
const std::shared_ptr<RegKey>* PredefinedSlot(HKEY key) {
    // The slot is a pointer to a shared_ptr, so ResolveForCall can borrow the key without touching
    // its reference count, while Predefined copies it.
    auto make = [](const char* path) {
        return new std::shared_ptr<RegKey>(new RegKey(path, KEY_ALL_ACCESS));
    };
    static const auto* hklm = make("HKEY_LOCAL_MACHINE");
    // Being an ordinary path below HKEY_LOCAL_MACHINE, this root needs no special case further on:
    // both spellings reach the same keys.
    static const auto* hkcr = make("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes");
    static const auto* hkcu = make("HKEY_CURRENT_USER");
    static const auto* hku = make("HKEY_USERS");
    if (key == HKEY_LOCAL_MACHINE)
        return hklm;
    if (key == HKEY_CLASSES_ROOT)
        return hkcr;
    if (key == HKEY_CURRENT_USER)
        return hkcu;
    if (key == HKEY_USERS)
        return hku;
    return nullptr;
}

std::shared_ptr<RegKey> Predefined(HKEY key) {
    auto slot = PredefinedSlot(key);
    return slot ? *slot : nullptr;
}

// Must name the same roots as PredefinedSlot. A root known only there would resolve in RegCloseKey
// and then be looked for in the handle table, where it has no entry.
bool IsPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER ||
           key == HKEY_USERS;
}

// The returned reference keeps the RegKey alive for the whole call, even if another thread closes
// the handle meanwhile.
std::shared_ptr<RegKey> Resolve(HKEY key) {
    if (auto p = Predefined(key))
        return p;
    if (!key)
        return nullptr;
    return platform::ReferenceHandleAs<RegKey>((HANDLE)key);
}

// The key behind a handle for the length of one call (held by hold when the thread's
// own list is gone, as in static destructors of an exiting process). A handle this
// thread resolved before, with no key closed since, is taken from the thread's own list:
// reads of many threads otherwise all write the handle table's lock and the key's
// reference count. Handle values are never given out twice, so a closed one cannot name
// another key.
const RegKey* ResolveForCall(HKEY key, std::shared_ptr<RegKey>& hold) {
    if (auto slot = PredefinedSlot(key))
        return slot->get();
    if (!key)
        return nullptr;
    // One remembered lookup, good only while closed equals g_closedKeys. The reference in key
    // keeps the object valid for a call in progress when another thread closes the handle.
    struct Resolved {
        HKEY handle = nullptr;
        uint64_t closed = 0;
        std::shared_ptr<RegKey> key;
    };
    // Kept outside List because a plain bool has no destructor and can still be read after the
    // list is destroyed; List's destructor sets it.
    thread_local bool gone = false;
    struct List {
        std::array<Resolved, 8> resolved;
        unsigned next = 0;
        bool& gone;
        ~List() { gone = true; }
    };
    if (gone) {
        hold = platform::ReferenceHandleAs<RegKey>((HANDLE)key);
        return hold.get();
    }
    thread_local List list{{}, 0, gone};
    // Must be read before the handle table. If the count is 5 here and a close makes it 6 during
    // the lookup, the entry is stored with 5 and misses next time. Read afterwards, the count
    // would make a closed handle look current.
    uint64_t closed = g_closedKeys.load(std::memory_order_acquire);
    // The raw pointer returned is owned by the list entry. It stays good until this thread has
    // replaced that entry, so callers use it for the current call and do not store it.
    for (auto& r : list.resolved)
        if (r.handle == key && r.closed == closed && r.key)
            return r.key.get();
    auto k = platform::ReferenceHandleAs<RegKey>((HANDLE)key);
    // Failed lookups are not remembered, so a bad handle goes to the table on each call.
    if (!k)
        return nullptr;
    // Entries are replaced in turn: the ninth lookup that misses overwrites the first entry. An
    // outdated entry for the same handle may remain beside the new one; its old count keeps it
    // from matching.
    Resolved& slot = list.resolved[list.next++ % list.resolved.size()];
    slot.handle = key;
    slot.closed = closed;
    slot.key = std::move(k);
    return slot.key.get();
}

// Null becomes the empty string, which stands for the unnamed value or, as a subkey, for the key
// itself.
std::string Utf8(LPCWSTR text) {
    return text ? platform::ToUtf8(text) : std::string();
}

// A value name as the store compares it, in one pass for the usual ASCII names.
std::string UpperUtf8(LPCWSTR text) {
    std::string out;
    if (!text)
        return out;
    for (LPCWSTR p = text; *p; ++p) {
        wchar_t c = *p;
        // The first non-ASCII character discards what was built and converts the whole text with
        // the store's own upper-casing. Both ways must agree on ASCII, "Path" giving "PATH", or a
        // value would be missed.
        if (c >= 0x80)
            return platform::registry::UpperName(platform::ToUtf8(text));
        out.push_back(c >= L'a' && c <= L'z' ? char(c - L'a' + 'A') : char(c));
    }
    return out;
}

// These types are converted between wchar_t and UTF-16LE; data of other types passes byte for
// byte.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Caller bytes -> stored bytes: wchar_t text becomes the UTF-16LE a Windows caller
// would have passed; a partial trailing character counts as one (zero-filled).
std::string ToStored(DWORD type, const BYTE* data, DWORD cb) {
    // Returns before data is touched, since RegSetValueExW lets a null pointer through when the
    // count is zero.
    if (!cb)
        return std::string();
    if (!IsStringType(type))
        return std::string((const char*)data, cb);
    // Rounds up to whole characters. With a 4-byte WCHAR, 10 bytes give (10 + 3) / 4 = 3 units,
    // and the last keeps its two missing bytes zero.
    size_t units = (cb + sizeof(WCHAR) - 1) / sizeof(WCHAR);
    std::wstring text(units, L'\0');
    std::memcpy(text.data(), data, cb);
    return platform::ToUtf16LE(text);
}

// Stored UTF-16LE bytes -> caller bytes; an odd trailing byte becomes a character of
// its own, so nothing stored is hidden.
std::string FromStoredText(const std::string& stored) {
    // Stored bytes 41 00 42 are padded to 41 00 42 00 and read as "AB", which is 8 caller bytes
    // where WCHAR has 4.
    std::string bytes = stored;
    if (bytes.size() % 2)
        bytes.push_back('\0');
    std::wstring text = platform::FromUtf16LE(bytes);
    return std::string((const char*)text.data(), text.size() * sizeof(WCHAR));
}

std::string FromStored(DWORD type, const std::string& stored) {
    return IsStringType(type) ? FromStoredText(stored) : stored;
}

// Copies data out with the size protocol of RegQueryValueExW.
LSTATUS CopyOut(std::string_view bytes, LPBYTE data, LPDWORD cbData) {
    // Without a buffer this is a size query and succeeds. With one, cbData must not be null;
    // callers check that beforehand.
    if (!data) {
        if (cbData)
            *cbData = (DWORD)bytes.size();
        return ERROR_SUCCESS;
    }
    // Nothing is copied in part: 8 bytes into a buffer of 4 leave the buffer alone, set *cbData to
    // 8 and return ERROR_MORE_DATA.
    if (*cbData < bytes.size()) {
        *cbData = (DWORD)bytes.size();
        return ERROR_MORE_DATA;
    }
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    *cbData = (DWORD)bytes.size();
    return ERROR_SUCCESS;
}

// On input *cch counts room including the terminator, on output the length without it: "Run" needs
// 4 and reports 3. When the room is too small *cch stays as it was, unlike the size in CopyOut.
LSTATUS CopyName(const std::string& utf8, LPWSTR out, LPDWORD cch) {
    std::wstring name = platform::FromUtf8(utf8);
    if (!out || !cch)
        return ERROR_INVALID_PARAMETER;
    if (*cch < name.size() + 1)
        return ERROR_MORE_DATA;
    std::wmemcpy(out, name.c_str(), name.size() + 1);
    *cch = (DWORD)name.size();
    return ERROR_SUCCESS;
}

HKEY NewHandle(std::string path, REGSAM access) {
    return (HKEY)platform::InsertHandle(std::make_shared<RegKey>(std::move(path), access));
}

// Shared body of the open and create functions. *result is cleared before the other checks, so a
// later failure leaves a null handle and not an old one.
LSTATUS OpenOrCreate(HKEY key, LPCWSTR subKey, REGSAM desired, PHKEY result, bool create,
                     LPDWORD disposition) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::shared_ptr<RegKey> hold;
    auto parent = ResolveForCall(key, hold);
    if (!parent)
        return ERROR_INVALID_HANDLE;
    REGSAM access = Normalise(desired);
    Store& store = Store::Process();
    // Refused at open, so a caller learns here, and not at its first change, that the store cannot
    // be written.
    if (WantsWrite(access) && store.ReadOnly())
        return ERROR_ACCESS_DENIED;
    std::string path = platform::registry::JoinPath(parent->path, Utf8(subKey));
    if (!create) {
        // A missing path has two causes: the subkey does not exist, or the key behind the parent
        // handle has itself been deleted. The second lookup tells them apart.
        if (!store.KeyExists(path))
            return store.KeyExists(parent->path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        *result = NewHandle(path, access);
        return ERROR_SUCCESS;
    }
    bool created = false;
    DWORD rc = ERROR_SUCCESS;
    // An existing key is opened without a write transaction and without KEY_CREATE_SUB_KEY on the
    // parent; both are needed only to create.
    if (!store.KeyExists(path)) {
        if (!(parent->access & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        rc = store.Write([&](Transaction& txn) -> DWORD {
            // Checked again inside the transaction, because another process may have deleted the
            // parent since the handle was resolved.
            if (!txn.KeyExists(parent->path))
                return ERROR_KEY_DELETED;
            return txn.CreateKey(path, &created);
        });
        if (rc)
            return rc;
    }
    // created is filled in by CreateKey and not inferred from the KeyExists test above, as another
    // process may create the key between the two.
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(path, access);
    return ERROR_SUCCESS;
}

// Shared body of the delete functions: tree selects the whole subtree over the single key. The
// parent's access mask is deliberately not consulted.
LSTATUS DeleteSubKey(HKEY key, LPCWSTR subKey, bool tree, bool keepWhenNoSubKey) {
    auto parent = Resolve(key);
    if (!parent)
        return ERROR_INVALID_HANDLE;
    std::string sub = Utf8(subKey);
    std::string path = platform::registry::JoinPath(parent->path, sub);
    Store& store = Store::Process();
    if (!store.KeyExists(path))
        return store.KeyExists(parent->path) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    return store.Write([&](Transaction& txn) -> DWORD {
        if (!tree)
            return txn.DeleteKey(path);
        // Only a null subKey can keep the key itself; an empty string does not count as absent
        // here.
        return txn.DeleteTree(path, keepWhenNoSubKey && !subKey);
    });
}

// The RRF bits do not follow from the type numbers by a shift (REG_QWORD is 11, its bit 0x40),
// hence the table. REG_DWORD gives 0x10, which a filter of RRF_RT_DWORD, 0x18, lets through.
DWORD RrfBit(DWORD type) {
    switch (type) {
    case REG_NONE:
        return RRF_RT_REG_NONE;
    case REG_SZ:
        return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
        return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
        return RRF_RT_REG_BINARY;
    case REG_DWORD:
        return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
        return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
        return RRF_RT_REG_QWORD;
    default:
        return 0;
    }
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    return OpenOrCreate(key, subKey, desired, result, false, nullptr);
}

LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    // A root without a subkey is returned as it is, with no table entry and no look at the store.
    // So it also works on a read-only store, where the MAXIMUM_ALLOWED request below is refused.
    if (result && (!subKey || !*subKey) && IsPredefined(key)) {
        *result = key;
        return ERROR_SUCCESS;
    }
    return OpenOrCreate(key, subKey, MAXIMUM_ALLOWED, result, false, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
    // Null is an error, but an empty string is accepted and opens the key itself. The unnamed
    // parameters have no effect.
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return OpenOrCreate(key, subKey, desired, result, true, disposition);
}

LSTATUS RegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result) {
    if (result && (!subKey || !*subKey) && IsPredefined(key)) {
        *result = key;
        return ERROR_SUCCESS;
    }
    return OpenOrCreate(key, subKey ? subKey : L"", MAXIMUM_ALLOWED, result, true, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    // Resolving first makes sure the value names a registry key before anything is taken out of
    // the handle table.
    if (!key || !Resolve(key))
        return ERROR_INVALID_HANDLE;
    auto object = platform::RemoveHandle((HANDLE)key);
    // Two threads may both resolve the handle above; the one that comes second finds nothing to
    // remove.
    if (!object)
        return ERROR_INVALID_HANDLE;
    // Must follow RemoveHandle. If the count moved first, another thread could read the new count,
    // still find the handle in the table and remember it as current after the close.
    object->OnCloseHandle();
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
    // Every change is committed when its call returns.
    return Resolve(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegConnectRegistryW(LPCWSTR machineName, HKEY key, PHKEY result) {
    if (!result)
        return ERROR_INVALID_PARAMETER;
    if (machineName && *machineName) {
        std::wstring name = machineName;
        // Strips the leading backslashes of a network name, so \\localhost is compared as
        // localhost.
        while (!name.empty() && name[0] == L'\\')
            name.erase(0, 1);
        if (name != L"." && name != L"localhost")
            return ERROR_BAD_NETPATH;
    }
    if (!IsPredefined(key))
        return ERROR_INVALID_HANDLE;
    *result = key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    std::shared_ptr<RegKey> hold;
    auto k = ResolveForCall(key, hold);
    if (!k)
        return ERROR_INVALID_HANDLE;
    // CopyOut relies on this: it reads *cbData as soon as there is a buffer.
    if (data && !cbData)
        return ERROR_INVALID_PARAMETER;
    if (!(k->access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    Value v;
    // Uses the path upper-cased once at open and a name upper-cased in one pass, so a repeated
    // read does not convert the path again.
    if (DWORD rc = Store::Process().GetValueUpper(k->upath, UpperUtf8(valueName), &v, false))
        return rc;
    if (type)
        *type = v.type;
    // Other types go to CopyOut straight from v, sparing the copy that FromStored would make.
    if (!IsStringType(v.type))
        return CopyOut(v.data, data, cbData);
    return CopyOut(FromStoredText(v.data), data, cbData);
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD cbData) {
    if (data && !cbData)
        return ERROR_INVALID_PARAMETER;
    if (!(flags & RRF_RT_ANY))
        return ERROR_INVALID_PARAMETER;
    // Taken now because CopyOut overwrites *cbData; fail needs the caller's original buffer size
    // to clear it.
    DWORD capacity = cbData ? *cbData : 0;
    auto fail = [&](LSTATUS rc) {
        if ((flags & RRF_ZEROONFAILURE) && data && capacity)
            std::memset(data, 0, capacity);
        return rc;
    };
    std::shared_ptr<RegKey> hold;
    auto k = ResolveForCall(key, hold);
    if (!k)
        return fail(ERROR_INVALID_HANDLE);
    std::string path = platform::registry::JoinPath(k->path, Utf8(subKey));
    Store& store = Store::Process();
    // Tells a missing subkey from a missing value before the value is read. Without a subkey the
    // answer is left to GetValue.
    if (subKey && *subKey && !store.KeyExists(path))
        return fail(ERROR_FILE_NOT_FOUND);
    if (!(k->access & KEY_QUERY_VALUE))
        return fail(ERROR_ACCESS_DENIED);
    Value v;
    if (DWORD rc = store.GetValue(path, Utf8(value), &v))
        return fail(rc);
    if (!(RrfBit(v.type) & flags))
        return fail(ERROR_UNSUPPORTED_TYPE);
    std::string bytes = FromStored(v.type, v.data);
    // Strings come back terminated even when stored without the terminator.
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
        // "AB" stored without a terminator has n = 2 and ends in 'B', so one zero character is
        // added and the reported size covers three. An empty value becomes a lone terminator. This
        // happens before CopyOut so that size queries include it.
        size_t n = bytes.size() / sizeof(WCHAR);
        if (n == 0 || ((const WCHAR*)bytes.data())[n - 1] != L'\0')
            bytes.append(sizeof(WCHAR), '\0');
    }
    if (type)
        *type = v.type;
    LSTATUS rc = CopyOut(bytes, (LPBYTE)data, cbData);
    return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA ? rc : fail(rc);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
    auto k = Resolve(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (!(k->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // Null data with a zero count is allowed and stores an empty value.
    if (!data && cbData)
        return ERROR_NOACCESS;
    // Conversions are done before Write, so the transaction holds nothing but the store's own
    // work.
    std::string stored = ToStored(type, data, cbData);
    std::string name = Utf8(valueName);
    return Store::Process().Write(
        [&](Transaction& txn) -> DWORD { return txn.SetValue(k->path, name, type, stored); });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    auto k = Resolve(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (!(k->access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    std::string name = Utf8(valueName);
    return Store::Process().Write([&](Transaction& txn) -> DWORD { return txn.DeleteValue(k->path, name); });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    return DeleteSubKey(key, subKey, false, false);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM, DWORD) {
    return RegDeleteKeyW(key, subKey);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    return DeleteSubKey(key, subKey, true, true);
}

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // Null is turned into an empty string and keeping is off, so the key itself goes too, where
    // RegDeleteTreeW with null would leave it empty.
    if (!subKey || !*subKey)
        return DeleteSubKey(key, L"", true, false);
    return DeleteSubKey(key, subKey, true, false);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR keyClass,
                      LPDWORD cchClass, PFILETIME lastWriteTime) {
    auto k = Resolve(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (!name || !cchName)
        return ERROR_INVALID_PARAMETER;
    if (!(k->access & KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    std::string sub;
    int64_t mtime = 0;
    if (DWORD rc = Store::Process().EnumSubKey(k->path, index, &sub, &mtime))
        return rc;
    if (LSTATUS rc = CopyName(sub, name, cchName))
        return rc;
    // *cchClass is the buffer size here and must be tested before it is set to 0 below. Keys have
    // no class, so an empty one is reported.
    if (keyClass && cchClass && *cchClass)
        keyClass[0] = L'\0';
    if (cchClass)
        *cchClass = 0;
    if (lastWriteTime) {
        // Splits the 64-bit time into FILETIME halves: 0x01DA000012345678 gives low 0x12345678 and
        // high 0x01DA0000.
        lastWriteTime->dwLowDateTime = (DWORD)(uint64_t)mtime;
        lastWriteTime->dwHighDateTime = (DWORD)((uint64_t)mtime >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD cchName) {
    // cchName is this function's own copy, so the name's length does not reach the caller, who
    // relies on the terminator.
    return RegEnumKeyExW(key, index, name, &cchName, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD cbData) {
    auto k = Resolve(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (!valueName || !cchValueName || (data && !cbData))
        return ERROR_INVALID_PARAMETER;
    if (!(k->access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    Value v;
    if (DWORD rc = Store::Process().EnumValue(k->path, index, &v))
        return rc;
    // The name is delivered before the data is sized. If the data then does not fit, *cchValueName
    // already holds the length: after "Run" it is 3, and a retry needs it set back to at least 4.
    if (LSTATUS rc = CopyName(v.name, valueName, cchValueName))
        return rc;
    if (type)
        *type = v.type;
    return CopyOut(FromStored(v.type, v.data), data, cbData);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                         LPDWORD maxValueLen, LPDWORD cbSecurityDescriptor, PFILETIME lastWriteTime) {
    auto k = Resolve(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (!(k->access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    platform::registry::KeyInfo info;
    std::vector<Value> vals;
    // The values themselves are fetched only when the longest data size is asked for.
    if (DWORD rc = Store::Process().QueryInfo(k->path, &info, maxValueLen ? &vals : nullptr))
        return rc;
    if (keyClass && cchClass && *cchClass)
        keyClass[0] = L'\0';
    if (cchClass)
        *cchClass = 0;
    if (subKeys)
        *subKeys = info.subKeys;
    if (maxSubKeyLen)
        *maxSubKeyLen = info.maxSubKeyLen;
    if (maxClassLen)
        *maxClassLen = 0;
    if (values)
        *values = info.values;
    if (maxValueNameLen)
        *maxValueNameLen = info.maxValueNameLen;
    if (maxValueLen) {
        DWORD m = 0;
        // Measured after conversion, since callers size buffers in their own bytes: 6 stored bytes
        // of text become 12 where WCHAR has 4. An empty key gives 0.
        for (auto& v : vals)
            m = std::max<DWORD>(m, (DWORD)FromStored(v.type, v.data).size());
        *maxValueLen = m;
    }
    if (cbSecurityDescriptor)
        *cbSecurityDescriptor = 0;
    if (lastWriteTime) {
        lastWriteTime->dwLowDateTime = (DWORD)(uint64_t)info.lastWrite;
        lastWriteTime->dwHighDateTime = (DWORD)((uint64_t)info.lastWrite >> 32);
    }
    return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event,
                                BOOL asynchronous) {
    auto k = Resolve(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    const DWORD known = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                        REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC;
    // At least one kind of change must be named, and no unknown bit: REG_NOTIFY_THREAD_AGNOSTIC
    // alone is refused, together with REG_NOTIFY_CHANGE_NAME it passes.
    if (!(notifyFilter & ~REG_NOTIFY_THREAD_AGNOSTIC) || (notifyFilter & ~known))
        return ERROR_INVALID_PARAMETER;
    if (asynchronous && !event)
        return ERROR_INVALID_PARAMETER;
    if (!(k->access & KEY_NOTIFY))
        return ERROR_ACCESS_DENIED;
    // The RegKey's address identifies the registration; OnCloseHandle passes the same address to
    // DisarmNotifications. In the blocking case k keeps the object alive during the wait.
    return platform::registry::ArmNotification(k.get(), k->path, watchSubtree != FALSE, notifyFilter, event,
                                               !asynchronous);
}
