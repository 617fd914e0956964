/*
 * Sends a mail through the platform's CDO message class, with the SMTP account read afresh from
 * the settings on each call. Both public methods take the object lock, convert their arguments and
 * hand over to InternalSendSimpleMessage, which fills the message, writes the transport fields and
 * tries up to three logon kinds. In there a failed HRESULT assigned to an HRXEx is thrown and ends
 * the send. The public methods turn what still escapes into an HRESULT, so no exception reaches
 * the COM caller.
 */
#include "alerts/RelayAlert/RelayAlertObj.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"
#include "platform/mail/Cdo.h"

#include <algorithm>
#include <new>

// The level is tested before expr is evaluated, so a disabled message costs no formatting. The
// do/while makes the macro a single statement.
#define RELAY_LOG(level, expr)                                                                               \
    do {                                                                                                     \
        CFileLogger& relayLogger_ = stdex::singleton<CFileLogger>::Instance();                               \
        if (relayLogger_.IsEnabled(level))                                                                   \
            relayLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                       \
    } while (0)

namespace {

using alerts::Text;

void LogError(const char* where, HRESULT hr) {
    // The code is logged as a signed decimal: E_INVALIDARG, 0x80070057, appears as -2147024809.
    RELAY_LOG(3, "Error in " << where << ": " << int(hr));
}

// Writes one configuration field's value (the write is pending until Update).
void PutField(CDO::Fields* fields, const wchar_t* name, const VARIANT& value) {
    // Assigning a failed HRESULT to hr throws, so field is not used after a failed get_Item.
    HRXEx hr;
    CComPtr<CDO::Field> field;
    hr = fields->get_Item(CComVariant(name), &field.p);
    hr = field->put_Value(value);
}

// Overwrites a secret before its memory is given back.
void Wipe(std::wstring& secret) {
    // clear() alone would leave the characters in the buffer, so they are overwritten first.
    std::fill(secret.begin(), secret.end(), L'\0');
    secret.clear();
}

const char kInternalSend[] = "CRelayAlertObj::InternalSendSimpleMessage";

} // namespace

// The length test keeps size() - 4 from wrapping around and rules out a bare ".mht". For "a.mht"
// the size is 5, so the four characters from index 1 are compared, case-sensitively.
bool IsMhtPath(const std::wstring& path) {
    return path.size() > 4 && path.compare(path.size() - 4, 4, L".mht") == 0;
}

HRESULT CRelayAlertObj::FinalConstruct() {
    // A log that cannot be set up must not keep the object from being created, so whatever Init
    // throws is swallowed.
    try {
        stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    } catch (...) {
    }
    RELAY_LOG(1, "*************************** Log started ***************************");
    return S_OK;
}

HRESULT CRelayAlertObj::SendSimpleMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody) {
    CFunctionTracer trace("CRelayAlertObj::SendSimpleMessage", __FILE__, __LINE__);
    HRESULT result;
    // Held for the whole send, network attempts included, so a second call on this object waits.
    // The catch-all below makes sure that Unlock is reached.
    Lock();
    try {
        result = InternalSendSimpleMessage(Text(bstrTo), Text(bstrSubject), Text(bstrBody), nullptr);
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    } catch (...) {
        result = E_UNEXPECTED;
    }
    Unlock();
    if (FAILED(result))
        LogError("CRelayAlertObj::SendSimpleMessage", result);
    return result;
}

HRESULT CRelayAlertObj::SendSimpleAttachMessage(BSTR bstrTo, BSTR bstrSubject, BSTR bstrBody,
                                                SAFEARRAY* psaAttachFiles) {
    CFunctionTracer trace("CRelayAlertObj::SendSimpleAttachMessage", __FILE__, __LINE__);
    HRESULT result;
    Lock();
    try {
        std::vector<std::wstring> files;
        // Inside the try because an array it cannot convert throws HRXEx, whose code becomes the
        // result. A null array leaves files empty, which sends a plain mail.
        SafeArrayToStringVector(psaAttachFiles, files);
        result = InternalSendSimpleMessage(Text(bstrTo), Text(bstrSubject), Text(bstrBody), &files);
    } catch (const HRXEx& e) {
        result = e.GetHr();
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    } catch (...) {
        result = E_UNEXPECTED;
    }
    Unlock();
    if (FAILED(result))
        LogError("CRelayAlertObj::SendSimpleAttachMessage", result);
    return result;
}

HRESULT CRelayAlertObj::InternalSendSimpleMessage(const std::wstring& to, const std::wstring& subject,
                                                  const std::wstring& body,
                                                  const std::vector<std::wstring>* attachments) {
    CFunctionTracer trace(kInternalSend, __FILE__, __LINE__);
    // Declared outside the try so that the handler can wipe it too.
    std::wstring password;
    try {
        const std::wstring root = SettingNames::SuiteRoot;
        CComPtr<IConfStore> settings;
        ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, settings);
        // The whole account is read before the message is created, so a missing setting ends the
        // send without any connection.
        std::wstring mailBox = SettingsHelpers::GetStringSetting(root, SettingNames::SMTPMailBox, settings);
        password = SettingsHelpers::GetProtectedText(root, SettingNames::SMTPPassword, settings);
        std::wstring server = SettingsHelpers::GetStringSetting(root, SettingNames::SMTPServer, settings);
        std::wstring port = SettingsHelpers::GetStringSetting(root, SettingNames::SMTPPort, settings);

        HRXEx hr;
        CComPtr<CDO::IMessage> message;
        hr = CoCreateInstance(CDO::CLSID_Message, nullptr, CLSCTX_INPROC_SERVER, CDO::IID_IMessage,
                              reinterpret_cast<void**>(&message.p));
        {
            CComPtr<CDO::IBodyPart> rootPart;
            hr = message->get_BodyPart(&rootPart.p);
            hr = rootPart->put_Charset(CComBSTR(L"utf-8"));
        }
        hr = message->put_From(CComBSTR(mailBox));
        hr = message->put_To(CComBSTR(to));
        hr = message->put_Subject(CComBSTR(subject));
        hr = message->put_TextBody(CComBSTR(body));
        if (attachments && !attachments->empty()) {
            for (const std::wstring& path : *attachments) {
                CComPtr<CDO::IBodyPart> part;
                hr = message->AddAttachment(CComBSTR(path), nullptr, nullptr, &part.p);
                if (IsMhtPath(path))
                    hr = part->put_ContentMediaType(CComBSTR(L"message/partial"));
            }
        }

        CComPtr<CDO::IConfiguration> configuration;
        hr = message->get_Configuration(&configuration.p);
        CComPtr<CDO::Fields> fields;
        hr = configuration->get_Fields(&fields.p);
        PutField(fields, L"smtpserver", CComVariant(server.c_str()));
        PutField(fields, L"sendusing", CComVariant(LONG(CDO::cdoSendUsingPort)));
        PutField(fields, L"smtpserverport", CComVariant(port.c_str()));
        PutField(fields, L"smtpauthenticate", CComVariant(LONG(CDO::cdoAnonymous)));
        PutField(fields, L"sendusername", CComVariant(mailBox.c_str()));
        {
            // The variant holds its own copy of the password, overwritten in place once the field
            // has been written.
            CComVariant secret(password.c_str());
            PutField(fields, L"sendpassword", secret);
            std::fill(secret.bstrVal, secret.bstrVal + SysStringLen(secret.bstrVal), L'\0');
        }
        // The fields carry the password from here on; the retries below rewrite only
        // smtpauthenticate.
        Wipe(password);
        hr = fields->Update();

        // Kept in a plain HRESULT, so a failure does not throw but leads to the next logon kind.
        // Any failure does so, not only a refused logon.
        HRESULT sent = message->Send();
        if (FAILED(sent)) {
            LogError(kInternalSend, sent);
            RELAY_LOG(3, "Change authentication protocol to NTLM");
            PutField(fields, L"smtpauthenticate", CComVariant(LONG(CDO::cdoNTLM)));
            hr = fields->Update();
            sent = message->Send();
            if (FAILED(sent)) {
                LogError(kInternalSend, sent);
                RELAY_LOG(3, "Change authentication protocol to Basic");
                PutField(fields, L"smtpauthenticate", CComVariant(LONG(CDO::cdoBasic)));
                hr = fields->Update();
                // Assigned to hr, so a third failure throws and becomes the result, while the
                // first two are only logged.
                hr = message->Send();
            }
        }
        return S_OK;
    } catch (const HRXEx& e) {
        Wipe(password);
        LogError(kInternalSend, e.GetHr());
        return e.GetHr();
    }
}
