// The spam actions of CIISSinkImpl: subject change through the mail-format message
// object, abort, delete, reject, connection drop, the content filter's property range
// and redirect.
#include "exchange/GatewaySink/CIISSinkImpl.h"
#include "exchange/GatewaySink/GatewaySinkLog.h"

#include "Common/HRX.h"
#include "Common/IIS/CMailMsgStream.h"
#include "Common/IIS/helpers.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/mail/Cdo.h"
#include "platform/smtp/MailMsgProps.h"

#include <vector>

namespace {

// {7DCC70E8-F06A-42ED-89EE-DCD2FBAD95A4}
GUID kContentFilterRange = {0x7DCC70E8, 0xF06A, 0x42ED, {0x89, 0xEE, 0xDC, 0xD2, 0xFB, 0xAD, 0x95, 0xA4}};

// SMTP 550 refuses for good, so a sending server does not queue the message for another try; 421
// below announces that the connection closes.
constexpr DWORD kRejectStatus = 550;
constexpr DWORD kDropStatus = 421;
// Counted in bytes of UTF-8, without the terminating zero: Respond then hands over at most 1200.
constexpr size_t kDeleteResponseMax = 1199;

// The line end is added here, so the stored texts carry none.
std::string Localized(const wchar_t* name) {
    return platform::ToUtf8(SettingsHelpers::GetLocalizedString(kGatewayAppRoot, name)) + "\r\n";
}

// The length passed on includes the terminating zero, hence the + 1.
void Respond(ISmtpInCommandContext* context, std::string text) {
    HRXEx hr = context->SetResponse(text.data(), DWORD(text.size() + 1));
}

// The Message-ID as one line of text: every control character, line breaks included,
// becomes a blank, so the sender cannot add lines to the reply.
std::string MessageIdLine(IMailMsgProperties* message) {
    std::string id = platform::ToUtf8(helpers::SafeGetString(message, IMMPID_MP_RFC822_MSG_ID, L""));
    for (char& c : id)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    size_t b = id.find_first_not_of(' ');
    // Trims the blanks at both ends: for " <1@x> " b is 1 and the last non-blank is 5, which gives
    // 5 characters. An id of blanks alone becomes empty.
    return b == std::string::npos ? std::string() : id.substr(b, id.find_last_not_of(' ') - b + 1);
}

} // namespace

// Opens the transport message as a stream inside a CDO message, sets the subject there and saves,
// which writes the changed message back through the same stream. CDO does the header encoding, so
// the caller passes plain UTF-8.
void CIISSinkImpl::ChangeSubject(IMailMsgProperties* pMailMsg, const char* subject) {
    GATEWAY_TRACE("CIISSinkImpl::ChangeSubject");
    HRXEx hr;
    CComPtr<CDO::IMessage> message;
    hr = CoCreateInstance(CDO::CLSID_Message, nullptr, CLSCTX_INPROC_SERVER, CDO::IID_IMessage,
                          reinterpret_cast<void**>(&message.p));
    CComBSTR interfaceName(L"IStream");
    CMailMsgStream* stream = new CMailMsgStream(pMailMsg);
    // This reference is dropped by the guard below on each way out, the early return and a thrown
    // HRXEx included.
    stream->AddRef();
    struct Release {
        CMailMsgStream* p;
        ~Release() { p->Release(); }
    } release{stream};
    if (!stream->IsBound())
        return;
    CComPtr<CDO::IDataSource> source;
    hr = message->get_DataSource(&source.p);
    hr = source->OpenObject(static_cast<IStream*>(stream), interfaceName);
    CComBSTR text;
    // A null subject leaves text a null BSTR, which is put as an empty subject.
    if (subject)
        text = platform::FromUtf8(subject).c_str();
    hr = message->put_Subject(text);
    source->Save();
}

void CIISSinkImpl::AbortSubmission(IMailMsgProperties* pMailMsg) {
    GATEWAY_TRACE("CIISSinkImpl::AbortSubmission");
    HRXEx hr = pMailMsg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_ABORT_DELIVERY);
}

// Refuses the message towards the client: the reply names the Message-ID, and the command ends as
// failed without dropping the session. The message itself is only read here. If a step throws, the
// client gets the dropped connection instead.
void CIISSinkImpl::AcceptAndDeleteMessage(IMailMsgProperties* pMailMsg, ISmtpInCommandContext* pContext) {
    GATEWAY_TRACE("CIISSinkImpl::AcceptAndDeleteMessage");
    try {
        HRXEx hr;
        GATEWAY_LOG(3, "Get IMMPID_MP_RFC822_MSG_ID");
        std::string id = MessageIdLine(pMailMsg);
        std::string text = Localized(L"DeleteResponse");
        // Plain replacement, not printf formatting: percent signs in the Message-ID have no
        // effect, and a text without the placeholder is used as it stands.
        size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, id);
        // Cut after the id went in, so an overlong id shortens the reply instead of making it
        // fail.
        if (text.size() > kDeleteResponseMax)
            text.resize(kDeleteResponseMax);
        GATEWAY_LOG(3, "SetResponse: " << text);
        Respond(pContext, text);
        GATEWAY_LOG(3, "SetSmtpStatusCode");
        hr = pContext->SetSmtpStatusCode(kRejectStatus);
        GATEWAY_LOG(3, "SetCommandStatus");
        hr = pContext->SetCommandStatus(EXPE_COMPLETE_FAILURE);
    } catch (const HRXEx& e) {
        GATEWAY_LOG(3, "Error in "
                           << "CIISSinkImpl::AcceptAndDeleteMessage"
                           << ": " << int(e.GetHr()));
        // Runs outside the try block: an HRXEx thrown in here goes on to the caller.
        ErrorDropConnection(pContext);
    }
}

// Same 550 as a delete, but the session is dropped too. There is no fallback here; a failure
// reaches the caller as HRXEx.
void CIISSinkImpl::RejectMessage(ISmtpInCommandContext* pContext) {
    GATEWAY_TRACE("CIISSinkImpl::RejectMessage");
    HRXEx hr;
    Respond(pContext, Localized(L"MsgRejectedText"));
    hr = pContext->SetSmtpStatusCode(kRejectStatus);
    hr = pContext->SetCommandStatus(EXPE_DROP_SESSION);
}

// The status values go first and the text last, because the text needs a settings lookup that can
// fail: by then the drop and the 421 are already set.
void CIISSinkImpl::ErrorDropConnection(ISmtpInCommandContext* pContext) {
    GATEWAY_TRACE("CIISSinkImpl::ErrorDropConnection");
    HRXEx hr;
    hr = pContext->SetCommandStatus(EXPE_DROP_SESSION);
    hr = pContext->SetSmtpStatusCode(kDropStatus);
    hr = pContext->SetProtocolErrorFlag(1);
    Respond(pContext, Localized(L"ConnectionDroppedText"));
}

void CIISSinkImpl::GetCFPropertyBase(IMailMsgProperties* pMailMsg, DWORD* base) {
    GATEWAY_TRACE("CIISSinkImpl::GetCFPropertyBase");
    *base = 0;
    CComPtr<IMailMsgPropertyManagement> management;
    if (FAILED(pMailMsg->QueryInterface(IID_IMailMsgPropertyManagement,
                                        reinterpret_cast<void**>(&management.p)))) {
        GATEWAY_LOG(3, "CFBase: " << 0);
        return;
    }
    DWORD first = 0;
    // A failed call may have touched first, so it is set back to 0, the value that tells the
    // caller there is no range to write into.
    if (FAILED(management->AllocPropIDRange(&kContentFilterRange, 100, &first)))
        first = 0;
    *base = first;
    GATEWAY_LOG(3, "CFBase: " << unsigned(*base));
}

// Builds a new list holding just this address and puts it in place of the old one. Failures are
// logged and reported as false, not thrown.
bool CIISSinkImpl::RedirectMessageTo(IMailMsgProperties* pMailMsg, const char* address) {
    GATEWAY_TRACE("CIISSinkImpl::RedirectMessageTo");
    try {
        HRXEx hr;
        CComPtr<IMailMsgRecipients> recipients;
        hr = pMailMsg->QueryInterface(IID_IMailMsgRecipients, reinterpret_cast<void**>(&recipients.p));
        CComPtr<IMailMsgRecipientsAdd> list;
        hr = recipients->AllocNewList(&list.p);
        // Parallel arrays: names[i] is the value of the property ids[i], so both must keep the
        // same length and order.
        LPCSTR names[] = {address};
        DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
        DWORD index = 0;
        hr = list->AddPrimary(1, names, ids, &index, nullptr, 0);
        // The new list takes effect only here; a failure in an earlier step leaves the old
        // recipients in place.
        hr = recipients->WriteList(list);
        return true;
    } catch (const HRXEx& e) {
        GATEWAY_LOG(3, "Error in "
                           << "CIISSinkImpl::RedirectMessageTo"
                           << ": " << int(e.GetHr()));
        return false;
    }
}
