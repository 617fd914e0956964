// Parts of the main service that belong to neighbouring subsystems (the scan
// pipeline's component holder, the stream scanner). Until they land these stand-ins
// keep the start and stop sequences and the class objects whole: each does the least
// its caller relies on.
#pragma once

#include "mailhost/KRXExchService.h"

#include "platform/com/Atl.h"

#include <atomic>
#include <string>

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
