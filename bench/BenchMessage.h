// The test mail of the benchmarks that send or store messages: about `size` bytes of
// random words and a random binary attachment (base64), or EICAR as the attachment
// when infected. The same index gives the same message on every run.
#pragma once

#include "platform/crypt/Crypt.h"

#include <random>
#include <string>

namespace bench {

// What sets one benchmark's messages apart from another's: "<tag>-<index>@<idDomain>"
// as the Message-ID, "<tag> <index>" as the subject, and the recipient.
struct MessageNames {
    const char* tag;
    const char* idDomain;
    const char* to;
};

inline std::string Base64Lines(const std::string& bytes) {
    std::string text = platform::Base64Encode(bytes.data(), bytes.size()), out;
    for (size_t at = 0; at < text.size(); at += 76)
        out += text.substr(at, 76) + "\r\n";
    return out;
}

inline std::string MakeMessage(const MessageNames& names, unsigned index, size_t size, bool infected) {
    static const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    static const char* const words[] = {"report", "meeting", "invoice", "the",    "quarter", "figures",
                                        "please", "review",  "send",    "thanks", "regards", "team"};
    std::mt19937 random(index * 7919u + 17u);
    std::string text;
    while (text.size() < size / 3) {
        text += words[random() % (sizeof words / sizeof *words)];
        text += random() % 12 == 0 ? ".\r\n" : " ";
    }
    std::string name = infected ? "eicar.com" : "data.bin";
    std::string content(infected ? std::string(kEicar) : std::string((size - text.size()) * 3 / 4, '\0'));
    if (!infected)
        for (char& c : content)
            c = char(random());
    return "Message-ID: <" + std::string(names.tag) + "-" + std::to_string(index) + "@" + names.idDomain +
           ">\r\nFrom: Sender <s@sender.test>\r\nTo: " + names.to + "\r\nSubject: " + names.tag + " " +
           std::to_string(index) +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain\r\n\r\n" +
           text + "\r\n--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\n\r\n" + Base64Lines(content) + "--b1--\r\n";
}

} // namespace bench
