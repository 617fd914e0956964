// The mail-format message object: one Internet message that a caller fills in
// (sender, recipients, subject, text body, file attachments), configures through a
// collection of named fields and sends to an SMTP server.
//
// Provides, in the namespace CDO:
//   CLSID_Message {CD000001-8B95-11D1-82DB-00C04FB1625D}, created in process with
//   CoCreateInstance (the class is registered by the installation data; see
//   install/80-relayalert.reg) or with CreateMessage;
//   IMessage {CD000020-...}: From, To, Subject, TextBody, HTMLBody, BodyPart,
//   AddAttachment, Configuration, Send, DataSource;
//   IDataSource {CD000029-...}: OpenObject, Save;
//   IBodyPart {CD000021-...}: Charset, ContentMediaType;
//   IConfiguration {CD000022-...}: Fields;
//   Fields and Field (the record-field collection): Item(name), Value, Update.
//
// What a caller may rely on, and where this differs from Windows:
// - The interfaces derive from IUnknown only: nothing here is reached by late
//   binding, so there is no IDispatch part.
// - From, To and Subject refuse a text holding CR or LF (E_INVALIDARG), so no
//   caller can add header lines through them. Non-ASCII header text is written as
//   RFC 2047 encoded words in UTF-8.
// - To (and Cc) may hold several addresses separated by "," or ";"; Send gives each
//   address its own RCPT. A text "Name <addr>" sends to addr.
// - The text body is text/plain in the root body part's charset (set it before the
//   text; the body is converted to it when the message is written); with attachments
//   the message becomes multipart/mixed, the text first, then the attachments in the
//   order they were added. AddAttachment reads the file at once (a plain or file://
//   path); a file that cannot be read fails the call and adds nothing.
// - Configuration fields are named by their short names (smtpserver, sendusing,
//   smtpserverport, smtpauthenticate, sendusername, sendpassword,
//   smtpconnectiontimeout); a name with a namespace prefix ending in "/" is taken by
//   the part after the last "/". Other names fail with ADO's item-not-found error.
//   A written Value takes effect for Send only after Fields.Update.
// - Send supports sendusing 2 (an SMTP port) only. smtpauthenticate 0 sends no AUTH
//   at all, 1 (basic) offers the user name and password with AUTH LOGIN or PLAIN,
//   2 (NTLM) with AUTH NTLM only. STARTTLS is used whenever the server offers it;
//   a basic logon to a server that is not on the loopback interface is refused
//   unless the connection is encrypted, since it would send the password in clear.
//   No part of the SMTP exchange is logged.
// - Failures of Send are the CDO_E_* codes below.
// - HTMLBody of a new message is a text/html part in UTF-8, beside the text body in a
//   multipart/alternative when both are set.
// - DataSource: OpenObject(stream, "IStream") loads an existing message, reading the
//   stream from its start until a read gives no bytes (at most 256 MiB). The object
//   then reports that message: From, To, CC and Subject are its header fields,
//   decoded; TextBody and HTMLBody its text/plain and text/html bodies (empty when it
//   has none); GetMessageText its bytes. Setting From, To, CC or Subject changes only
//   that field; nothing else of the message is rewritten. TextBody and HTMLBody set
//   on it rewrite those body parts only (MimeBodyEdit.h), both at once when the
//   message is saved or its text asked for; setting one answers S_FALSE, and keeps
//   nothing, when the body lies in a signed or encrypted part. Save writes the whole
//   message back through the same stream: from its start, then SetSize to the new
//   length (so nothing of a longer old text is left behind), then Commit. Save before
//   OpenObject fails with E_UNEXPECTED; OpenObject with another interface name fails
//   with E_INVALIDARG.
#pragma once

#include "platform/automation/OAIdl.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/Unknwn.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

namespace CDO {

// {CD000001-8B95-11D1-82DB-00C04FB1625D}
STRATA_DEFINE_GUID(CLSID_Message, 0xCD000001, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62, 0x5D);
// {CD000020-8B95-11D1-82DB-00C04FB1625D}
STRATA_DEFINE_GUID(IID_IMessage, 0xCD000020, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62, 0x5D);
// {CD000021-8B95-11D1-82DB-00C04FB1625D}
STRATA_DEFINE_GUID(IID_IBodyPart, 0xCD000021, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62, 0x5D);
// {CD000022-8B95-11D1-82DB-00C04FB1625D}
STRATA_DEFINE_GUID(IID_IConfiguration, 0xCD000022, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62,
                   0x5D);
// {CD000029-8B95-11D1-82DB-00C04FB1625D}
STRATA_DEFINE_GUID(IID_IDataSource, 0xCD000029, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62,
                   0x5D);
// {0000054D-0000-0010-8000-00AA006D2EA4}
STRATA_DEFINE_GUID(IID_Fields, 0x0000054D, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4);
// {0000054C-0000-0010-8000-00AA006D2EA4}
STRATA_DEFINE_GUID(IID_Field, 0x0000054C, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4);

// sendusing
enum CdoSendUsing { cdoSendUsingPickup = 1, cdoSendUsingPort = 2 };
// smtpauthenticate
enum CdoProtocolsAuthentication { cdoAnonymous = 0, cdoBasic = 1, cdoNTLM = 2 };

// Send failures.
inline constexpr HRESULT CDO_E_SENDER_REJECTED = HRESULT(0x8004020E);     // MAIL FROM refused
inline constexpr HRESULT CDO_E_RECIPIENTS_REJECTED = HRESULT(0x8004020F); // a RCPT TO refused
inline constexpr HRESULT CDO_E_SMTP_SEND_FAILED = HRESULT(0x80040211);    // any other SMTP failure
inline constexpr HRESULT CDO_E_FAILED_TO_CONNECT = HRESULT(0x80040213);   // no connection
inline constexpr HRESULT CDO_E_LOGON_FAILURE = HRESULT(0x80040215);       // AUTH refused or impossible
inline constexpr HRESULT CDO_E_INVALID_SEND_OPTION = HRESULT(0x80040220); // sendusing not 2
inline constexpr HRESULT CDO_E_FROM_MISSING = HRESULT(0x8004020D);        // no sender address
inline constexpr HRESULT CDO_E_NO_RECIPIENTS = HRESULT(0x8004020C);       // no recipient address
inline constexpr HRESULT CDO_E_SERVER_MISSING = HRESULT(0x80040222);      // no smtpserver
// The field collection's "item not found" (ADO adErrItemNotFound).
inline constexpr HRESULT ADO_E_ITEM_NOT_FOUND = HRESULT(0x800A0CC1);

struct Field : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT* pvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Value(VARIANT value) = 0;

protected:
    ~Field() = default;
};

struct Fields : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
    // Index: a field name (VT_BSTR) or a position (an integer, 0-based).
    virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** ppField) = 0;
    virtual HRESULT STDMETHODCALLTYPE Update() = 0;
    // Drops the values written since the last Update.
    virtual HRESULT STDMETHODCALLTYPE CancelUpdate() = 0;

protected:
    ~Fields() = default;
};

struct IConfiguration : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Fields(Fields** ppFields) = 0;

protected:
    ~IConfiguration() = default;
};

struct IBodyPart : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Charset(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Charset(BSTR charset) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentMediaType(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ContentMediaType(BSTR mediaType) = 0;
    // The part's file name ("" for the root part).
    virtual HRESULT STDMETHODCALLTYPE get_FileName(BSTR* pbstr) = 0;

protected:
    ~IBodyPart() = default;
};

struct IDataSource : public IUnknown {
    // source: an object offering the interface that interfaceName names ("IStream").
    virtual HRESULT STDMETHODCALLTYPE OpenObject(IUnknown* source, BSTR interfaceName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Save() = 0;

protected:
    ~IDataSource() = default;
};

struct IMessage : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_From(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_From(BSTR from) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_To(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_To(BSTR to) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CC(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_CC(BSTR cc) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Subject(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Subject(BSTR subject) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_TextBody(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_TextBody(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BodyPart(IBodyPart** ppPart) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Configuration(IConfiguration** ppConfig) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddAttachment(BSTR url, BSTR userName, BSTR password,
                                                    IBodyPart** ppPart) = 0;
    virtual HRESULT STDMETHODCALLTYPE Send() = 0;
    // The whole message as it would be sent (RFC 5322 text, CR LF line ends) in a
    // byte-length BSTR.
    virtual HRESULT STDMETHODCALLTYPE GetMessageText(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_HTMLBody(BSTR* pbstr) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_HTMLBody(BSTR html) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DataSource(IDataSource** ppSource) = 0;

protected:
    ~IMessage() = default;
};

// Creates a message object without the class registration.
HRESULT CreateMessage(IMessage** message);

} // namespace CDO

template <> struct InterfaceId<CDO::IMessage> { static constexpr const IID& value = CDO::IID_IMessage; };
template <> struct InterfaceId<CDO::IDataSource> {
    static constexpr const IID& value = CDO::IID_IDataSource;
};
template <> struct InterfaceId<CDO::IBodyPart> { static constexpr const IID& value = CDO::IID_IBodyPart; };
template <> struct InterfaceId<CDO::IConfiguration> {
    static constexpr const IID& value = CDO::IID_IConfiguration;
};
template <> struct InterfaceId<CDO::Fields> { static constexpr const IID& value = CDO::IID_Fields; };
template <> struct InterfaceId<CDO::Field> { static constexpr const IID& value = CDO::IID_Field; };
