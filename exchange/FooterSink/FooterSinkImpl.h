// CFooterSinkImpl: the work of the disclaimer sink on one transport message. A message
// that carries the marker property Disclaimer_ID is signed already and is passed at
// the cost of one property read. Any other message is opened with the mail-format
// object over its content; the profile of its From address decides whether, and
// with which texts, the text and HTML bodies get the disclaimer (old body, CR LF,
// disclaimer, CR LF); the message is saved back in place and then marked.
//
// - Every road that does not throw returns S_OK. A failing call is logged and thrown
//   on as HRXEx (before Save nothing of the message has changed, so the caller may run
//   the work again); any other exception sets the message's status to retry.
// - Once Save has written the disclaimer, the marker is written with retries of its
//   own and a failure of it is logged, never thrown: running the work again would
//   append the disclaimer a second time.
// - The work waits at the watchdog's restart gate and holds the busy marker
//   KRXOnSmtpOutCommand while it runs; one worker serves one call at a time.
#pragma once

#include "Common/Settings/CComponentHolder.h"
#include "platform/kernel/Sync.h"
#include "platform/smtp/MailMsg.h"
#include "settings/ConfStore/ConfStore.h"

// The marker property and the value a signed message carries in it.
#define Disclaimer_ID 47047

class CFooterSinkImpl {
public:
    CFooterSinkImpl();
    ~CFooterSinkImpl();
    CFooterSinkImpl(const CFooterSinkImpl&) = delete;
    CFooterSinkImpl& operator=(const CFooterSinkImpl&) = delete;

    HRESULT SignMailMessage(IMailMsgProperties* pMsg);

    // Attempts of the marker write after a successful Save.
    static constexpr int kMarkerAttempts = 3;

private:
    void Sign(IMailMsgProperties* pMsg);
    void Mark(IMailMsgProperties* pMsg);

    CComponentHolder<IConfStore> m_settings;
    CRITICAL_SECTION m_lock;
};
