// CLog: the log server's object for one log name (class KRXELog). It hands every text
// to its log object (made by the log server's log factory at the first Write) and
// drops that log object when frozen or after a failure, so the file is opened anew.
// A single-token gate orders Write, Freeze and Unfreeze; IExternalConnection tells
// whether other processes still hold the object.
#pragma once

#include "logs/logserver/KRXELogManager.h"

#include "Common/LogBase.h"

#include "platform/com/Atl.h"
#include "platform/comremote/RemoteCom.h"

#include <atomic>
#include <memory>

class CLog : public CComObjectRootEx<CComMultiThreadModel>,
             public CComCoClass<CLog, &CLSID_KRXELog>,
             public IDispatchImpl<IKRXELog>,
             public ISupportErrorInfoImpl<&IID_IKRXELog>,
             public IExternalConnection {
public:
    CLog();
    ~CLog();
    static const ::platform::com::ClassRegistration* GetRegistration();
    DECLARE_NOT_AGGREGATABLE(CLog)

    BEGIN_COM_MAP(CLog)
    COM_INTERFACE_ENTRY(IKRXELog)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IExternalConnection)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Init(BSTR name) override;
    HRESULT STDMETHODCALLTYPE Write(BSTR buffer) override;
    HRESULT STDMETHODCALLTYPE Freeze() override;
    HRESULT STDMETHODCALLTYPE Unfreeze() override;
    HRESULT STDMETHODCALLTYPE BeginDestroy() override;

    DWORD STDMETHODCALLTYPE AddConnection(DWORD extconn, DWORD reserved) override;
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD extconn, DWORD reserved, BOOL lastReleaseCloses) override;

    // The wait of Write and Freeze: TimeForLogShutDown, read once per process.
    static DWORD GateWait();
    // System time (100 ns units) of the last accepted Write; 0 before.
    ULONGLONG LastWrite() const { return m_lastWrite.load(); }
    static ULONGLONG Now();

private:
    void EnsureLog();
    // Takes the gate: waits for another writer, and for a freeze only up to GateWait.
    bool AcquireGate();

    CComBSTR m_name;
    std::shared_ptr<LogBase> m_log;
    HANDLE m_gate;
    std::atomic<bool> m_frozen{false};
    IKRXELogManager* m_manager = nullptr;
    std::atomic<LONG> m_strongConnections{0};
    std::atomic<ULONGLONG> m_lastWrite{0};
};
