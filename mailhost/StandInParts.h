// Parts of the main service that belong to neighbouring subsystems (the management-
// agent connector, the update watcher, the scan pipeline's component holder, the
// stream scanner). Until they land these stand-ins keep the start and stop sequences
// and the class objects whole: each does the least its caller relies on.
#pragma once

#include "mailhost/KRXExchService.h"

#include "platform/com/Atl.h"

#include <atomic>
#include <string>

class CHMConnector {
public:
    virtual ~CHMConnector() = default;
    void Init() { m_started = true; }
    void ShutDown() { m_started = false; }
    bool Started() const { return m_started; }

protected:
    CHMConnector() = default;

private:
    std::atomic<bool> m_started{false};
};

class CUpdaterWatcherImpl {
public:
    virtual ~CUpdaterWatcherImpl() = default;
    // Needs the settings component: throws HRXEx when it cannot be reached.
    void Start(const std::wstring& appRoot, const std::wstring& suiteRoot);
    void Stop() { m_started = false; }
    bool Started() const { return m_started; }

protected:
    CUpdaterWatcherImpl() = default;

private:
    std::atomic<bool> m_started{false};
};

namespace ScanUtils {
class CComponentsHost {
public:
    virtual ~CComponentsHost() = default;
    void Init() { m_ready = true; }
    void Release() { m_ready = false; }
    bool Ready() const { return m_ready; }

protected:
    CComponentsHost() = default;

private:
    std::atomic<bool> m_ready{false};
};
} // namespace ScanUtils

class CStreamScanner : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CStreamScanner, &CLSID_StreamScanner>,
                       public IStreamScanner,
                       public ISupportErrorInfoImpl<&IID_IStreamScanner> {
public:
    static const ::platform::com::ClassRegistration* GetRegistration();
    BEGIN_COM_MAP(CStreamScanner)
    COM_INTERFACE_ENTRY(IStreamScanner)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE BeginVirusScan(IKRXVirusScanAgent*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginSpamCheck(IKRXSpamScanAgent*) override { return E_NOTIMPL; }
};

class CUpdaterWatcherObj : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CUpdaterWatcherObj, &CLSID_UpdaterWatcher>,
                           public IDispatchImpl<IUpdaterWatcher> {
public:
    static const ::platform::com::ClassRegistration* GetRegistration();
    BEGIN_COM_MAP(CUpdaterWatcherObj)
    COM_INTERFACE_ENTRY(IUpdaterWatcher)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE GetProductInfo(SAFEARRAY** psaProductInfo) override;
};
