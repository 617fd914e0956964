// CIISSink, the class KRXEIISSink: the anti-spam sink that the SMTP transport loads.
// Its inbound command event (with the command context) and its submission event
// (without) run the same spam check (CIISSinkImpl) under the object's lock. A check
// that fails with HRXEx runs once more; when that fails too, or on any other failure,
// the message is given back to the transport for a later try (message status 1) and
// the event returns S_OK. The second run acts on the first run's registration, if it
// got that far, instead of registering the message again.
#pragma once

#include "exchange/GatewaySink/CIISSinkImpl.h"
#include "exchange/GatewaySink/GatewaySink.h"

#include "platform/com/Atl.h"
#include "platform/kernel/Sync.h"
#include "platform/smtp/MailMsg.h"

class CIISSink : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CIISSink, &CLSID_KRXEIISSink>,
                 public IDispatchImpl<IKRXEIISSink>,
                 public IMailTransportSubmission,
                 public ISmtpInCommandSink,
                 public IEventIsCacheable {
public:
    DECLARE_REGISTRY_CLASS(L"KRXEIISSink Class", L"GatewaySink.KRXEIISSink.1", L"GatewaySink.KRXEIISSink",
                           L"Free", &LIBID_GatewaySinkLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CIISSink)
    COM_INTERFACE_ENTRY(IKRXEIISSink)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IMailTransportSubmission)
    COM_INTERFACE_ENTRY(ISmtpInCommandSink)
    COM_INTERFACE_ENTRY(IEventIsCacheable)
    END_COM_MAP()

    CIISSink();
    ~CIISSink();
    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE OnSmtpInCommand(IUnknown* pServer, IUnknown* pSession, IMailMsgProperties* pMsg,
                                              ISmtpInCommandContext* pContext) override;
    HRESULT STDMETHODCALLTYPE OnMessageSubmission(IMailMsgProperties* pIMailMsg, IMailMsgNotify* pINotify,
                                                  void* pvNotifyContext) override;
    HRESULT STDMETHODCALLTYPE IsCacheable() override;

private:
    HRESULT Run(const char* name, const char* fatalText, IMailMsgProperties* msg,
                ISmtpInCommandContext* context);

    CRITICAL_SECTION m_cs;
    CIISSinkImpl m_impl;
};
