// CLogManager: the log server's one manager (class KRXELogManager, a singleton class
// object). It keeps one log object per name, drops them every CullTime seconds
// (except the InternalLogs), remembers dropped objects still held by other processes
// (zombies) so no second object of a name writes at the same time, and creates the
// log compressor 100 ms after its own creation.
#pragma once

#include "logs/logserver/KRXELogManager.h"

#include "Common/Helpers/DeferredAction.h"

#include "platform/com/Atl.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// {C836A938-143C-4066-9283-B7290BCC42E4}
STRATA_DEFINE_GUID(CLSID_JournalPressKeeper, 0xC836A938, 0x143C, 0x4066, 0x92, 0x83, 0xB7, 0x29, 0x0B, 0xCC,
                   0x42, 0xE4);

// The first activation creates the one object (a failure is kept and returned to
// every later activation); each activation gets its own reference.
template <class T> using CComClassFactorySingletonFix = CComClassFactorySingleton<T>;

class CLogManager : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CLogManager, &CLSID_KRXELogManager>,
                    public IDispatchImpl<IKRXELogManager>,
                    public ISupportErrorInfoImpl<&IID_IKRXELogManager> {
public:
    CLogManager();
    ~CLogManager();
    static const ::platform::com::ClassRegistration* GetRegistration();
    DECLARE_NOT_AGGREGATABLE(CLogManager)
    typedef CComClassFactorySingletonFix<CLogManager> _ClassFactoryCreatorClass;

    BEGIN_COM_MAP(CLogManager)
    COM_INTERFACE_ENTRY(IKRXELogManager)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();

    HRESULT STDMETHODCALLTYPE CreateLog(BSTR name, IKRXELog** log) override;
    HRESULT STDMETHODCALLTYPE OnShutdown() override;
    HRESULT STDMETHODCALLTYPE OnLogActivate(BSTR name) override;
    HRESULT STDMETHODCALLTYPE OnLogDestroy(BSTR name) override;
    HRESULT STDMETHODCALLTYPE OnLogBeginZombie(BSTR name) override;
    HRESULT STDMETHODCALLTYPE StartTest() override;
    HRESULT STDMETHODCALLTYPE FinishTest(DOUBLE* in_speed, DOUBLE* out_speed) override;

    HRESULT Cull();
    HRESULT CreateCompressor();

    // How long CreateLog waits for a dropped object of the same name to end.
    static DWORD ZombieWait();

    // For tests and diagnostics.
    size_t CachedCount();
    size_t ZombieCount();
    bool HasCompressor();

    // Lifespan of a cache entry in 100 ns units: CullTime seconds without a lookup
    // or a write, so a log in use is not dropped under its clients.
    ULONGLONG Lifespan() const { return m_lifespan; }

    // Owns one reference to a log object; its end drops the object: BeginDestroy,
    // disconnection from other processes, release.
    class LogHolder {
    public:
        LogHolder(IKRXELog* log, const std::wstring& name) : m_log(log), m_name(name) {}
        ~LogHolder();
        LogHolder(const LogHolder&) = delete;
        LogHolder& operator=(const LogHolder&) = delete;
        IKRXELog* Log() const { return m_log; }

    private:
        IKRXELog* m_log;
        std::wstring m_name;
    };

    // The end of one zombie: a manual-reset event, signalled when the record leaves the table.
    class HandleHolder {
    public:
        HandleHolder();
        ~HandleHolder();
        HandleHolder(const HandleHolder&) = delete;
        HandleHolder& operator=(const HandleHolder&) = delete;
        HANDLE Event() const { return m_event; }

    private:
        HANDLE m_event;
    };

private:
    struct Entry {
        std::shared_ptr<LogHolder> holder;
        ULONGLONG expiry;
    };
    // Looks a name up and renews its expiry; caller holds the cache lock.
    Entry* Lookup(const std::wstring& name);
    void RemoveExpired();
    void RemoveAll(std::map<std::wstring, Entry>& cache);
    static std::vector<std::wstring> InternalLogs();
    static std::wstring NameOf(BSTR name);

    std::recursive_mutex m_cacheLock;
    std::map<std::wstring, Entry> m_logCache;
    std::mutex m_zombieLock;
    std::map<std::wstring, std::shared_ptr<HandleHolder>> m_zombies;
    IUnknown* m_compressor = nullptr;
    std::mutex m_compressorLock;
    bool m_shutDown = false;
    ULONGLONG m_lifespan = 0;
    CDeferredAction<WPSleep> m_cullTimer;
    CDeferredActionOnce m_compressorTimer;
};
