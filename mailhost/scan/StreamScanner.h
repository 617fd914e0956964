// CStreamScanner: the class StreamScanner through which scan agents outside the
// service submit messages. Each Begin call queues one job on the object's own pool
// and returns; the job calls the agent back and ends with ScanCompleted.
#pragma once

#include "mailhost/ThreadPoolEx.h"
#include "mailhost/scan/ScanUtils.h"

#include "platform/com/Registration.h"

class CStreamScanner : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CStreamScanner, &CLSID_StreamScanner>,
                       public ISupportErrorInfoImpl<&IID_IStreamScanner>,
                       public IStreamScanner {
public:
    static const ::platform::com::ClassRegistration* GetRegistration();
    DECLARE_AGGREGATABLE(CStreamScanner)
    BEGIN_COM_MAP(CStreamScanner)
    COM_INTERFACE_ENTRY(IStreamScanner)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE BeginVirusScan(IKRXVirusScanAgent* pClient) override;
    HRESULT STDMETHODCALLTYPE BeginSpamCheck(IKRXSpamScanAgent* pClient) override;

private:
    template <class Job, class Agent> HRESULT Begin(Agent* agent, const char* name, const wchar_t* wideName);
    CThreadPoolEx m_pool;
};
