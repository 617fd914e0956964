// Reads a message file (.eml) the way the scan agents of the tests and the harness
// hand it on: the headers of a part, the parameters of a header value, address lists,
// and the parts of a multipart body with their file names and decoded contents.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace messagefile {

struct Part {
    std::map<std::string, std::string> headers; // lower-case names, folded lines joined
    std::string body;
};

std::string Lower(std::string s);
std::string Trim(const std::string& s);
Part ParsePart(const std::string& text);
// The parameter of a header value, such as boundary= or filename=.
std::string Parameter(const std::string& value, const std::string& name);

struct Address {
    std::string name, email; // the name is the address when the list gives none
};
std::vector<Address> Addresses(const std::string& value);

struct Piece {
    std::string name;    // the file name; empty for a text part
    std::string content; // base64 decoded
};
// The parts of a multipart body between the delimiters of the boundary.
std::vector<Piece> Pieces(const std::string& body, const std::string& boundary);

} // namespace messagefile
