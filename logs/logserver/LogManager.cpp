/*
 * Keeps one cached log object per name and decides when it goes. CreateLog answers from the cache,
 * or makes an object once any zombie record of that name has ended. A timer runs Cull, which
 * erases expired entries; losing its entry ends a LogHolder, and that drops the log object.
 * OnLogBeginZombie and OnLogDestroy open and close the zombie records, whose events CreateLog and
 * OnShutdown wait for. The cache, the zombie table and the compressor each have their own lock.
 * CreateLog takes the zombie lock inside the cache lock, so code that holds the zombie lock must
 * not ask for the cache lock.
 */
#include "logs/logserver/LogManager.h"

#include "logs/logserver/Log.h"
#include "logs/logserver/LogQueue.h"

#include "Common/LogSettings.h"
#include "Common/Singleton.h"

#include "platform/base/Time.h"
#include "platform/comremote/RemoteCom.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cwchar>

namespace {

LogSettings& Settings() {
    return stdex::singleton<LogSettings>::Instance();
}

// Joins the two 32-bit halves into one number that can be added and compared: high 1 and low 5
// give 4294967301.
ULONGLONG Now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A dropped object ends as soon as the calls still running on it return; a new
// object of its name waits for that, up to TimeForLogShutDown. Without that setting
// (0) it waits this long rather than fail a client that merely reconnected first.
constexpr DWORD kDefaultZombieWaitMilliseconds = 2000;

} // namespace

DWORD CLogManager::ZombieWait() {
    DWORD wait = CLog::GateWait();
    return wait == 0 ? kDefaultZombieWaitMilliseconds : wait;
}

const ::platform::com::ClassRegistration* CLogManager::GetRegistration() {
    static const ::platform::com::ClassRegistration r = {&CLSID_KRXELogManager,
                                                         L"KRXELogManager Class",
                                                         L"KRXELogServer.KRXELogManager.1",
                                                         L"KRXELogServer.KRXELogManager",
                                                         L"Free",
                                                         true,
                                                         false,
                                                         &LIBID_LogServerLib,
                                                         nullptr};
    return &r;
}

CLogManager::LogHolder::~LogHolder() {
    if (!m_log)
        return;
    // The release comes last because the two calls before it still need the object, and this may
    // be its final reference.
    m_log->BeginDestroy();
    CoDisconnectObject(m_log, 0);
    m_log->Release();
}

// Manual reset matters because CreateLog and OnShutdown may wait on the same event: once set it
// stays set and lets all of them through.
CLogManager::HandleHolder::HandleHolder() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CLogManager::HandleHolder::~HandleHolder() {
    if (m_event)
        CloseHandle(m_event);
}

CLogManager::CLogManager() = default;

CLogManager::~CLogManager() {
    // The timer stops before the compressor is released, since a later CreateCompressor would
    // store a fresh reference.
    m_compressorTimer.Stop();
    {
        std::lock_guard<std::mutex> g(m_compressorLock);
        if (m_compressor) {
            m_compressor->Release();
            m_compressor = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(m_zombieLock);
        for (auto& [name, holder] : m_zombies)
            SetEvent(holder->Event());
        m_zombies.clear();
    }
    m_cullTimer.Stop();
    std::map<std::wstring, Entry> cache;
    {
        std::lock_guard<std::recursive_mutex> g(m_cacheLock);
        // The entries move to a local map so that the log objects are dropped without the cache
        // lock held.
        cache.swap(m_logCache);
    }
    RemoveAll(cache);
}

HRESULT CLogManager::FinalConstruct() {
    // Both values come from CullTime: 30 seconds give a lifespan of 300000000 units and a timer
    // period of 30000 ms. Expiry is only checked on a tick, so an idle log can outlive its
    // lifespan by nearly one more period.
    m_lifespan = static_cast<ULONGLONG>(Settings().CullTime()) * 10000000ull;
    m_cullTimer.period = Settings().CullTime() * 1000u;
    m_cullTimer.Start([] { return true; }, [this] { return Cull(); });
    m_compressorTimer.period = 100;
    m_compressorTimer.Start([] { return true; }, [this] { return CreateCompressor(); });
    return S_OK;
}

std::wstring CLogManager::NameOf(BSTR name) {
    // The stored length is used, so an embedded null character stays in the name and
    // IsPlainLogName can refuse it. A null BSTR becomes the empty name, which CreateLog refuses
    // too.
    return name ? std::wstring(name, SysStringLen(name)) : std::wstring();
}

std::vector<std::wstring> CLogManager::InternalLogs() {
    // The list is read once per process; a later change of the registry value has no effect until
    // the next start.
    static const std::vector<std::wstring> names = [] {
        std::vector<std::wstring> out;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLoggingKeyPath, 0, KEY_READ | LogSettings::RegistryView(),
                          &key) != ERROR_SUCCESS)
            return out;
        std::wstring text;
        DWORD type = 0;
        if (LogSettings::ReadMultiStringValue(key, L"InternalLogs", &text, &type) && type == REG_MULTI_SZ) {
            size_t start = 0;
            // Splits at null characters and skips empty pieces: for "a", null, "bc" the first pass
            // takes 0 to 1, the second 2 to 4, and start becomes 5, which ends the loop.
            while (start < text.size()) {
                size_t end = text.find(L'\0', start);
                if (end == std::wstring::npos)
                    end = text.size();
                if (end > start)
                    out.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        RegCloseKey(key);
        return out;
    }();
    return names;
}

CLogManager::Entry* CLogManager::Lookup(const std::wstring& name) {
    auto it = m_logCache.find(name);
    if (it == m_logCache.end())
        return nullptr;
    it->second.expiry = Now() + m_lifespan;
    return &it->second;
}

void CLogManager::RemoveAll(std::map<std::wstring, Entry>& cache) {
    // In expiry order, each holder's end running the drop protocol at once.
    std::vector<std::pair<ULONGLONG, std::wstring>> order;
    for (auto& [name, entry] : cache)
        order.emplace_back(entry.expiry, name);
    std::sort(order.begin(), order.end());
    for (auto& [expiry, name] : order)
        cache.erase(name);
}

void CLogManager::RemoveExpired() {
    ULONGLONG now = Now();
    std::vector<std::pair<ULONGLONG, std::wstring>> order;
    for (auto& [name, entry] : m_logCache) {
        ULONGLONG expiry = entry.expiry;
        // A write also counts as use. With lifespan 600, expiry 1000 and a last write at 700, the
        // entry lives until 1300. The cast needs the cached pointer to be the CLog object itself,
        // not a proxy.
        ULONGLONG written = static_cast<CLog*>(entry.holder->Log())->LastWrite();
        if (written && written + m_lifespan > expiry)
            expiry = written + m_lifespan;
        if (now > expiry)
            order.emplace_back(expiry, name);
    }
    // Names are collected first and erased afterwards, because erasing inside the loop above would
    // invalidate its iterator.
    std::sort(order.begin(), order.end());
    for (auto& [expiry, name] : order)
        m_logCache.erase(name);
}

HRESULT CLogManager::CreateLog(BSTR name, IKRXELog** log) {
    if (!log)
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> cacheGuard(m_cacheLock);
    if (m_shutDown)
        return E_FAIL;
    std::wstring key = NameOf(name);
    if (!IsPlainLogName(key))
        return E_INVALIDARG;
    if (Entry* entry = Lookup(key)) {
        entry->holder->Log()->AddRef();
        *log = entry->holder->Log();
        return S_OK;
    }
    std::shared_ptr<HandleHolder> zombie;
    {
        std::lock_guard<std::mutex> g(m_zombieLock);
        auto it = m_zombies.find(key);
        if (it != m_zombies.end())
            zombie = it->second;
    }
    // The cache lock stays held here, so no other caller can create the same name meanwhile.
    // OnLogDestroy needs only the zombie lock and can therefore end this wait.
    if (zombie && WaitForSingleObject(zombie->Event(), ZombieWait()) == WAIT_TIMEOUT)
        return E_UNEXPECTED;
    IKRXELog* created = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_KRXELog, nullptr, CLSCTX_ALL, IID_IKRXELog,
                                  reinterpret_cast<void**>(&created));
    if (FAILED(hr))
        return hr;
    hr = created->Init(name);
    if (FAILED(hr)) {
        created->Release();
        return hr;
    }
    std::shared_ptr<LogHolder> holder;
    try {
        holder = std::make_shared<LogHolder>(created, key);
        m_logCache[key] = Entry{holder, Now() + m_lifespan};
    } catch (const std::bad_alloc&) {
        // Once the holder exists it owns the reference, and its end drops the object. Without a
        // holder the bare reference has to be released here.
        if (!holder)
            created->Release();
        return E_OUTOFMEMORY;
    }
    // The first reference belongs to the cache's holder; this second one is the caller's.
    created->AddRef();
    *log = created;
    return S_OK;
}

HRESULT CLogManager::OnShutdown() {
    m_cullTimer.Stop();
    m_compressorTimer.Stop();
    std::map<std::wstring, Entry> cache;
    {
        std::lock_guard<std::recursive_mutex> g(m_cacheLock);
        // Set under the cache lock: a CreateLog already running finishes first and its entry is
        // swapped out below, while later ones get E_FAIL.
        m_shutDown = true;
        cache.swap(m_logCache);
        RemoveAll(cache);
    }
    {
        std::lock_guard<std::mutex> g(m_compressorLock);
        if (m_compressor) {
            m_compressor->Release();
            m_compressor = nullptr;
        }
    }
    for (;;) {
        std::shared_ptr<HandleHolder> first;
        {
            std::lock_guard<std::mutex> g(m_zombieLock);
            if (m_zombies.empty())
                break;
            // The copied pointer keeps the event alive after OnLogDestroy erases the record. The
            // wait itself holds no lock, so OnLogDestroy can get in.
            first = m_zombies.begin()->second;
        }
        WaitForSingleObject(first->Event(), INFINITE);
    }
    return S_OK;
}

HRESULT CLogManager::OnLogActivate(BSTR name) {
    std::lock_guard<std::recursive_mutex> g(m_cacheLock);
    return Lookup(NameOf(name)) ? S_OK : E_FAIL;
}

HRESULT CLogManager::OnLogDestroy(BSTR name) {
    std::shared_ptr<HandleHolder> removed;
    {
        std::lock_guard<std::mutex> g(m_zombieLock);
        auto it = m_zombies.find(NameOf(name));
        if (it != m_zombies.end()) {
            removed = it->second;
            // Signal and erase happen under one lock, so a woken OnShutdown that looks again no
            // longer finds this record.
            SetEvent(removed->Event());
            m_zombies.erase(it);
        }
    }
    return S_OK;
}

HRESULT CLogManager::OnLogBeginZombie(BSTR name) {
    auto holder = std::make_shared<HandleHolder>();
    std::lock_guard<std::mutex> g(m_zombieLock);
    m_zombies.emplace(NameOf(name), holder); // an existing record stays
    return S_OK;
}

HRESULT CLogManager::StartTest() {
    return S_OK;
}

HRESULT CLogManager::FinishTest(DOUBLE*, DOUBLE*) {
    return S_OK;
}

HRESULT CLogManager::Cull() {
    std::lock_guard<std::recursive_mutex> g(m_cacheLock);
    // Renewing the internal logs just before the expiry check is what keeps them in the cache.
    for (const std::wstring& name : InternalLogs())
        Lookup(name);
    RemoveExpired();
    return 0;
}

HRESULT CLogManager::CreateCompressor() {
    IUnknown* compressor = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_JournalPressKeeper, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  reinterpret_cast<void**>(&compressor));
    // The lock is taken only after activation, so a slow start of the compressor does not block
    // HasCompressor. On failure the stored pointer stays as it was.
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> g(m_compressorLock);
        if (m_compressor)
            m_compressor->Release();
        m_compressor = compressor;
    }
    return hr;
}

size_t CLogManager::CachedCount() {
    std::lock_guard<std::recursive_mutex> g(m_cacheLock);
    return m_logCache.size();
}

size_t CLogManager::ZombieCount() {
    std::lock_guard<std::mutex> g(m_zombieLock);
    return m_zombies.size();
}

bool CLogManager::HasCompressor() {
    std::lock_guard<std::mutex> g(m_compressorLock);
    return m_compressor != nullptr;
}

OBJECT_ENTRY_AUTO(CLSID_KRXELogManager, CLogManager)
