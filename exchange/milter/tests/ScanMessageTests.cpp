// Messages taken apart into the entries of a virus scan, and put together again after
// the scan replaced some of them: everything not replaced stays byte for byte.
#include "exchange/milter/MilterMessage.h"
#include "exchange/milter/ScanMessage.h"

#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace milter;

namespace {

// The EICAR test string, which virus scanners detect by agreement. The doubled backslash is one
// character in the string, and it holds no line break, so a single find() shows whether it is
// still there.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The added CRLF ends the encoded block, so that the delimiter behind it starts on a line of its
// own.
std::string Base64(const std::string& bytes) {
    return platform::Base64Encode(bytes.data(), bytes.size()) + "\r\n";
}

// Each piece of inner has to open with --b1 and end with CRLF, because the closing delimiter is
// appended directly behind it.
std::string Mixed(const std::string& inner) {
    return "From: a@x.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n" +
           inner + "--b1--\r\n";
}

// Under MIME rules the CRLF after the text belongs to the next delimiter and not to the content,
// which is why the tests expect "see attached" without a line end.
std::string TextPart(const std::string& text) {
    return "--b1\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n";
}

// The name stands in both the Content-Type and the Content-Disposition header, so the tests do not
// depend on which of the two the reader prefers.
std::string FilePart(const std::string& name, const std::string& content) {
    return "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\n\r\n" + Base64(content);
}

struct EntryCase {
    const char* what;
    std::string raw;
    std::vector<std::pair<std::string, std::string>> entries; // name (body: empty), content
};

// Entry 0 gathers the nameless parts in message order; after it comes one entry per attachment
// with its transfer encoding removed. An attached message has no name of its own and is expected
// as message.eml.
TEST(ScanMessage, EntriesAreTheBodyThenEveryAttachmentDecoded) {
    const std::string zipped = std::string("PK\x03\x04", 4) + std::string(40, '\x01');
    const EntryCase cases[] = {
        {"a plain message", "Subject: s\r\n\r\nhello\r\n", {{"", "hello\r\n"}}},
        {"text and two attachments",
         Mixed(TextPart("see attached") + FilePart("eicar.com", kEicar) + FilePart("a.zip", zipped)),
         {{"", "see attached"}, {"eicar.com", kEicar}, {"a.zip", zipped}}},
        {"an alternative body and an attachment",
         Mixed("--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
               "--b2\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
               "--b2\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b2--\r\n" +
               FilePart("x.bin", "xyz")),
         {{"", "plain<p>html</p>"}, {"x.bin", "xyz"}}},
        {"a nameless binary part is scanned with the body",
         Mixed(TextPart("t") +
               "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: "
               "base64\r\n\r\n" +
               Base64(kEicar)),
         {{"", std::string("t") + kEicar}}},
        {"an attached message is handed over whole",
         Mixed(TextPart("fwd") + "--b1\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\n" +
               kEicar + "\r\n"),
         {{"", "fwd"}, {"message.eml", std::string("Subject: inner\r\n\r\n") + kEicar}}},
    };
    for (const EntryCase& c : cases) {
        // The three descriptive arguments begin with a blank, while the expected body name has no
        // blank at those places, so this also checks that they are trimmed.
        ScanMessage m(c.raw, " subj", " <s@x.test>", " today");
        const auto& entries = m.Entries();
        ASSERT_EQ(entries.size(), c.entries.size()) << c.what;
        EXPECT_EQ(platform::ToUtf8(entries[0].name),
                  "Body of the message: \"subj\" From: <s@x.test> At: today")
            << c.what;
        for (size_t i = 0; i < entries.size(); ++i) {
            // The key equals the position in the list. Apply() takes its updates under the same
            // keys.
            EXPECT_EQ(entries[i].key, LONG(i)) << c.what;
            // Entry 0 is left out because its composed name was compared above; the table holds an
            // empty name for it.
            if (i > 0) {
                EXPECT_EQ(platform::ToUtf8(entries[i].name), c.entries[i].first) << c.what;
            }
            // The content is searched for rather than compared, so extra bytes around it, such as
            // a closing line end, do not fail the case.
            EXPECT_NE(entries[i].bytes.find(c.entries[i].second), std::string::npos)
                << c.what << ": entry " << i << " is \"" << entries[i].bytes << "\"";
        }
        EXPECT_EQ(m.Raw(), c.raw) << c.what << ": nothing replaced, nothing rewritten";
    }
}

TEST(ScanMessage, WhatTheReaderCannotTakeApartIsScannedWhole) {
    // The explicit length of 3 keeps the two leading NUL bytes; without it the string would end at
    // the first one and be empty.
    const std::string junk = std::string("\0\0\xff", 3) + kEicar;
    ScanMessage m(junk, "", "", "");
    ASSERT_FALSE(m.Entries().empty());
    std::string all;
    // The entries are joined before the search, so the test asks only that the bytes reach the
    // scan, not in which entry.
    for (const auto& e : m.Entries())
        all += e.bytes;
    EXPECT_NE(all.find(kEicar), std::string::npos);
}

// Builds the update for one entry. FileBody is what makes it a replacement; a map without it
// leaves the entry alone, as the tests below show.
PropertyMap Replacement(const std::wstring& name, const std::wstring& body) {
    PropertyMap p;
    p[L"FileName"] = CComVariant(name.c_str());
    p[L"FileBody"] = CComVariant(body.c_str());
    return p;
}

TEST(ScanMessage, ReplacedAttachmentsBecomeTextPartsAndTheRestStaysAsItWas) {
    // 3000 bytes give 4000 base64 characters, so encoding this part again with other line breaks
    // would break the byte for byte search further down.
    const std::string keep = FilePart("keep.bin", std::string(3000, '\x07'));
    const std::string raw = Mixed(TextPart("hello") + FilePart("eicar.com", kEicar) + keep);
    ScanMessage m(raw, "s", "a@x.test", "");
    ASSERT_EQ(m.Entries().size(), 3u);
    std::map<LONG, PropertyMap> updated;
    // The leading 0xFEFF is a byte order mark that must not reach the message, and the dash is not
    // ASCII, so it checks the conversion to UTF-8.
    updated[1] = Replacement(L"eicar.com.txt", std::wstring(1, wchar_t(0xFEFF)) + L"Removed: EICAR – test");
    updated[2] = PropertyMap{{L"FileName", CComVariant(L"keep.bin")}}; // no body: left alone
    ASSERT_TRUE(m.Apply(updated));
    std::string out = m.Raw();
    EXPECT_EQ(out.find(kEicar), std::string::npos);
    // The raw message carries the attachment only in its encoded form, so this search is the one
    // that proves its removal; the one above rules out a decoded copy.
    EXPECT_EQ(out.find(Base64(kEicar)), std::string::npos);

    std::vector<Header> before, after;
    std::string b1, b2;
    Split(raw, before, b1);
    Split(out, after, b2);
    EXPECT_EQ(after, before) << "the message's headers are not touched";
    EXPECT_NE(out.find(TextPart("hello")), std::string::npos);
    EXPECT_NE(out.find(keep), std::string::npos) << "the other attachment is byte for byte the same";
    EXPECT_NE(out.find("eicar.com.txt"), std::string::npos);
    // Looks at each LF in turn. The test for at > 0 comes first so that an LF at the very start
    // does not index before the string.
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && out[at - 1] == '\r') << "a bare LF at " << at;

    // Reading the result again proves that it is still a well-formed message: three entries, with
    // the replacement in its old place at index 1.
    ScanMessage again(out, "s", "a@x.test", "");
    ASSERT_EQ(again.Entries().size(), 3u);
    EXPECT_EQ(again.Entries()[1].bytes, platform::ToUtf8(L"Removed: EICAR – test"))
        << "UTF-8, no byte order mark";
    EXPECT_EQ(platform::ToUtf8(again.Entries()[1].name), "eicar.com.txt");
}

// An update for key 0 swaps the body both in a message without parts and in one where it stands
// beside an attachment. The FileName given with it has no part in the result.
TEST(ScanMessage, AReplacedBodyReplacesEveryUnnamedPart) {
    const struct {
        const char* what;
        std::string raw;
    } cases[] = {
        {"single part", std::string("Subject: s\r\nContent-Type: text/plain\r\n\r\n") + kEicar + "\r\n"},
        {"multipart", Mixed(TextPart(kEicar) + FilePart("a.bin", "abc"))},
    };
    for (const auto& c : cases) {
        ScanMessage m(c.raw, "s", "", "");
        std::map<LONG, PropertyMap> updated;
        updated[0] = Replacement(L"ignored", L"The body was removed");
        ASSERT_TRUE(m.Apply(updated)) << c.what;
        std::string out = m.Raw();
        EXPECT_EQ(out.find(kEicar), std::string::npos) << c.what;
        ScanMessage again(out, "s", "", "");
        // Compared whole, so nothing of the old body and no added line end may remain.
        EXPECT_EQ(again.Entries()[0].bytes, "The body was removed") << c.what;
    }
}

TEST(ScanMessage, UpdatesWithoutABodyOrForUnknownEntriesChangeNothing) {
    const std::string raw = Mixed(TextPart("hello") + FilePart("a.bin", "abc"));
    ScanMessage m(raw, "s", "", "");
    std::map<LONG, PropertyMap> updated;
    updated[1] = PropertyMap{{L"VirusName", CComVariant(L"x")}};
    // The message has only the entries 0 and 1, so key 7 matches nothing. Apply() then reports
    // false, and Raw() must still return the input.
    updated[7] = Replacement(L"x", L"y");
    EXPECT_FALSE(m.Apply(updated));
    EXPECT_EQ(m.Raw(), raw);
}

} // namespace
