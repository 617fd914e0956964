/*
 * Collects one message from its pieces and works out which edits turn the received form into a
 * processed one. AddHeader and AppendBody fill the message in arrival order, Raw joins it into one
 * text, and Split takes such a text apart again. HeaderEdits and CompareRecipients then compare
 * the lists from before and after. Both header lists must hold raw values, because values are
 * compared byte for byte; MilterValue is applied only to what goes into an edit. Reset has to come
 * before the next message, since the other calls only append.
 */
#include "exchange/milter/MilterMessage.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace milter {

namespace {

std::string Lower(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for the negative values that
    // bytes above 0x7F have where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

} // namespace

// A CR is added only before an LF that has none, so a value already folded with CR LF is not
// doubled: "a\n\tb" and "a\r\n\tb" both become " a\r\n\tb".
std::string RestoreValue(const std::string& value) {
    std::string out = " ";
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r'))
            out += '\r';
        out += value[i];
    }
    return out;
}

// Takes off one leading blank at most, so further blanks stay part of the value. A CR without an
// LF after it is kept.
std::string MilterValue(const std::string& raw) {
    size_t start = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t') ? 1 : 0;
    std::string out;
    out.reserve(raw.size());
    for (size_t i = start; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        out += raw[i];
    }
    return out;
}

// Text outside the brackets is dropped: in "<a@b> X" lt is 0 and gt is 4, so the three characters
// "a@b" are taken. "<>" gives an empty string, and without a closing bracket everything after "<"
// counts as the address.
std::string BareAddress(const std::string& text) {
    size_t lt = text.find('<');
    if (lt != std::string::npos) {
        size_t gt = text.find('>', lt);
        return text.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    }
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

std::string ReplyText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= 400)
            break;
        if (c < 0x20 || c == 0x7F)
            c = ' ';
        if (c == '%')
            out += '%';
        out += char(c);
    }
    // A line break at the end of the text has become blanks above; they are cut off here.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::vector<HeaderEdit> HeaderEdits(const std::vector<Header>& before, const std::vector<Header>& after) {
    // Fields pair up by name and occurrence: the n-th Subject before with the n-th after.
    std::map<std::string, std::vector<size_t>> was, now;
    for (size_t i = 0; i < before.size(); ++i)
        was[Lower(before[i].name)].push_back(i);
    for (size_t i = 0; i < after.size(); ++i)
        now[Lower(after[i].name)].push_back(i);

    std::vector<HeaderEdit> changes, deletes, inserts, adds;
    std::vector<bool> matched(after.size(), false);
    for (const auto& [name, positions] : was) {
        // For a name that is gone, now[name] creates an empty list, so all its old fields end up
        // as deletes.
        const std::vector<size_t>& later = now[name];
        for (size_t n = 0; n < positions.size(); ++n) {
            const Header& old = before[positions[n]];
            if (n < later.size()) {
                matched[later[n]] = true;
                if (after[later[n]].value != old.value)
                    changes.push_back(
                        {HeaderEdit::Kind::Change, old.name, int(n + 1), MilterValue(after[later[n]].value)});
            } else {
                deletes.push_back({HeaderEdit::Kind::Change, old.name, int(n + 1), std::nullopt});
            }
        }
    }
    // New fields in front of every kept one are inserted at the top in their order
    // (scan headers are prepended); any other new field goes to the end.
    size_t firstKept = after.size();
    // If no field was kept, firstKept stays at after.size() and every new field becomes an insert.
    for (size_t i = 0; i < after.size(); ++i)
        if (matched[i]) {
            firstKept = i;
            break;
        }
    for (size_t i = 0; i < after.size(); ++i) {
        if (matched[i])
            continue;
        // Everything in front of firstKept is new, so i is also the final position: two new fields
        // on top get 0 and 1, and each insert finds the earlier ones already in place.
        if (i < firstKept)
            inserts.push_back({HeaderEdit::Kind::Insert, after[i].name, int(i), MilterValue(after[i].value)});
        else
            adds.push_back({HeaderEdit::Kind::Add, after[i].name, 0, MilterValue(after[i].value)});
    }
    // Deleting the last occurrences first keeps the earlier indexes valid.
    std::reverse(deletes.begin(), deletes.end());
    // Changes go first because their indexes count the fields as received, before a delete
    // renumbers them. Three Subject fields cut down to one give deletes 3 and 2, in that order;
    // with 2 first, the old third field would have become the second.
    std::vector<HeaderEdit> edits = changes;
    edits.insert(edits.end(), deletes.begin(), deletes.end());
    edits.insert(edits.end(), inserts.begin(), inserts.end());
    edits.insert(edits.end(), adds.begin(), adds.end());
    return edits;
}

RecipientEdits CompareRecipients(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after) {
    auto key = [](const std::string& text) { return Lower(BareAddress(text)); };
    RecipientEdits edits;
    for (const std::string& old : before) {
        bool kept =
            std::any_of(after.begin(), after.end(), [&](const std::string& a) { return key(a) == key(old); });
        if (!kept)
            edits.removed.push_back(old);
    }
    // Keys of the addresses already added, so a new recipient listed twice is added once.
    std::vector<std::string> seen;
    for (const std::string& now : after) {
        bool had = std::any_of(before.begin(), before.end(),
                               [&](const std::string& b) { return key(b) == key(now); });
        if (had || std::find(seen.begin(), seen.end(), key(now)) != seen.end())
            continue;
        seen.push_back(key(now));
        edits.added.push_back("<" + BareAddress(now) + ">");
    }
    return edits;
}

// Empties everything but client, which keeps its value from one message to the next.
void MilterMessage::Reset() {
    sender.clear();
    authenticated = false;
    recipients.clear();
    queueId.clear();
    headers.clear();
    body.clear();
}

// Storing the restored form makes this list comparable with one that Split produced; otherwise
// HeaderEdits would see a change in every field.
void MilterMessage::AddHeader(const std::string& name, const std::string& milterValue) {
    headers.push_back({name, RestoreValue(milterValue)});
}

void MilterMessage::AppendBody(const unsigned char* bytes, size_t size) {
    body.append(reinterpret_cast<const char*>(bytes), size);
}

std::string MilterMessage::Raw() const {
    // The sum matches what is appended below: two bytes for the empty line, and three for each
    // header's colon and CR LF.
    size_t size = body.size() + 2;
    for (const Header& h : headers)
        size += h.name.size() + h.value.size() + 3;
    std::string raw;
    raw.reserve(size);
    for (const Header& h : headers) {
        raw += h.name;
        raw += ':';
        raw += h.value;
        raw += "\r\n";
    }
    raw += "\r\n";
    raw += body;
    return raw;
}

// An absent header and one with an empty value look the same to the caller.
std::string MilterMessage::HeaderValue(const std::string& name) const {
    std::string wanted = Lower(name);
    for (const Header& h : headers)
        if (Lower(h.name) == wanted)
            return h.value;
    return std::string();
}

// The outputs are cleared first, so an empty text gives no headers and no body; a text that ends
// within its headers leaves the body empty too.
void Split(const std::string& raw, std::vector<Header>& headers, std::string& body) {
    headers.clear();
    body.clear();
    size_t at = 0;
    while (at < raw.size()) {
        // next is where the following line begins, end is where this line's text stops. For "A:
        // 1\r\n" eol is 5, next 6 and end 4; with the colon at 1, the value is " 1".
        size_t eol = raw.find('\n', at);
        size_t next = eol == std::string::npos ? raw.size() : eol + 1;
        size_t end =
            eol == std::string::npos ? raw.size() : (eol > at && raw[eol - 1] == '\r' ? eol - 1 : eol);
        if (end == at) { // the empty line
            body = raw.substr(next);
            return;
        }
        // A folded line joins the value before it, with CR LF even if the source had a bare LF. A
        // first line that starts with a blank has no field to join and goes on to the colon test.
        if ((raw[at] == ' ' || raw[at] == '\t') && !headers.empty()) {
            headers.back().value += "\r\n" + raw.substr(at, end - at);
            at = next;
            continue;
        }
        size_t colon = raw.find(':', at);
        // The search runs past this line, so a colon at or beyond end belongs to later text and
        // does not make this line a header.
        if (colon == std::string::npos || colon >= end) {
            body = raw.substr(at); // not a header: the body starts here
            return;
        }
        headers.push_back({raw.substr(at, colon - at), raw.substr(colon + 1, end - colon - 1)});
        at = next;
    }
}

} // namespace milter
