// CAddDisclaimer: the disclaimer sink's COM class. The transport raises its outbound
// and inbound command events on it, and any caller may sign a message directly
// through IAddDisclaimer. Each of the three runs the worker under the object lock,
// once more after an HRXEx, and on a second failure sets the message's status to
// retry; all of them answer S_OK, and the transport may keep the object
// (IEventIsCacheable).
#pragma once

#include "exchange/FooterSink/FooterSink.h"
#include "exchange/FooterSink/FooterSinkImpl.h"
#include "platform/com/Atl.h"
#include "platform/smtp/MailMsg.h"

class CAddDisclaimer : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CAddDisclaimer, &CLSID_AddDisclaimer>,
                       public IDispatchImpl<IAddDisclaimer>,
                       public ISmtpOutCommandSink,
                       public ISmtpInCommandSink,
                       public IEventIsCacheable {
public:
    DECLARE_REGISTRY_CLASS(L"AddDisclaimer Class", L"FooterSink.AddDisclaimer.1", L"FooterSink.AddDisclaimer",
                           L"Free", &LIBID_FOOTERSINKLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CAddDisclaimer)
    COM_INTERFACE_ENTRY(IAddDisclaimer)
    COM_INTERFACE_ENTRY2(IDispatch, IAddDisclaimer)
    COM_INTERFACE_ENTRY(ISmtpOutCommandSink)
    COM_INTERFACE_ENTRY(ISmtpInCommandSink)
    COM_INTERFACE_ENTRY(IEventIsCacheable)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE SignMailMessage(IMailMsgProperties* pMailMsg) override;
    HRESULT STDMETHODCALLTYPE OnSmtpOutCommand(IUnknown* pServer, IUnknown* pSession,
                                               IMailMsgProperties* pMsg,
                                               ISmtpOutCommandContext* pContext) override;
    HRESULT STDMETHODCALLTYPE OnSmtpInCommand(IUnknown* pServer, IUnknown* pSession, IMailMsgProperties* pMsg,
                                              ISmtpInCommandContext* pContext) override;
    HRESULT STDMETHODCALLTYPE IsCacheable() override;

private:
    HRESULT Run(IMailMsgProperties* pMsg, const char* fatalText);

    CFooterSinkImpl m_impl;
};
