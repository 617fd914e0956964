// CIISSinkImpl: the spam check of one message and the actions on its verdict.
//
// OnMessageSubmission waits while the main service restarts, holds the marker
// KRXOnMessageSubmission, reads the content and the address and subject fields
// (decoded), resolves the recipients' profile, asks the engine proxy for a verdict,
// registers it with the main service's registrator, carries out the spam action the
// registrator sends back and, when the profile says so, writes the scan headers. It
// returns 0, or 2 once a delete or reject was carried out; failures the caller is to
// retry are thrown as HRXEx.
//
// Choices of this implementation:
// - The profile comes from the transport's recipients (IMMPID_RP_ADDRESS_SMTP of the
//   delivery list); only a message with none is resolved from its To field.
// - A message without a From field is checked like any other unless the transport
//   marks it as submitted on this host (IMMPID_MP_LOCAL_SUBMISSION).
// - The engine gets the whole content with its length (zero bytes included).
// - Fields are read whole whatever their length; a default is used as it is, never
//   decoded.
// - A run that follows a failed one within the same event (Attempt) does not register
//   the message again: it acts on the first registration's answer, and an action that
//   was carried out is not repeated.
// - The junk mark is written only into a property id that the message allocated.
// - The Message-ID in the delete response loses its line breaks and control
//   characters; scan-header values too.
// - The version texts of the scan headers come from the road's engine proxy; no second
//   lookup per message. They are asked once per kVersionTextsLife, and again at once
//   from a proxy other than the one that gave them (the main service came back): the
//   query costs the main service two engine calls, and the texts change only with a
//   signature update.
// - Settings are read through the process's settings component (SettingsHelpers
//   without an interface: one per process, its cache following the registry), not
//   through the main service's across processes on every read.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/CComponentHolder.h"

#include "mailhost/KRXExchService.h"
#include "platform/kernel/Sync.h"
#include "platform/smtp/MailMsg.h"
#include "scanbridge/ScanBridge/ScanBridge.h"

#include <chrono>
#include <string>

class CIISSinkImpl {
public:
    // What a run of the road learnt, kept across the runs of one event.
    struct Attempt {
        bool registered = false;
        RegistrationType rt = rtClean;
        LONG score = 0;
        std::wstring details;
        PropertyMap updated;
        bool acted = false;        // the spam action was carried out
        std::wstring redirectedTo; // the address a redirect gave the message
        HRESULT result = S_OK;
    };

    CIISSinkImpl();
    ~CIISSinkImpl();
    CIISSinkImpl(const CIISSinkImpl&) = delete;
    CIISSinkImpl& operator=(const CIISSinkImpl&) = delete;

    HRESULT OnMessageSubmission(IMailMsgProperties* pMailMsg, ISmtpInCommandContext* pContext,
                                Attempt* attempt = nullptr);

    void ChangeSubject(IMailMsgProperties* pMailMsg, const char* subject);
    void AbortSubmission(IMailMsgProperties* pMailMsg);
    void AcceptAndDeleteMessage(IMailMsgProperties* pMailMsg, ISmtpInCommandContext* pContext);
    void RejectMessage(ISmtpInCommandContext* pContext);
    void ErrorDropConnection(ISmtpInCommandContext* pContext);
    // The first id of the content filter's property range, 0 when the message gave none.
    void GetCFPropertyBase(IMailMsgProperties* pMailMsg, DWORD* base);
    // True when the delivery list was replaced.
    bool RedirectMessageTo(IMailMsgProperties* pMailMsg, const char* address);

    static constexpr std::chrono::seconds kVersionTextsLife{30};

private:
    struct VersionTexts {
        IKRXScanEngineProxy* from = nullptr; // compared only, never called
        std::chrono::steady_clock::time_point asked;
        std::wstring av, as;
    };
    // The texts for the scan headers; throws HRXEx when the query fails.
    const VersionTexts& Versions(IKRXScanEngineProxy* engine);
    HRESULT Road(IMailMsgProperties* pMailMsg, ISmtpInCommandContext* pContext, Attempt& attempt);

    CComponentHolder<IKRXScanEngineProxy> m_engine;
    CComponentHolder<IInfectionRegistrator> m_registrator;
    VersionTexts m_versions; // under m_cs, as the whole road
    CRITICAL_SECTION m_cs;
};

// The application root that profile keys and localized texts are read under.
extern const wchar_t* const kGatewayAppRoot;
