/*
 * Takes the text of a message apart by plain string search: headers from body, parameters and
 * addresses from header values, and a multipart body into its pieces. Pieces cuts the body at the
 * boundary, runs each cut through ParsePart and asks Parameter for the file name. Header names are
 * stored in lower case, so lookups must use that form. No state is shared, and malformed input
 * raises no error: what cannot be found comes back empty or is left out.
 */
#include "standins/scanagent/MessageFile.h"

#include "platform/crypt/Crypt.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace messagefile {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

Part ParsePart(const std::string& text) {
    Part part;
    size_t end = text.find("\r\n\r\n");
    size_t skip = 4;
    // Files with bare line feeds have no CRLF pair, so the shorter separator is tried next, and
    // skip follows its length. With no blank line at all the whole text counts as headers and the
    // body is empty.
    if (end == std::string::npos) {
        end = text.find("\n\n");
        skip = 2;
    }
    std::string head = end == std::string::npos ? text : text.substr(0, end);
    part.body = end == std::string::npos ? std::string() : text.substr(end + skip);
    std::istringstream lines(head);
    std::string line, name;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // An indented line continues the header read last, which is why name lives outside the
        // loop: "Subject: a" followed by " b" is stored as "a b".
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !name.empty()) {
            part.headers[name] += " " + Trim(line);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        name = Lower(Trim(line.substr(0, colon)));
        // When a header occurs twice, the later value replaces the earlier one.
        part.headers[name] = Trim(line.substr(colon + 1));
    }
    return part;
}

std::string Parameter(const std::string& value, const std::string& name) {
    // The search runs on a lower-case copy and the result is cut from the original, so
    // FileName="A.txt" is found as filename and keeps its capital. The name passed in must be
    // lower case.
    std::string lower = Lower(value);
    size_t at = lower.find(name + "=");
    if (at == std::string::npos)
        return std::string();
    std::string rest = value.substr(at + name.size() + 1);
    if (!rest.empty() && rest[0] == '"') {
        size_t close = rest.find('"', 1);
        // A missing closing quote yields everything up to the end of the value.
        return rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    size_t stop = rest.find_first_of("; \t\r\n");
    return rest.substr(0, stop);
}

std::vector<Address> Addresses(const std::string& value) {
    std::vector<Address> out;
    std::string item;
    bool quoted = false;
    auto flush = [&] {
        std::string t = Trim(item);
        item.clear();
        if (t.empty())
            return;
        Address a;
        size_t lt = t.find('<'), gt = t.find('>');
        if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
            a.email = Trim(t.substr(lt + 1, gt - lt - 1));
            a.name = Trim(t.substr(0, lt));
            if (a.name.size() >= 2 && a.name.front() == '"' && a.name.back() == '"')
                a.name = a.name.substr(1, a.name.size() - 2);
        } else {
            a.email = t;
        }
        if (a.name.empty())
            a.name = a.email;
        out.push_back(a);
    };
    for (char c : value) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            flush();
        else
            item += c;
    }
    // The last address has no comma after it, so it is still waiting in item.
    flush();
    return out;
}

std::vector<Piece> Pieces(const std::string& body, const std::string& boundary) {
    std::vector<Piece> pieces;
    std::string marker = "--" + boundary;
    size_t at = body.find(marker);
    while (at != std::string::npos) {
        size_t start = body.find('\n', at);
        // The boundary followed by two more dashes closes the body, and whatever comes after it is
        // ignored.
        if (start == std::string::npos || body.compare(at, marker.size() + 2, marker + "--") == 0)
            break;
        size_t next = body.find(marker, start);
        std::string text =
            body.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
        // The line break before a delimiter belongs to the delimiter, not to the part.
        if (next != std::string::npos && text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
            text.resize(text.size() - 2);
        else if (next != std::string::npos && !text.empty() && text.back() == '\n')
            text.pop_back();
        Part part = ParsePart(text);
        Piece piece;
        // Indexing adds an empty value for a header the part lacks, so Parameter then simply
        // returns an empty name.
        piece.name = Parameter(part.headers["content-disposition"], "filename");
        if (piece.name.empty())
            piece.name = Parameter(part.headers["content-type"], "name");
        piece.content = part.body;
        if (Lower(part.headers["content-transfer-encoding"]) == "base64") {
            std::vector<BYTE> bytes;
            // If decoding fails, the piece keeps its encoded text.
            if (platform::Base64Decode(piece.content, &bytes))
                piece.content.assign(bytes.begin(), bytes.end());
        }
        pieces.push_back(std::move(piece));
        at = next;
    }
    return pieces;
}

} // namespace messagefile
