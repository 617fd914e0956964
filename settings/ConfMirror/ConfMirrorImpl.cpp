/*
 * Copies registry subtrees into a sorted map and answers lookups from that copy. SetBaseKey opens
 * and arms the keys, Start fills the map and launches the watcher, and Stop ends it; the calls
 * belong in that order, because the watcher takes its event handles from m_keys just once. A
 * change signals a key's event, WatchLoop arms the key again and ReloadCacheMap reads everything
 * anew through ReadKey. Readers share m_cacheLock and copy values out before they release it,
 * since the next swap frees the old entries.
 */
#include "settings/ConfMirror/ConfMirrorImpl.h"

#include "Common/Settings/SettingsLog.h"
#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Thread.h"

#include <cstring>
#include <set>

namespace {

// Covers subkeys added or deleted and values written or deleted.
const DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
// While a base key is missing the watcher looks for it again this often.
const DWORD kReopenPeriodMs = 200;

// The variant starts as VT_EMPTY and stays so for a type or size that is not handled, so such a
// value still gets an entry and a lookup of it succeeds.
CComVariant ToVariant(DWORD type, const BYTE* data, DWORD size) {
    CComVariant v;
    switch (type) {
    case REG_SZ:
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(data), size / sizeof(WCHAR));
        break;
    case REG_BINARY:
        v.vt = VT_BSTR;
        // The byte length is kept exactly, odd lengths included: 7 bytes give a BSTR whose
        // SysStringByteLen is 7.
        v.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(data), size);
        break;
    case REG_DWORD:
        if (size == 4) {
            v.vt = VT_I4;
            memcpy(&v.lVal, data, 4);
        } else {
            SETTINGS_LOG(3, "Invalid size value!");
        }
        break;
    default:
        SETTINGS_LOG(3, "Non supported type value!");
        break;
    }
    return v;
}

// A two-element VARIANT array [name, value] wrapped in a VARIANT.
HRESULT MakePair(const std::wstring& name, const VARIANT& value, VARIANT* out) {
    SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    if (!pair)
        return E_OUTOFMEMORY;
    CComVariant first(name);
    LONG i = 0;
    // SafeArrayPutElement stores a copy, so first can be freed on return and value stays with the
    // caller.
    HRESULT hr = SafeArrayPutElement(pair, &i, &first);
    i = 1;
    if (SUCCEEDED(hr))
        hr = SafeArrayPutElement(pair, &i, const_cast<VARIANT*>(&value));
    if (FAILED(hr)) {
        SafeArrayDestroy(pair);
        return hr;
    }
    // Overwrites out without freeing it, so the caller must pass an empty variant. On success out
    // owns the array; on failure it is left untouched.
    VariantInit(out);
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = pair;
    return S_OK;
}

// Builds an array of pairs in the order of items. The item pointers lead into the cache map, so
// the caller must hold the cache lock until this returns; the result itself holds copies only.
HRESULT MakeList(const std::vector<std::pair<std::wstring, const VARIANT*>>& items, SAFEARRAY** out) {
    SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    if (!list)
        return E_OUTOFMEMORY;
    for (size_t n = 0; n < items.size(); ++n) {
        CComVariant element;
        HRESULT hr = MakePair(items[n].first, *items[n].second, &element);
        LONG i = static_cast<LONG>(n);
        if (SUCCEEDED(hr))
            hr = SafeArrayPutElement(list, &i, &element);
        if (FAILED(hr)) {
            // Destroying the array also frees the pairs already stored in it, and out is not set.
            SafeArrayDestroy(list);
            return hr;
        }
    }
    *out = list;
    return S_OK;
}

std::wstring DropTrailingSlash(const std::wstring& key) {
    if (!key.empty() && key.back() == L'\\')
        return key.substr(0, key.size() - 1);
    return key;
}

} // namespace

// The events reset themselves when a wait is satisfied and start unsignalled. Several reload
// requests made before the watcher wakes therefore merge into one.
CConfMirrorImpl::CConfMirrorImpl()
    : m_started(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_reload(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_stop(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_thread(nullptr) {}

CConfMirrorImpl::~CConfMirrorImpl() {
    // The watcher must be gone first: it waits on the handles closed below and reads m_keys and
    // the map.
    Stop();
    for (HANDLE h : {m_started, m_reload, m_stop})
        if (h)
            CloseHandle(h);
    for (WatchedKey& w : m_keys) {
        if (w.key)
            RegCloseKey(w.key);
        if (w.event)
            CloseHandle(w.event);
    }
    m_index.clear();
    m_mapCache.clear();
}

// A registration reports one change in the whole subtree and is then used up, so it has to be
// repeated after each signal. The call returns at once; the change arrives through the event.
LONG CConfMirrorImpl::Arm(WatchedKey& watched) {
    return RegNotifyChangeKeyValue(watched.key, TRUE, kNotifyFilter, watched.event, TRUE);
}

// Opens and arms each key before the first read of the map, so a change made in between still
// signals the event. A key that cannot be opened or armed is logged and left out, and the result
// is still S_OK. Call it before Start.
HRESULT CConfMirrorImpl::SetBaseKey(const std::vector<std::wstring>& keys) {
    if (keys.empty())
        return S_OK;
    if (keys.size() > kMaxBaseKeys)
        return E_INVALIDARG;
    try {
        for (const std::wstring& path : keys) {
            WatchedKey w;
            w.path = path;
            LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &w.key);
            if (rc == ERROR_SUCCESS) {
                w.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
                rc = w.event ? Arm(w) : static_cast<LONG>(GetLastError());
            }
            if (rc != ERROR_SUCCESS) {
                if (w.key)
                    RegCloseKey(w.key);
                if (w.event)
                    CloseHandle(w.event);
                // The logged code is the HRESULT form as a signed number: a missing key, error 2,
                // becomes 0x80070002, printed as -2147024894.
                SETTINGS_LOG(3, "Base key " << path << " cannot be added to watching. Error code: "
                                            << static_cast<int>(HRESULT_FROM_WIN32(rc)));
                continue;
            }
            m_keys.push_back(w);
        }
    } catch (const std::bad_alloc&) {
        SETTINGS_LOG_ERROR("CConfMirrorImpl::SetBaseKey", E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Does nothing without keys or when the watcher already runs. The map is filled on the calling
// thread first, so lookups find values as soon as this returns.
HRESULT CConfMirrorImpl::Start() {
    if (m_keys.empty() || m_thread)
        return S_OK;
    ReloadCacheMap();
    uintptr_t thread = _beginthreadex(nullptr, 0, &CConfMirrorImpl::WatchThreadProc, this, 0, nullptr);
    if (!thread)
        return HRESULT_FROM_WIN32(GetLastError());
    m_thread = reinterpret_cast<HANDLE>(thread);
    // The watcher signals this once its handle list is complete.
    WaitForSingleObject(m_started, INFINITE);
    return S_OK;
}

// Waits until the watcher has left its loop, including a rebuild under way, so it must not be
// called on the watcher thread. Clearing m_thread makes a second call harmless and lets Start
// launch a new watcher.
HRESULT CConfMirrorImpl::Stop() {
    if (!m_thread)
        return S_OK;
    SetEvent(m_stop);
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
    return S_OK;
}

void CConfMirrorImpl::RequestReload() {
    SetEvent(m_reload);
}

// Adds the values of a key and, by recursion, of its subkeys to map. A key that cannot be opened,
// for instance because it was deleted meanwhile, adds nothing.
void CConfMirrorImpl::ReadKey(const std::wstring& path, Map& map) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return;
    DWORD maxSubKey = 0, maxValueName = 0, maxValue = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &maxSubKey, nullptr, nullptr, &maxValueName,
                     &maxValue, nullptr, nullptr);
    // The measured lengths leave out the terminator, and the key may change after the measurement,
    // hence the spare room.
    std::vector<wchar_t> name(std::max<DWORD>(maxSubKey, maxValueName) + 2);
    for (DWORD index = 0;;) {
        // Size goes in as capacity and comes back as length, so it is set anew in each round.
        DWORD size = static_cast<DWORD>(name.size());
        LONG rc = RegEnumKeyExW(key, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA && name.size() < 0x10000) {
            // The key changed since it was measured: grow and read the same index again.
            name.resize(name.size() * 2);
            continue;
        }
        if (rc != ERROR_SUCCESS)
            break;
        if (size)
            ReadKey(path + L"\\" + std::wstring(name.data(), size), map);
        ++index;
    }
    // The four extra bytes keep the buffer from being empty when the key has no data.
    std::vector<BYTE> data(maxValue + 4);
    for (DWORD index = 0;;) {
        DWORD nameSize = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        LONG rc = RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
        if (rc == ERROR_MORE_DATA) {
            if (name.size() < 0x10000 && nameSize + 1 >= name.size())
                name.resize(name.size() * 2);
            // Takes the larger of doubling and the reported need: a 100-byte buffer that meets a
            // 1000-byte value grows to 1004, and the same index is read again.
            data.resize(std::max<size_t>(data.size() * 2, dataSize + 4));
            if (data.size() > (64u << 20))
                break;
            continue;
        }
        if (rc != ERROR_SUCCESS)
            break;
        // Moves on before the test below, or the unnamed default value would be read forever.
        ++index;
        if (nameSize == 0)
            continue;
        map[path + L"\\" + std::wstring(name.data(), nameSize)] = ToVariant(type, data.data(), dataSize);
    }
    RegCloseKey(key);
}

void CConfMirrorImpl::ReloadCacheMap() {
    SETTINGS_TRACE("CConfMirrorImpl::ReloadCacheMap");
    if (m_keys.empty())
        return;
    // Held from the first read to the swap. Without it a slow rebuild could replace a newer map
    // with what it had read earlier.
    std::lock_guard<std::mutex> rebuild(m_rebuildLock);
    Map fresh;
    for (const WatchedKey& w : m_keys)
        ReadKey(w.path, fresh);
    // Keys and pointers of the index refer to nodes of fresh. Swapping two std::map objects leaves
    // their nodes in place, so these references stay valid after the map has moved to m_mapCache.
    Index index;
    index.reserve(fresh.size());
    for (const auto& [path, value] : fresh)
        index.emplace(path, &value);
    {
        // Map and index change under one exclusive lock, because an index paired with the other
        // map would point at freed entries.
        std::unique_lock<std::shared_mutex> swap(m_cacheLock);
        m_mapCache.swap(fresh);
        m_index.swap(index);
    }
    // The old map is freed outside the lock.
}

size_t CConfMirrorImpl::Size() {
    std::shared_lock<std::shared_mutex> read(m_cacheLock);
    return m_mapCache.size();
}

// Copies the value out while the shared lock keeps the entry alive. The caller's variant must be
// initialised, as a hit clears it first; a miss leaves it unchanged and returns E_INVALIDARG.
HRESULT CConfMirrorImpl::GetValue(std::wstring_view path, VARIANT* value) {
    std::wstring_view key = path;
    if (!key.empty() && key.back() == L'\\')
        key.remove_suffix(1);
    HRESULT hr = E_INVALIDARG;
    {
        std::shared_lock<std::shared_mutex> read(m_cacheLock);
        Index::const_iterator it = m_index.find(key);
        if (it != m_index.end()) {
            VariantClear(value);
            hr = VariantCopy(value, it->second);
        }
    }
    if (hr == E_INVALIDARG)
        SETTINGS_LOG(3, "m_mapCache[" << path << "] = IS NOT FOUND!!!");
    return hr;
}

HRESULT CConfMirrorImpl::EnumValues(const std::wstring& key, SAFEARRAY** values) {
    if (!values)
        return E_POINTER;
    // The closing backslash keeps siblings out: "Default\" does not match "Default2\Priority".
    std::wstring prefix = DropTrailingSlash(key) + L"\\";
    HRESULT hr = E_INVALIDARG;
    std::shared_lock<std::shared_mutex> read(m_cacheLock);
    std::vector<std::pair<std::wstring, const VARIANT*>> items;
    // All paths with the prefix lie side by side in the map, so the scan starts at the first and
    // stops at the first one without it.
    for (Map::const_iterator it = m_mapCache.lower_bound(prefix);
         it != m_mapCache.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        size_t slash = it->first.find(L'\\', prefix.size());
        if (slash == std::wstring::npos) {
            items.emplace_back(it->first.substr(prefix.size()), &it->second);
            ++it;
            continue;
        }
        // A subkey's entries lie together, from "sub\" up to "sub]" (']' follows '\'):
        // the whole subtree is stepped over at once, not entry by entry.
        it = m_mapCache.lower_bound(it->first.substr(0, slash) + L']');
    }
    if (!items.empty())
        hr = MakeList(items, values);
    // The items have been copied into the array by now, so the lock is not held while logging.
    read.unlock();
    if (items.empty())
        SETTINGS_LOG(3, "Enum values for key: " << key << " IS FAIL!!!");
    return hr;
}

// Returns pairs of subkey name and that subkey's own values, one level down. For "Rules" the entry
// "Rules\A\Type" is taken; a value directly in "Rules" and "Rules\A\Deeper\Type" are both skipped.
HRESULT CConfMirrorImpl::LoadSettings(const std::wstring& key, SAFEARRAY** values) {
    if (!values)
        return E_POINTER;
    std::wstring prefix = DropTrailingSlash(key) + L"\\";
    HRESULT hr = E_INVALIDARG;
    std::shared_lock<std::shared_mutex> read(m_cacheLock);
    // Entries are ordered by full path, which is not the order of the subkey names
    // ("A B\x" sorts before "A\y"), so group first.
    std::map<std::wstring, std::vector<std::pair<std::wstring, const VARIANT*>>> subkeys;
    for (Map::const_iterator it = m_mapCache.lower_bound(prefix);
         it != m_mapCache.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        std::wstring rest = it->first.substr(prefix.size());
        size_t slash = rest.find(L'\\');
        if (slash == std::wstring::npos || rest.find(L'\\', slash + 1) != std::wstring::npos)
            continue;
        subkeys[rest.substr(0, slash)].emplace_back(rest.substr(slash + 1), &it->second);
    }
    if (!subkeys.empty()) {
        SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(subkeys.size()));
        hr = list ? S_OK : E_OUTOFMEMORY;
        LONG i = 0;
        for (auto it = subkeys.begin(); SUCCEEDED(hr) && it != subkeys.end(); ++it, ++i) {
            SAFEARRAY* inner = nullptr;
            hr = MakeList(it->second, &inner);
            if (FAILED(hr))
                break;
            CComVariant innerVariant;
            // From here innerVariant owns the inner array and frees it at the end of the round;
            // MakePair has stored its own copy by then.
            innerVariant.vt = VT_ARRAY | VT_VARIANT;
            innerVariant.parray = inner;
            CComVariant element;
            hr = MakePair(it->first, innerVariant, &element);
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(list, &i, &element);
        }
        if (SUCCEEDED(hr))
            *values = list;
        else if (list)
            SafeArrayDestroy(list);
    }
    read.unlock();
    if (subkeys.empty())
        SETTINGS_LOG(3, "Load settings for key: " << key << " IS FAIL!!!");
    return hr;
}

// Gets a fresh handle by path, since a handle to a deleted key does not follow a key created later
// under the same name. The event is kept, because the watcher's handle list holds it. A null key
// marks the entry as missing, and true tells the caller to reload.
bool CConfMirrorImpl::Reopen(WatchedKey& watched) {
    if (watched.key) {
        RegCloseKey(watched.key);
        watched.key = nullptr;
    }
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, watched.path.c_str(), 0, KEY_READ | KEY_WRITE, &watched.key) !=
        ERROR_SUCCESS) {
        watched.key = nullptr;
        return false;
    }
    // An open key without a notification would go stale unnoticed, so it is closed and counted as
    // missing.
    if (Arm(watched) != ERROR_SUCCESS) {
        RegCloseKey(watched.key);
        watched.key = nullptr;
        return false;
    }
    return true;
}

unsigned __stdcall CConfMirrorImpl::WatchThreadProc(void* self) {
    // An exception leaving a thread function would end the process.
    try {
        return static_cast<CConfMirrorImpl*>(self)->WatchLoop();
    } catch (...) {
        return 1;
    }
}

unsigned CConfMirrorImpl::WatchLoop() {
    // The order matters twice: the lowest signalled index wins, so a stop goes before pending
    // reloads, and the event of m_keys[n] sits at n + 2. A wait result of WAIT_OBJECT_0 + 3 thus
    // means m_keys[1].
    std::vector<HANDLE> handles{m_stop, m_reload};
    for (const WatchedKey& w : m_keys)
        handles.push_back(w.event);
    SetEvent(m_started);
    for (;;) {
        bool missing = false;
        for (const WatchedKey& w : m_keys)
            missing = missing || !w.key;
        DWORD wait = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                            missing ? kReopenPeriodMs : INFINITE);
        if (wait == WAIT_OBJECT_0)
            break;
        bool reload = false;
        if (wait == WAIT_OBJECT_0 + 1) {
            reload = true;
        } else if (wait >= WAIT_OBJECT_0 + 2 && wait < WAIT_OBJECT_0 + handles.size()) {
            // Arm again first: a change made while the map is rebuilt then fires the
            // next round instead of being lost.
            WatchedKey& w = m_keys[wait - WAIT_OBJECT_0 - 2];
            // Arming fails when the key has been deleted. The reload follows even if Reopen finds
            // nothing yet, which drops the values of the deleted key from the map.
            if (!w.key || Arm(w) != ERROR_SUCCESS)
                Reopen(w);
            reload = true;
        } else if (wait != static_cast<DWORD>(WAIT_TIMEOUT)) {
            // A failing wait ends the watcher; the map keeps its last contents.
            return 1;
        }
        // Runs after timeouts too, which is how a missing key is found again; a round that finds
        // none leaves the map alone.
        for (WatchedKey& w : m_keys)
            if (!w.key && Reopen(w))
                reload = true;
        if (reload)
            ReloadCacheMap();
    }
    return 0;
}
