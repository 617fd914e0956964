/*
 * Checks a seal that is added to a mail message as a header field and later verified against the
 * message, a scanner version and the machine's key. One multipart message is stamped and then
 * altered: changes that delivery may make must keep the seal valid, while changes to what was
 * scanned must break it. Other tests cover the field's position, forged fields that came with the
 * message, and incomplete headers. The editing helper fails the test when its text is not found,
 * so a case cannot pass because its change never happened.
 */
#include "Common/Helpers/ScanStamp.h"

#include "platform/base/Machine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests search for pieces of this text, such as Bob, lunch, soup and the boundary, so editing
// it means editing them too.
const std::string kMessage = "From: Bob <bob@test.local>\r\nTo: carol@test.local\r\nSubject: lunch\r\n"
                             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                             "--b1\r\nContent-Type: text/plain\r\n\r\nsoup\r\n--b1--\r\n";

// A refused stamp is reported but does not end the test; the caller then gets whatever was written
// to the output.
std::string Stamp(const std::string& message, uint32_t version = 7) {
    std::string out;
    EXPECT_TRUE(scanstamp::Stamped(message, version, &out));
    return out;
}

// Replaces the first match only, and matching is case-sensitive.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string Lf(std::string text) {
    std::erase(text, '\r');
    return text;
}

TEST(ScanStamp, TheFieldGoesAtTheEndOfTheHeaderInTheMessagesLineEnds) {
    std::string stamped = Stamp(kMessage);
    size_t field = stamped.find("X-Kyrix-VirusScanned: 7; ");
    ASSERT_NE(std::string::npos, field) << stamped;
    // The first empty line must begin at the field's own line end, which proves that the field is
    // the last one in the header.
    EXPECT_EQ(stamped.find("\r\n\r\n"), stamped.find("\r\n", field)) << stamped;
    // Cutting out the field with its line end, hence the 2, must give back the original message
    // byte for byte.
    EXPECT_EQ(kMessage, Replace(stamped, stamped.substr(field, stamped.find("\r\n", field) + 2 - field), ""));
    std::string lf = Stamp(Lf(kMessage));
    EXPECT_EQ(std::string::npos, lf.find('\r'));
    EXPECT_TRUE(scanstamp::Verify(lf, 7));
}

TEST(ScanStamp, WhatTheWayToTheMailboxDoesKeepsTheSeal) {
    const std::string stamped = Stamp(kMessage);
    struct Case {
        const char* what;
        std::string message;
    } cases[] = {
        {"as stamped", stamped},
        {"delivery fields above", "Return-Path: <bob@test.local>\r\nDelivered-To: carol@test.local\r\n"
                                  "Received: from postfix\r\n\tby dovecot; Sun, 27 Dec 2026\r\n" +
                                      stamped},
        {"bare line ends", Lf(stamped)},
        {"a line end added at the end", stamped + "\r\n"},
        {"the subject and sender changed", Replace(Replace(stamped, "lunch", "dinner"), "Bob", "Robert")},
        {"Content-Type folded",
         Replace(stamped, "multipart/mixed; boundary", "multipart/mixed;\r\n\tboundary")},
    };
    // Every variant is checked with the same version and key, so only the change to the message
    // can make a case fail.
    for (const Case& c : cases)
        EXPECT_TRUE(scanstamp::Verify(c.message, 7)) << c.what << "\n" << c.message;
}

TEST(ScanStamp, AnythingThatChangesTheScanBreaksTheSeal) {
    const std::string stamped = Stamp(kMessage);
    // The whole field line, from its name up to and including the two characters of its line end.
    const std::string field = stamped.substr(stamped.find("X-Kyrix-VirusScanned"),
                                             stamped.find("\r\n", stamped.find("X-Kyrix-VirusScanned")) + 2 -
                                                 stamped.find("X-Kyrix-VirusScanned"));
    // Only the first case changes the version. In the one cut short, the last 8 characters of the
    // field are 6 of the value plus the line end, and the line end is put back so the header stays
    // well formed.
    struct Case {
        const char* what;
        std::string message;
        uint32_t version;
    } cases[] = {
        {"another scanner version", stamped, 8},
        {"a body byte changed", Replace(stamped, "soup", "soap"), 7},
        {"a part added",
         Replace(stamped, "--b1--", "--b1\r\nContent-Type: application/x-msdownload\r\n\r\nMZ\r\n--b1--"), 7},
        {"the boundary changed", Replace(stamped, "boundary=\"b1\"", "boundary=\"b2\""), 7},
        {"a transfer encoding added",
         Replace(stamped, "MIME-Version", "Content-Transfer-Encoding: base64\r\nMIME-Version"), 7},
        {"the seal moved onto another message", field + "Subject: x\r\n\r\nX5O!P%@AP\r\n", 7},
        {"a seal made up",
         Replace(stamped, field.substr(field.find(';')),
                 "; AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"),
         7},
        {"a seal cut short", Replace(stamped, field.substr(field.size() - 8), "\r\n"), 7},
        {"no seal", kMessage, 7},
        {"the field without a value", "X-Kyrix-VirusScanned:\r\n" + kMessage, 7},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(scanstamp::Verify(c.message, c.version)) << c.what << "\n" << c.message;
    // Another machine's key does not make this machine's seal.
    std::string first = platform::MachineRoot();
    {
        testsupport::TestMachine other;
        EXPECT_FALSE(scanstamp::Verify(stamped, 7));
        // The root read before the block is put back, and the check after it shows that the seal
        // failed because of the key and not because of the message.
        platform::SetMachineRoot(first);
    }
    EXPECT_TRUE(scanstamp::Verify(stamped, 7));
}

TEST(ScanStamp, FieldsThatArrivedWithTheMessageAreReplacedByOne) {
    // One forged field stands on top. The other is in lower case and folded, so it is found only
    // if case is ignored, and its second line must go with it.
    std::string forged = "X-Kyrix-VirusScanned: 7; AAAA\r\n" +
                         Replace(kMessage, "Subject", "x-kyrix-virusscanned: 7;\r\n junk\r\nSubject");
    std::string stamped = Stamp(forged);
    EXPECT_EQ(std::string::npos, stamped.find("AAAA")) << stamped;
    EXPECT_EQ(std::string::npos, stamped.find("junk")) << stamped;
    size_t first = stamped.find("X-Kyrix-VirusScanned");
    // This search is case-sensitive; a leftover of the lower-case field is caught by the check for
    // its folded line.
    EXPECT_EQ(std::string::npos, stamped.find("X-Kyrix-VirusScanned", first + 1)) << stamped;
    EXPECT_TRUE(scanstamp::Verify(stamped, 7));
}

TEST(ScanStamp, MessagesWithoutABodyOrHeaderEndGetAWholeHeader) {
    struct Case {
        // Only the start is compared, as the seal follows it. A header without any line end is
        // completed with a bare LF, one with CRLF keeps CRLF, and with no header at all the field
        // comes first.
        std::string message, expectedStart;
    } cases[] = {
        {"Subject: x", "Subject: x\nX-Kyrix-VirusScanned: 3; "},
        {"Subject: x\r\n", "Subject: x\r\nX-Kyrix-VirusScanned: 3; "},
        {"", "X-Kyrix-VirusScanned: 3; "},
        {"\r\nbody only", "X-Kyrix-VirusScanned: 3; "},
    };
    for (const Case& c : cases) {
        std::string stamped = Stamp(c.message, 3);
        // Searching backwards from position 0 can match only there, so this is a prefix test.
        EXPECT_EQ(0u, stamped.rfind(c.expectedStart, 0)) << stamped;
        EXPECT_TRUE(scanstamp::Verify(stamped, 3)) << stamped;
    }
    // The last 9 characters are the length of the body text, which must come through unchanged.
    EXPECT_EQ("body only", Stamp("\r\nbody only", 3).substr(Stamp("\r\nbody only", 3).size() - 9));
}

} // namespace
