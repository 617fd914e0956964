// CConfMirrorImpl: the in-memory mirror of every registry value below a few base
// keys (the suite and application roots), keyed by the value's full path
// (base key "\" subkeys "\" value name, compared case-sensitively), rebuilt whole by
// a watcher thread whenever anything below a base key changes.
//
// What a caller may rely on:
// - A lookup is one hash search under the cache lock, shared with other lookups, and
//   makes no registry call; lookups of many threads do not wait for each other.
// - A rebuild is built aside and swapped in under the lock held alone, so a lookup
//   sees the old map or the new one, never a half-built one. ReloadCacheMap returns after the
//   swap; RequestReload only wakes the watcher.
// - The watcher arms each key's notification again before it reloads, so no change
//   is missed; when a base key was deleted (an import re-creates the application
//   root) it re-opens it by path, retrying while it is missing, and reloads.
// - Values and names of any size are mirrored.
// - REG_SZ -> VT_BSTR of size / sizeof(WCHAR) characters (a stored terminator kept),
//   REG_BINARY -> VT_BSTR holding the raw bytes, REG_DWORD of 4 bytes -> VT_I4; any
//   other value is stored as VT_EMPTY after a log line.
#pragma once

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/WinTypes.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CConfMirrorImpl {
public:
    // The watcher waits on two events plus one per key, at most 64 handles.
    static const size_t kMaxBaseKeys = 62;

    CConfMirrorImpl();
    ~CConfMirrorImpl();
    CConfMirrorImpl(const CConfMirrorImpl&) = delete;
    CConfMirrorImpl& operator=(const CConfMirrorImpl&) = delete;

    HRESULT SetBaseKey(const std::vector<std::wstring>& keys);
    HRESULT Start();
    HRESULT Stop();
    void ReloadCacheMap();
    void RequestReload();

    HRESULT GetValue(std::wstring_view path, VARIANT* value);
    HRESULT EnumValues(const std::wstring& key, SAFEARRAY** values);
    HRESULT LoadSettings(const std::wstring& key, SAFEARRAY** values);

    size_t Size();

private:
    struct WatchedKey {
        std::wstring path;
        HANDLE event = nullptr;
        HKEY key = nullptr;
    };
    typedef std::map<std::wstring, CComVariant> Map;
    // The same entries by path for single lookups; it points into the map's nodes.
    typedef std::unordered_map<std::wstring_view, const CComVariant*> Index;

    static unsigned __stdcall WatchThreadProc(void* self);
    unsigned WatchLoop();
    static LONG Arm(WatchedKey& watched);
    bool Reopen(WatchedKey& watched);
    void ReadKey(const std::wstring& path, Map& map);

    Map m_mapCache;
    Index m_index;
    std::vector<WatchedKey> m_keys;
    std::shared_mutex m_cacheLock;
    // Keeps two rebuilds (watcher and ReloadCache) from swapping in out of order.
    std::mutex m_rebuildLock;
    HANDLE m_started;
    HANDLE m_reload;
    HANDLE m_stop;
    HANDLE m_thread;
};
