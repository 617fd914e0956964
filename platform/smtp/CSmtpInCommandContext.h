// The context of one inbound SMTP command as the transport hands it to its protocol
// event sinks: the command line, and what the sinks answer (the response text, the
// SMTP status code, the protocol-error flag and the command status). A transport
// makes one per command with CreateSmtpInCommandContext, raises the event and reads
// the answer back through SmtpInCommandOf; FormatSmtpReply turns it into the one reply
// line it sends.
//
// What a sink may rely on:
// - SetResponse and AppendResponse take the text up to its first zero byte within the
//   given size (the size counts the zero, as the sinks pass it); QueryResponseSize is
//   the length of the text plus one.
// - QueryCommand and QueryCommandKeyword copy the command line (the keyword: its first
//   word) with a terminating zero; a buffer too small fails with
//   HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and sets the size it needs.
// - The native response is kept apart and never sent.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/smtp/MailMsg.h"
#include "platform/smtp/MailMsgProps.h"

#include <string>

namespace platform::smtp {

class SmtpInCommandAccess {
public:
    virtual std::string Response() const = 0;
    virtual bool ResponseSet() const = 0;
    virtual DWORD SmtpStatusCode() const = 0;
    virtual DWORD ProtocolErrorFlag() const = 0;
    virtual DWORD CommandStatus() const = 0;

protected:
    ~SmtpInCommandAccess() = default;
};

HRESULT CreateSmtpInCommandContext(const std::string& command, ISmtpInCommandContext** context);
// The transport's side of a context made by CreateSmtpInCommandContext; null otherwise.
SmtpInCommandAccess* SmtpInCommandOf(IUnknown* context);

// One SMTP reply line without its CR LF: the status code, a blank and the text. A text
// that starts with a three-digit code loses it (the status code wins; with status 0 the
// text's own code is used, and 451 when it has none). Line breaks and other control
// characters in the text become blanks, and the line is cut to 510 bytes, so no text a
// sink sets can add reply lines.
std::string FormatSmtpReply(DWORD status, const std::string& text);

} // namespace platform::smtp
