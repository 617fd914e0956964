// The filter's own handling of what Postfix sends and what goes back: header values,
// the message put together and taken apart, the edits of a changed message, the
// recipients, the reply texts, the socket addresses it accepts and the settings.
#include "exchange/milter/MilterMessage.h"
#include "exchange/milter/MilterSettings.h"

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace milter;

namespace {

// One header value in two forms: fromPostfix as the filter library hands it over, raw as it stands
// after the colon in the message, with the leading blank and CR LF folding.
struct ValueCase {
    const char* fromPostfix;
    const char* raw;
};

TEST(MilterMessage, HeaderValuesGetTheirBlankAndCrLfFoldingBackAndLoseThemForPostfix) {
    const ValueCase cases[] = {
        {"", " "},
        {"hello", " hello"},
        {"a\n\tb", " a\r\n\tb"},
        {"a\n b\n c", " a\r\n b\r\n c"},
        {"already\r\n folded", " already\r\n folded"},
        {" two blanks", "  two blanks"},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(RestoreValue(c.fromPostfix), c.raw) << c.fromPostfix;
        // The way back is checked only for values without CR. MilterValue gives folds back as a
        // bare LF, so " already\r\n folded" comes back as "already\n folded", not as the text that
        // went in.
        if (std::string(c.fromPostfix).find('\r') == std::string::npos) {
            EXPECT_EQ(MilterValue(c.raw), c.fromPostfix) << c.fromPostfix;
        }
    }
    // At most one leading blank is taken off, and a tab counts as one; a value without a blank
    // stays as it is.
    EXPECT_EQ(MilterValue("\tX"), "X");
    EXPECT_EQ(MilterValue("X"), "X");
}

TEST(MilterMessage, RawMessageSplitsBackIntoTheSameHeadersAndBody) {
    MilterMessage m;
    m.AddHeader("Received", "from a\n\tby b");
    m.AddHeader("Subject", "hi");
    m.AddHeader("X-Empty", "");
    // The body holds an empty line and a line that looks like a header, so the test fails if Split
    // goes on past the first empty line.
    const std::string body = "line one\r\n\r\nNot: a header\r\n";
    m.AppendBody(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    std::string raw = m.Raw();
    EXPECT_EQ(raw, "Received: from a\r\n\tby b\r\nSubject: hi\r\nX-Empty: \r\n\r\n" + body);
    std::vector<Header> headers;
    std::string back;
    Split(raw, headers, back);
    // AddHeader stores values already in their raw form, which is why the fields Split reads from
    // the text compare equal to the stored ones.
    EXPECT_EQ(headers, m.headers);
    EXPECT_EQ(back, body);
    // HeaderValue ignores the letter case of the name and returns the raw value with its leading
    // blank; a missing field gives an empty string.
    EXPECT_EQ(m.HeaderValue("SUBJECT"), " hi");
    EXPECT_EQ(m.HeaderValue("Missing"), "");
}

TEST(MilterMessage, SplitTakesLfMessagesAndEndsTheHeaderAtALineWithoutColon) {
    std::vector<Header> headers;
    std::string body;
    // Bare LF input is normalised in the header only: the fold becomes CR LF, while the body keeps
    // its LF.
    Split("A: 1\n b\nB: 2\n\nbody\n", headers, body);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].value, " 1\r\n b");
    EXPECT_EQ(body, "body\n");
    // The vector and string still hold the previous result, so this call also shows that Split
    // replaces its outputs. The line without a colon ends the header and is itself the first body
    // line, so no text is lost.
    Split("A: 1\r\nno colon here\r\nmore\r\n", headers, body);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(body, "no colon here\r\nmore\r\n");
}

// The fields as received, the fields wanted, and the edits between them in the exact order they
// must be applied.
struct EditCase {
    const char* what;
    std::vector<Header> before, after;
    std::vector<HeaderEdit> edits;
};

TEST(MilterMessage, HeaderEditsTurnADifferenceIntoFilterEdits) {
    using K = HeaderEdit::Kind;
    const std::vector<Header> base = {
        {"Received", " r1"}, {"Received", " r2"}, {"Subject", " hi"}, {"To", " a@b"}};
    // A Change index counts from 1 among fields of the same name, an Insert index counts from 0
    // over the whole header, and Add carries 0. A Change without a value removes the field.
    // Removal runs from the last field to the first: taking out "Received" 2 leaves number 1
    // valid, while the other order would renumber the second. Edit values have no leading blank
    // and fold with LF, the form the filter library takes.
    const EditCase cases[] = {
        {"nothing changed", base, base, {}},
        {"subject changed",
         base,
         {{"Received", " r1"}, {"Received", " r2"}, {"Subject", " [SPAM] hi"}, {"To", " a@b"}},
         {{K::Change, "Subject", 1, "[SPAM] hi"}}},
        {"second of a name changed, folding given back as LF",
         base,
         {{"Received", " r1"}, {"Received", " new\r\n\tline"}, {"Subject", " hi"}, {"To", " a@b"}},
         {{K::Change, "Received", 2, "new\n\tline"}}},
        {"fields removed, the last first",
         base,
         {{"Subject", " hi"}, {"To", " a@b"}},
         {{K::Change, "Received", 2, std::nullopt}, {K::Change, "Received", 1, std::nullopt}}},
        {"a block prepended",
         base,
         {{"X-A", " 1"},
          {"X-B", " 2"},
          {"Received", " r1"},
          {"Received", " r2"},
          {"Subject", " hi"},
          {"To", " a@b"}},
         {{K::Insert, "X-A", 0, "1"}, {K::Insert, "X-B", 1, "2"}}},
        {"a field added at the end",
         base,
         {{"Received", " r1"}, {"Received", " r2"}, {"Subject", " hi"}, {"To", " a@b"}, {"X-C", " 3"}},
         {{K::Add, "X-C", 0, "3"}}},
        {"names matched in any letter case",
         base,
         {{"received", " r1"}, {"RECEIVED", " r2"}, {"subject", " hi"}, {"to", " a@b"}},
         {}},
    };
    for (const EditCase& c : cases)
        EXPECT_EQ(HeaderEdits(c.before, c.after), c.edits) << c.what;
}

TEST(MilterMessage, RecipientsAreComparedByAddress) {
    struct Case {
        const char* what;
        std::vector<std::string> before, after, removed, added;
    } cases[] = {
        {"unchanged", {"<a@x.test>", "<b@x.test>"}, {"<a@x.test>", "b@x.test"}, {}, {}},
        {"letter case and brackets do not count", {"<A@X.test>"}, {"a@x.test"}, {}, {}},
        {"replaced by one",
         {"<a@x.test>", "<b@x.test>"},
         {"r@y.test"},
         {"<a@x.test>", "<b@x.test>"},
         {"<r@y.test>"}},
        {"added once", {"<a@x.test>"}, {"<a@x.test>", "<c@x.test>", "C@x.test"}, {}, {"<c@x.test>"}},
    };
    for (const Case& c : cases) {
        RecipientEdits e = CompareRecipients(c.before, c.after);
        EXPECT_EQ(e.removed, c.removed) << c.what;
        EXPECT_EQ(e.added, c.added) << c.what;
    }
}

TEST(MilterMessage, ReplyTextsHoldOneSafeLine) {
    // CR and LF each become a blank, hence the two blanks in the middle; those at the end are
    // trimmed. Without this a text could start a second reply line.
    EXPECT_EQ(ReplyText("Refused\r\n250 fake\r\n"), "Refused  250 fake");
    // The filter library's reply call treats a percent sign as special, so a literal one has to be
    // doubled.
    EXPECT_EQ(ReplyText("100% spam"), "100%% spam");
    // The explicit length keeps the bytes after the NUL in the string. The NUL turns into a blank,
    // and the DEL at the end leaves nothing behind.
    EXPECT_EQ(ReplyText(std::string("a\0b\x7f", 4)), "a b");
    EXPECT_EQ(ReplyText(std::string(1000, 'x')).size(), 400u);
    EXPECT_EQ(BareAddress(" Name <a@b.test> "), "a@b.test");
    // Without brackets the whole text is the address, and blanks inside it are dropped too.
    EXPECT_EQ(BareAddress(" a @b.test "), "a@b.test");
    // The null sender of a bounce gives an empty address.
    EXPECT_EQ(BareAddress("<>"), "");
}

TEST(MilterSettings, OnlyUnixSocketsAndLoopbackTcpAreAccepted) {
    struct Case {
        const char* spec;
        bool ok;
    } cases[] = {
        {"unix:/var/lib/strata/run/milter/milter.sock", true},
        {"local:/tmp/m.sock", true},
        {"unix:relative/m.sock", false},
        {"unix:", false},
        {"inet:8891@127.0.0.1", true},
        {"inet:8891@localhost", true},
        {"inet:8891@0.0.0.0", false},
        {"inet:8891", false},
        {"inet:8891@10.0.0.1", false},
        {"inet:port@127.0.0.1", false},
        {"inet6:8891@[::1]", false},
        {"/tmp/m.sock", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(CheckSocket(c.spec, &why), c.ok) << c.spec << ": " << why;
        // A reason is written exactly when the address is refused.
        EXPECT_EQ(why.empty(), c.ok) << c.spec;
    }
    // The path of 201 characters is longer than a Unix socket address can hold. The null pointer
    // shows that a caller may leave out the reason.
    EXPECT_FALSE(CheckSocket("unix:/" + std::string(200, 'a'), nullptr));
}

// Creates the settings key when it is missing and opens it otherwise, so it also works right after
// the tree was deleted. A failed ASSERT_EQ leaves only this helper; the calling test runs on.
void SetDword(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void SetText(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The registry takes the size in bytes with the terminating null included: L"0" is two
    // characters times sizeof(wchar_t).
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

TEST(MilterSettings, DefaultsHoldUntilTheRegistrySaysOtherwise) {
    // Values left by an earlier run would hide the defaults, so the key goes first.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    MilterSettings d = MilterSettings::Read();
    EXPECT_EQ(d.socket, DefaultSocket());
    EXPECT_EQ(d.socketGroup, "postfix");
    EXPECT_TRUE(d.virusScan);
    EXPECT_TRUE(d.gatewaySink);
    EXPECT_TRUE(d.footerSink);
    EXPECT_FALSE(d.acceptOnFailure);
    EXPECT_EQ(d.scanTimeoutMs, 120000u);

    SetText(L"Socket", L"inet:9999@127.0.0.1");
    SetDword(L"VirusScan", 0);
    SetDword(L"OnFailure", 1);
    SetDword(L"ScanTimeout", 5000);
    SetDword(L"FooterSink", 0);
    // Read takes the registry's present state on each call, so values written after the first Read
    // show up here. The filter reads its settings for every message and relies on this.
    MilterSettings s = MilterSettings::Read();
    EXPECT_EQ(s.socket, "inet:9999@127.0.0.1");
    EXPECT_FALSE(s.virusScan);
    EXPECT_TRUE(s.acceptOnFailure);
    EXPECT_EQ(s.scanTimeoutMs, 5000u);
    EXPECT_FALSE(s.footerSink);
    // A value that was not written keeps its default even when others beside it are set.
    EXPECT_TRUE(s.gatewaySink);

    // Only 1 means accept: any other value keeps the safe answer.
    SetDword(L"OnFailure", 7);
    EXPECT_FALSE(MilterSettings::Read().acceptOnFailure);
    // This overwrites the DWORD 0 stored above under the same name, so the true below comes from
    // the default and not from an earlier value.
    SetText(L"VirusScan", L"0"); // the wrong type keeps the default
    EXPECT_TRUE(MilterSettings::Read().virusScan);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
}

} // namespace
