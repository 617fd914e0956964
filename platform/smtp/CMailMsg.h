// The SMTP transport's mail message: one RFC 5322 message and its envelope, offered
// to the transport's event sinks through IMailMsgProperties (properties and content),
// IMailMsgPropertyManagement (property-id ranges) and IMailMsgRecipients (the
// delivery list). A transport (the transport host, a milter bridge) builds one with
// CreateMailMsg from the message bytes and the envelope, raises its events, and reads
// the outcome back through MailMsgOf.
//
// What a sink may rely on:
// - Properties exist in separate forms: an ANSI string, a Unicode string, a DWORD
//   (PutBool/GetBool share it) and raw bytes. A property absent in the asked form
//   fails with STG_E_UNKNOWN. A string or byte value that does not fit the caller's
//   buffer (its terminating zero included) fails with
//   HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER); GetProperty then reports the size
//   it needs.
// - At creation the header fields Message-ID, Subject, From, To, Cc and Bcc (the
//   first of each name, any letter case) are held in ANSI form under
//   IMMPID_MP_RFC822_*: the raw bytes after the colon, the leading blank and folding
//   line breaks included. The envelope sender is IMMPID_MP_SENDER_ADDRESS_SMTP, a
//   local submission sets IMMPID_MP_LOCAL_SUBMISSION, and each envelope recipient is
//   one recipient with IMMPID_RP_ADDRESS_SMTP. They are not re-read from the content
//   when it changes.
// - ReadContent returns every byte asked for that exists, in one call (fewer only at
//   the end); an offset past the end fails with HRESULT_FROM_WIN32(ERROR_HANDLE_EOF).
//   WriteContent overwrites and grows (a gap reads as zeros); SetContentSize cuts or
//   extends. Commit makes the current content the one the transport delivers; writes
//   after the last Commit are not delivered.
// - AllocPropIDRange gives each GUID one range for the life of the message, asked
//   again with the same GUID it answers the same first id (a larger count than the
//   first fails with E_INVALIDARG); ranges start at IMMPID_CP_START.
// - Recipients: Item's name type is the property id of the name (IMMPID_RP_ADDRESS_SMTP
//   gives the SMTP address). AllocNewList gives an empty list; AddPrimary refuses (E_INVALIDARG) an address
//   that is empty, has no "@" between a local part and a domain, or holds blanks,
//   control characters or any of <>(),;:\"[]; WriteList replaces the delivery list
//   with the list's recipients, in their order.
// - The notify arguments are accepted and never called: every call completes before
//   it returns. Copying the content to files, forking and mapping are not offered
//   (E_NOTIMPL).
// - The object serialises its own calls; sinks may call it from any thread.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/com/Atl.h"
#include "platform/smtp/MailMsg.h"
#include "platform/smtp/MailMsgProps.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::smtp {

struct MailEnvelope {
    std::string sender;                  // the MAIL FROM address; empty for the null sender
    std::vector<std::string> recipients; // the RCPT TO addresses, in order
    bool localSubmission = false;
};

// One property in each form it holds.
struct MailMsgProperty {
    std::optional<std::string> ansi;
    std::optional<std::wstring> wide;
    std::optional<DWORD> number;
    std::optional<std::string> bytes;
};
typedef std::map<DWORD, MailMsgProperty> MailMsgPropertyMap;

struct MailMsgRange {
    GUID guid;
    DWORD first;
    DWORD count;
};

// The transport's side of a message that CreateMailMsg made.
class MailMsgAccess {
public:
    // The content as of the last Commit (the creation's content before any).
    virtual std::string CommittedContent() const = 0;
    // The content with every write, committed or not.
    virtual std::string CurrentContent() const = 0;
    virtual unsigned CommitCount() const = 0;
    // The SMTP address of every recipient of the delivery list, in order.
    virtual std::vector<std::string> Recipients() const = 0;
    // True once WriteList replaced the envelope's list.
    virtual bool RecipientsRewritten() const = 0;
    virtual MailMsgPropertyMap Properties() const = 0;
    virtual std::vector<MailMsgRange> Ranges() const = 0;

protected:
    ~MailMsgAccess() = default;
};

// A message over the whole RFC 5322 text (header, blank line, body; CR LF or LF line
// ends are both read) and its envelope. The object owns one reference for the caller.
HRESULT CreateMailMsg(const MailEnvelope& envelope, std::string content, IMailMsgProperties** message);
// The same from header fields, as a milter receives them (name and the value after the
// colon, with or without its leading blank), and the body. The text is the fields as
// "name: value" lines with CR LF, a blank line and the body unchanged.
HRESULT CreateMailMsg(const MailEnvelope& envelope,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, IMailMsgProperties** message);
// The transport's side of a message made by CreateMailMsg; null for any other object.
MailMsgAccess* MailMsgOf(IUnknown* message);

// The raw value of the first header field of that name (any letter case) in the
// header block of an RFC 5322 text: the bytes after the colon up to the end of the
// field, folding line breaks kept, the field's own line end not.
std::optional<std::string> RawHeaderField(const std::string& content, const std::string& name);

} // namespace platform::smtp
