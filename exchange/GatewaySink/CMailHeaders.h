// The scan headers of a message: the X-headers that say it was scanned and with what
// spam verdict, written as one block in front of the transport message's content.
//
// The block is each entry of the collection, in the order of the names compared
// without regard to letter case (StrCmpIW), as "name: value" CR LF, with no blank
// line after it: the message's own header continues right after the block. A name
// added again, in any letter case, keeps its first value. The text is in the thread's
// ANSI code page; a line break or other control character in a value becomes a blank,
// so a value can never start a header line of its own.
#pragma once

#include "platform/smtp/MailMsg.h"

#include <map>
#include <string>

class CMailHeaders {
public:
    void Add(const std::wstring& name, const std::wstring& value);
    // The block as it is written.
    std::string Block() const;
    // Writes the block in front of the content and commits. Throws HRXEx.
    void PrependTo(IMailMsgProperties* message) const;

private:
    struct Less {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    std::map<std::wstring, std::wstring, Less> m_headers;
};

// X-AntiVirus, X-Kyrix-SpamState, -SpamRate, -SpamReason and -SpamVersion from the
// verdict and the engine's version texts, and X-Kyrix-RedirectTo when the message was
// redirected, in front of the content. Throws HRXEx.
void WriteScanHeaders(IMailMsgProperties* message, const std::wstring& avVersion,
                      const std::wstring& asVersion, bool spam, LONG score, const std::wstring& details,
                      const std::wstring& redirectedTo = std::wstring());
