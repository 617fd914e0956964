// CRelayAlertObj: the mail notifier through SMTP. Every send reads the global SMTP
// account (NotificationProtocol\SMTP of the suite root: MailBox, Password, Server,
// Port), builds a new message of the platform's mail-format class and sends it, first
// without logon, then with NTLM, then with a basic logon, each attempt only when the
// one before failed. The object keeps nothing between calls; its lock serialises the
// calls of one object. The password is never logged.
#pragma once

#include "alerts/RelayAlert/RelayAlert.h"
#include "alerts/TextArgs.h"
#include "platform/com/Atl.h"
#include "sharedtypes/SharedTypes.h"

#include <string>
#include <vector>

class CRelayAlertObj : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CRelayAlertObj, &CLSID_RelayAlert>,
                       public IDispatchImpl<IMailNotifier> {
public:
    DECLARE_REGISTRY_CLASS(L"RelayAlert Class", L"RelayAlert.RelayAlert.1", L"RelayAlert.RelayAlert", L"Free",
                           &LIBID_RelayAlertLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CRelayAlertObj)
    COM_INTERFACE_ENTRY(IMailNotifier)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE SendSimpleMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody) override;
    HRESULT STDMETHODCALLTYPE SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                      SAFEARRAY* psaAttachFiles) override;

    // The whole send; attachments null or empty adds none.
    HRESULT InternalSendSimpleMessage(const std::wstring& to, const std::wstring& subject,
                                      const std::wstring& body, const std::vector<std::wstring>* attachments);
};

// True for a path longer than four characters ending in exactly ".mht".
bool IsMhtPath(const std::wstring& path);
