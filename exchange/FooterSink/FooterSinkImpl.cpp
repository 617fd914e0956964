/*
 * Appends the sender's disclaimer to a mail message, saves it in place and marks it as done.
 * SignMailMessage serializes the work through its own lock, the restart gate and the busy marker,
 * then hands a non-null message to Sign. Sign looks for the marker, opens the content, resolves
 * the profile and edits the bodies; Mark runs last, after a successful Save. Errors split into two
 * roads: an HRXEx travels on to the caller, which may run the work again, while other exceptions
 * end here with a retry status.
 */
#include "exchange/FooterSink/FooterSinkImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/IIS/CMailMsgStream.h"
#include "Common/IIS/helpers.h"
#include "Common/NamedSync.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"
#include "platform/kernel/Thread.h"
#include "platform/mail/Cdo.h"
#include "platform/smtp/MailMsgProps.h"

#include <set>
#include <string>

#define FOOTER_LOG(level, expr)                                                                              \
    do {                                                                                                     \
        CFileLogger& footerLogger_ = stdex::singleton<CFileLogger>::Instance();                              \
        if (footerLogger_.IsEnabled(level))                                                                  \
            footerLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                      \
    } while (0)

namespace {

const wchar_t kRestartGate[] = L"KRXWatchDogRestartEvent";
const wchar_t kBusyMarker[] = L"KRXOnSmtpOutCommand";

std::wstring Text(BSTR b) {
    // The length comes from the BSTR itself, so embedded null characters are kept; a null BSTR, as
    // for a missing body, becomes an empty string.
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

CComBSTR Bstr(const std::wstring& text) {
    CComBSTR b;
    b.m_str = SysAllocStringLen(text.data(), UINT(text.size()));
    // The bad_alloc is no HRXEx, so SignMailMessage answers it with the retry status instead of
    // passing it on for a second attempt.
    if (!b.m_str)
        throw std::bad_alloc();
    return b;
}

std::wstring PointerText(const void* p) {
    std::wstring text;
    FormatString(text, L"0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

} // namespace

CFooterSinkImpl::CFooterSinkImpl() : m_settings(CID_SETTINGS) {
    InitializeCriticalSection(&m_lock);
}

CFooterSinkImpl::~CFooterSinkImpl() {
    DeleteCriticalSection(&m_lock);
}

HRESULT CFooterSinkImpl::SignMailMessage(IMailMsgProperties* pMsg) {
    CFunctionTracer tracer("CFooterSinkImpl::SignMailMessage", __FILE__, __LINE__);
    CCriticalSectionLock lock(m_lock);
    FOOTER_LOG(3, "Synchronization...");
    try {
        // The wait has no time limit and comes before the busy marker is taken, so a call held at
        // the gate does not show itself as busy. Both objects live inside the try block: the
        // marker is given up before a handler below runs, while m_lock is held until the method
        // returns or throws.
        CNamedEventWait gate(kRestartGate, INFINITE);
        FOOTER_LOG(3, "WatchDog wait event passed");
        CNamedSemaphoreLock busy(kBusyMarker);
        FOOTER_LOG(3, "Itself lock passed");
        FOOTER_LOG(3, "In ThreadID:" << unsigned(GetCurrentThreadId()));
        FOOTER_LOG(3, "IMailMsgProperties* pMailMsg = " << PointerText(pMsg));
        if (pMsg)
            Sign(pMsg);
        FOOTER_LOG(3, "Out ThreadID:" << unsigned(GetCurrentThreadId()));
    } catch (const HRXEx& e) {
        FOOTER_LOG(3, "Error in "
                          << "CFooterSinkImpl::SignMailMessage"
                          << ": "
                          << "Runtime error! hrx = " << int(e.GetHr()));
        // Rethrown as the same object, so the caller can still read the HRESULT and decide on
        // another attempt.
        throw;
    } catch (...) {
        FOOTER_LOG(3, "Fatal error in SignMailMessageImpl!");
        try {
            if (pMsg)
                pMsg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_RETRY);
        } catch (...) {
            FOOTER_LOG(3, "IMailMsgProperties* pMailMsg = " << PointerText(pMsg));
        }
    }
    return S_OK;
}

void CFooterSinkImpl::Sign(IMailMsgProperties* pMsg) {
    DWORD marker = 0;
    // The presence of the property decides, not its value: a marker holding 0 stops the work as
    // well as one holding 47047.
    if (SUCCEEDED(pMsg->GetDWORD(Disclaimer_ID, &marker)))
        return;
    FOOTER_LOG(3, "Disclaimer_ID is not found");

    CComBSTR streamName(L"IStream");
    if (!streamName)
        throw std::bad_alloc();
    CComPtr<CDO::IMessage> message;
    HRXEx hrx = CoCreateInstance(CDO::CLSID_Message, nullptr, CLSCTX_INPROC_SERVER, CDO::IID_IMessage,
                                 reinterpret_cast<void**>(&message.p));
    FOOTER_LOG(3, "Getting IMessage is ok");
    CComPtr<CMailMsgStream> stream(new CMailMsgStream(pMsg));
    // An unbound stream ends the work without an error and without the marker, so a later pass
    // examines the message again.
    if (!stream->IsBound())
        return;
    FOOTER_LOG(3, "MsgStream is valid");
    CComPtr<CDO::IDataSource> source;
    hrx = message->get_DataSource(&source.p);
    FOOTER_LOG(3, "Getting MsgDataSrc is complete");
    hrx = source->OpenObject(static_cast<IStream*>(stream.p), streamName);
    FOOTER_LOG(3, "MsgStream is open");
    CComBSTR from;
    hrx = message->get_From(&from.m_str);
    FOOTER_LOG(3, "Getting Sender is complete");

    std::wstring rawSender = Text(from);
    std::wstring address = helpers::ExtractAddress(rawSender.c_str());
    FOOTER_LOG(3, "RawSender: " << rawSender << " Adressee: " << address);
    std::set<std::wstring> addresses;
    helpers::AddressListToSet(address, addresses);
    std::wstring profile =
        SettingsHelpers::ResolveProfileKey(SettingNames::AppRoot, addresses, m_settings.Get());
    FOOTER_LOG(3, "Profile: " << profile);
    // A disabled profile leaves before Save and Mark, so the message stays unmarked and a later
    // pass reads the setting again.
    if (SettingsHelpers::GetDWORDSetting(profile, SettingNames::DisclaimerEnabled, m_settings.Get()) == 0)
        return;
    FOOTER_LOG(3, "Disclaimer is enabled");
    std::wstring textDisclaimer =
        SettingsHelpers::GetStringSetting(profile, SettingNames::DisclaimerText, m_settings.Get());
    std::wstring htmlDisclaimer =
        SettingsHelpers::GetStringSetting(profile, SettingNames::DisclaimerHTML, m_settings.Get());
    FOOTER_LOG(3, "Getting strings is complete");

    // Both old bodies are fetched before either is written, so the text append builds on the text
    // as it arrived, even if setting HTMLBody changes what TextBody returns.
    CComBSTR textBody, htmlBody;
    hrx = message->get_TextBody(&textBody.m_str);
    hrx = message->get_HTMLBody(&htmlBody.m_str);
    FOOTER_LOG(3, "Getting TextBody and HTMLBody is complete");
    // S_FALSE: the body lies in a signed or encrypted part, which stays as it is.
    if (!htmlDisclaimer.empty()) {
        // hr is kept apart from hrx because S_FALSE is a success code and has to be told from
        // S_OK. With no old HTML body the result starts with the line break: "\r\n<b>Bye</b>\r\n".
        HRESULT hr = message->put_HTMLBody(Bstr(Text(htmlBody) + L"\r\n" + htmlDisclaimer + L"\r\n"));
        hrx = hr;
        if (hr == S_FALSE)
            FOOTER_LOG(3, "HTMLBody is in a signed or encrypted part: left untouched");
        FOOTER_LOG(3, "HTMLText append is successful");
    }
    if (!textDisclaimer.empty()) {
        HRESULT hr = message->put_TextBody(Bstr(Text(textBody) + L"\r\n" + textDisclaimer + L"\r\n"));
        hrx = hr;
        if (hr == S_FALSE)
            FOOTER_LOG(3, "TextBody is in a signed or encrypted part: left untouched");
        FOOTER_LOG(3, "PlainText append is successful");
    }
    // Save runs even if both disclaimers are empty, and the message is marked then too. An HRXEx
    // thrown above this line leaves the stored content as it was.
    hrx = source->Save();
    FOOTER_LOG(3, "Save MsgDataSrc is complete");
    Mark(pMsg);
}

void CFooterSinkImpl::Mark(IMailMsgProperties* pMsg) {
    for (int attempt = 1; attempt <= kMarkerAttempts; ++attempt) {
        // The result stays a plain HRESULT and is not assigned to an HRXEx, so a failing code
        // leads to the next attempt and not to a second run of Sign. With kMarkerAttempts at 3,
        // the loop tries three times without a pause and then falls through to the final log line.
        HRESULT hr = pMsg->PutDWORD(Disclaimer_ID, Disclaimer_ID);
        if (SUCCEEDED(hr)) {
            FOOTER_LOG(3, "Set Disclaimer_ID");
            return;
        }
        FOOTER_LOG(3, "Error in "
                          << "CFooterSinkImpl::Mark"
                          << ": " << int(hr) << " (attempt " << attempt << ")");
    }
    // The content holds the disclaimer already: a new run of the work would add it again.
    FOOTER_LOG(1, "Disclaimer_ID could not be set; the message keeps its disclaimer without the marker");
}
