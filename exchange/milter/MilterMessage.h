// One message as the mail filter receives it from Postfix, piece by piece: the
// envelope (client, sender, recipients), the header fields and the body; and the
// translation of a changed message back into the filter protocol's edits.
//
// Header values are kept the way the transport's sinks read them: the raw text after
// the colon with its leading blank and CR LF folding. Postfix hands a value without
// its leading blank and folds with a bare LF; RestoreValue puts both back and
// MilterValue takes them off again for the replies.
//
// What a caller may rely on:
// - Raw() is the RFC 5322 message: every header as "name:value" CR LF in arrival
//   order, an empty line, the body as received (Postfix sends it with CR LF).
// - Split(Raw()) gives back the same headers and body.
// - HeaderEdits turns the difference between two header lists into changes of the
//   n-th field of a name (1-based, a null value deletes), insertions at a position
//   and additions at the end, in the order the filter protocol applies them; a list
//   compared with itself gives none.
// - RecipientEdits compares two recipient lists by address, ignoring angle brackets
//   and letter case.
// - ReplyText makes a text safe for an SMTP reply line: no control characters, no
//   CR or LF, "%" doubled as the reply functions expect, at most 400 bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace milter {

struct Header {
    std::string name;
    std::string value; // raw, leading blank and CR LF folding included
    bool operator==(const Header& o) const { return name == o.name && value == o.value; }
};

struct HeaderEdit {
    enum class Kind { Change, Insert, Add };
    Kind kind = Kind::Add;
    std::string name;
    int index = 0;                    // Change: n-th field of the name (1-based); Insert: position (0 = top)
    std::optional<std::string> value; // filter-protocol form (MilterValue); absent: delete
    bool operator==(const HeaderEdit& o) const {
        return kind == o.kind && name == o.name && index == o.index && value == o.value;
    }
};

struct RecipientEdits {
    std::vector<std::string> removed; // as the envelope gave them
    std::vector<std::string> added;   // "<address>"
};

std::string RestoreValue(const std::string& milterValue);
std::string MilterValue(const std::string& rawValue);

std::vector<HeaderEdit> HeaderEdits(const std::vector<Header>& before, const std::vector<Header>& after);
RecipientEdits CompareRecipients(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after);

// The address inside angle brackets, or the text without blanks.
std::string BareAddress(const std::string& text);
std::string ReplyText(const std::string& text);

class MilterMessage {
public:
    void Reset();

    // Envelope.
    std::string client; // host name and address of the SMTP client
    std::string sender; // MAIL FROM argument as given ("<a@b>" or "<>")
    bool authenticated = false;
    std::vector<std::string> recipients; // RCPT TO arguments as given
    std::string queueId;

    std::vector<Header> headers;
    std::string body;

    void AddHeader(const std::string& name, const std::string& milterValue);
    void AppendBody(const unsigned char* bytes, size_t size);

    std::string Raw() const;
    // The first value of a header (any letter case), raw; empty when absent.
    std::string HeaderValue(const std::string& name) const;
};

// Splits an RFC 5322 message into its header fields and its body (the bytes after the
// empty line). Lines end in CR LF or LF; a header without a colon ends the header.
void Split(const std::string& raw, std::vector<Header>& headers, std::string& body);

} // namespace milter
