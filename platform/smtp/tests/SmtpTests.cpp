// The transport's mail message and command context: the header properties a message
// starts with, property forms and buffer sizes, content reads and writes with commits,
// property ranges, recipient lists, and the reply line made of a sink's answer.
#include "platform/smtp/CMailMsg.h"
#include "platform/smtp/CSmtpInCommandContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

STRATA_EXE_MODULE(_AtlModule)

namespace {

using namespace platform::smtp;

constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// The envelope defaults to a null sender and no recipients. Passing &msg.p lets the smart pointer
// take over the one reference that CreateMailMsg gives. EXPECT_EQ is used because ASSERT_EQ cannot
// appear in a function that returns a value.
CComPtr<IMailMsgProperties> Make(const std::string& content, MailEnvelope envelope = {}) {
    CComPtr<IMailMsgProperties> msg;
    EXPECT_EQ(S_OK, CreateMailMsg(envelope, content, &msg.p));
    return msg;
}

// Returns an empty string on failure, so a caller that must tell a missing property from an empty
// one passes hr. The buffer is larger than the longest value read here, the 100001 characters in
// LongHeaderIsHeldWhole.
std::string StringA(IMailMsgProperties* msg, DWORD id, HRESULT* hr = nullptr) {
    std::vector<char> buf(200000);
    HRESULT r = msg->GetStringA(id, DWORD(buf.size()), buf.data());
    if (hr)
        *hr = r;
    return SUCCEEDED(r) ? std::string(buf.data()) : std::string();
}

// Each row creates a message from a raw text and reads one header property. The failing rows show
// what must not match: a field in the body, an empty text, and a longer name that starts with the
// wanted one.
TEST(MailMsgHeaders, RawFieldValuesBecomeAnsiProperties) {
    struct Case {
        const char* what;
        std::string content;
        DWORD id;
        HRESULT hr;
        std::string value;
    } cases[] = {
        {"leading blank kept", "Subject: Hello\r\n\r\nbody", IMMPID_MP_RFC822_MSG_SUBJECT, S_OK, " Hello"},
        {"no blank", "Subject:Hello\r\n\r\n", IMMPID_MP_RFC822_MSG_SUBJECT, S_OK, "Hello"},
        {"folding kept", "To: a@x,\r\n\tb@y\r\nFrom: c@z\r\n\r\n", IMMPID_MP_RFC822_TO_ADDRESS, S_OK,
         " a@x,\r\n\tb@y"},
        {"any letter case", "fROM: c@z\r\n\r\n", IMMPID_MP_RFC822_FROM_ADDRESS, S_OK, " c@z"},
        {"first of two", "Cc: one\r\nCc: two\r\n\r\n", IMMPID_MP_RFC822_CC_ADDRESS, S_OK, " one"},
        {"LF line ends", "Bcc: b@x\nSubject: s\n\n", IMMPID_MP_RFC822_BCC_ADDRESS, S_OK, " b@x"},
        {"message id", "Message-ID: <1@x>\r\n\r\n", IMMPID_MP_RFC822_MSG_ID, S_OK, " <1@x>"},
        {"only in the body", "X: 1\r\n\r\nFrom: c@z\r\n", IMMPID_MP_RFC822_FROM_ADDRESS, STG_E_UNKNOWN, ""},
        {"no header block", "", IMMPID_MP_RFC822_TO_ADDRESS, STG_E_UNKNOWN, ""},
        {"name prefix is not the name", "Tox: a\r\n\r\n", IMMPID_MP_RFC822_TO_ADDRESS, STG_E_UNKNOWN, ""},
        {"no final line end", "Subject: end", IMMPID_MP_RFC822_MSG_SUBJECT, S_OK, " end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = Make(c.content);
        // No row expects E_FAIL, so a result that was never written would show as a mismatch.
        HRESULT hr = E_FAIL;
        std::string value = StringA(msg, c.id, &hr);
        EXPECT_EQ(c.hr, hr);
        EXPECT_EQ(c.value, value);
        // Header properties have no Unicode form.
        WCHAR w[16];
        EXPECT_EQ(STG_E_UNKNOWN, msg->GetStringW(c.id, 16, w));
    }
}

// The value is 100001 characters with its leading blank. It must come back whole, and a buffer of
// 10000 must fail instead of receiving a cut value.
TEST(MailMsgHeaders, LongHeaderIsHeldWhole) {
    std::string subject(100000, 'a');
    auto msg = Make("Subject: " + subject + "\r\n\r\nbody");
    EXPECT_EQ(" " + subject, StringA(msg, IMMPID_MP_RFC822_MSG_SUBJECT));
    char small[10000];
    EXPECT_EQ(kTooSmall, msg->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, sizeof small, small));
}

// "Hi" comes without a leading blank and gets one; " a@x" brings its own and must not get a
// second. The property read afterwards shows that the composed text is what the header properties
// are taken from.
TEST(MailMsgHeaders, FieldsFromAMilterAreComposed) {
    CComPtr<IMailMsgProperties> msg;
    ASSERT_EQ(S_OK, CreateMailMsg({}, {{"Subject", "Hi"}, {"To", " a@x"}}, "body\r\n", &msg.p));
    EXPECT_EQ("Subject: Hi\r\nTo: a@x\r\n\r\nbody\r\n", MailMsgOf(msg)->CurrentContent());
    EXPECT_EQ(" Hi", StringA(msg, IMMPID_MP_RFC822_MSG_SUBJECT));
}

TEST(MailMsgEnvelope, SenderRecipientsAndLocalSubmission) {
    auto msg = Make("X: 1\r\n\r\n", {"s@x", {"a@x", "b@y"}, true});
    EXPECT_EQ("s@x", StringA(msg, IMMPID_MP_SENDER_ADDRESS_SMTP));
    DWORD local = 0;
    EXPECT_EQ(S_OK, msg->GetBool(IMMPID_MP_LOCAL_SUBMISSION, &local));
    EXPECT_EQ(1u, local);
    // Without a local submission the property is absent, not present with the value 0, so a sink
    // has to treat STG_E_UNKNOWN as "not local".
    EXPECT_EQ(STG_E_UNKNOWN, Make("")->GetBool(IMMPID_MP_LOCAL_SUBMISSION, &local));

    CComPtr<IMailMsgRecipients> rcpt;
    // QueryInterface returns a counted reference straight into the empty smart pointer, which
    // releases it at the end of the test.
    ASSERT_EQ(S_OK, msg->QueryInterface(IID_IMailMsgRecipients, reinterpret_cast<void**>(&rcpt.p)));
    DWORD count = 0;
    EXPECT_EQ(S_OK, rcpt->Count(&count));
    EXPECT_EQ(2u, count);
    char name[64];
    EXPECT_EQ(S_OK, rcpt->Item(1, IMMPID_RP_ADDRESS_SMTP, sizeof name, name));
    EXPECT_STREQ("b@y", name);
    // "b@y" needs four bytes with its zero, so three are one too few.
    EXPECT_EQ(kTooSmall, rcpt->Item(1, IMMPID_RP_ADDRESS_SMTP, 3, name));
    // Indexes start at 0, so with two recipients index 2 is the first one out of range.
    EXPECT_EQ(E_INVALIDARG, rcpt->Item(2, IMMPID_RP_ADDRESS_SMTP, sizeof name, name));
    DWORD domains = 0;
    EXPECT_EQ(S_OK, rcpt->DomainCount(&domains));
    // The two recipients are in different domains, x and y.
    EXPECT_EQ(2u, domains);
}

// Uses one id for every form, so a value leaking from one form into another would show. The id
// starts out absent in each form asked for.
TEST(MailMsgProperties, EachFormStandsAlone) {
    auto msg = Make("");
    const DWORD id = 0x1234;
    char a[32];
    WCHAR w[32];
    DWORD d = 0;
    BYTE b[4];
    DWORD n = 0;
    EXPECT_EQ(STG_E_UNKNOWN, msg->GetStringA(id, 32, a));
    EXPECT_EQ(STG_E_UNKNOWN, msg->GetStringW(id, 32, w));
    EXPECT_EQ(STG_E_UNKNOWN, msg->GetDWORD(id, &d));
    EXPECT_EQ(STG_E_UNKNOWN, msg->GetProperty(id, 4, &n, b));

    ASSERT_EQ(S_OK, msg->PutStringW(id, L"wide"));
    // Storing the Unicode form must not create an ANSI one by conversion.
    EXPECT_EQ(STG_E_UNKNOWN, msg->GetStringA(id, 32, a));
    EXPECT_EQ(S_OK, msg->GetStringW(id, 32, w));
    EXPECT_STREQ(L"wide", w);
    EXPECT_EQ(kTooSmall, msg->GetStringW(id, 4, w)); // the zero needs a place too

    ASSERT_EQ(S_OK, msg->PutStringA(id, "ansi"));
    // Five is the exact fit: four characters and the zero.
    EXPECT_EQ(S_OK, msg->GetStringA(id, 5, a));
    EXPECT_STREQ("ansi", a);

    ASSERT_EQ(S_OK, msg->PutBool(id, 1));
    // A Bool is stored in the DWORD form, so GetDWORD reads what PutBool wrote.
    EXPECT_EQ(S_OK, msg->GetDWORD(id, &d));
    EXPECT_EQ(1u, d);

    // The first byte is zero, so a value handled as a C string would come back empty.
    BYTE value[3] = {0, 1, 2};
    ASSERT_EQ(S_OK, msg->PutProperty(id, 3, value));
    EXPECT_EQ(kTooSmall, msg->GetProperty(id, 2, &n, b));
    // The failed call still reports the full size of three, which a sink uses to allocate and ask
    // again.
    EXPECT_EQ(3u, n);
    EXPECT_EQ(S_OK, msg->GetProperty(id, 4, &n, b));
    EXPECT_EQ(0, std::memcmp(value, b, 3));

    EXPECT_EQ(E_POINTER, msg->PutStringA(id, nullptr));
    EXPECT_EQ(E_POINTER, msg->GetDWORD(id, nullptr));
}

TEST(MailMsgContent, ReadsWritesAndCommits) {
    // The length is given explicitly because the text holds a zero byte: eight bytes of header and
    // blank line, then five of body. A plain literal would end at "ab".
    std::string text("H: 1\r\n\r\nab\0cd", 13);
    auto msg = Make(text);
    MailMsgAccess* access = MailMsgOf(msg);
    ASSERT_NE(nullptr, access);
    DWORD size = 0;
    EXPECT_EQ(S_OK, msg->GetContentSize(&size, nullptr));
    EXPECT_EQ(13u, size);

    std::string buf(20, 'x');
    DWORD got = 99;
    EXPECT_EQ(S_OK, msg->ReadContent(0, 20, &got, reinterpret_cast<BYTE*>(&buf[0]), nullptr));
    EXPECT_EQ(13u, got); // all of it in one call, the zero byte included
    EXPECT_EQ(text, buf.substr(0, 13));
    // Offset 13 is exactly the end: the read succeeds with no bytes. One further, at 14, it fails,
    // so a sink reading in a loop can stop on a count of zero.
    EXPECT_EQ(S_OK, msg->ReadContent(13, 5, &got, reinterpret_cast<BYTE*>(&buf[0]), nullptr));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF),
              msg->ReadContent(14, 5, &got, reinterpret_cast<BYTE*>(&buf[0]), nullptr));

    BYTE tail[] = {'Z'};
    // The content ends at 13, so a write at 15 leaves bytes 13 and 14 as zeros and makes the size
    // 16.
    EXPECT_EQ(S_OK, msg->WriteContent(15, 1, &got, tail, nullptr));
    EXPECT_EQ(1u, got);
    EXPECT_EQ(text + std::string("\0\0Z", 3), access->CurrentContent());
    // Not committed yet: the transport still delivers what it was given.
    EXPECT_EQ(text, access->CommittedContent());
    // Cuts the written tail off again. The commit then publishes only the four bytes left, so
    // delivery follows the latest state, not each write.
    EXPECT_EQ(S_OK, msg->SetContentSize(4, nullptr));
    EXPECT_EQ(S_OK, msg->Commit(nullptr));
    EXPECT_EQ("H: 1", access->CommittedContent());
    EXPECT_EQ(1u, access->CommitCount());
    // Offset plus length is 0x100000010, which wraps to 0x10 in 32 bits. The call must be refused
    // before any byte is copied, as tail holds just one.
    EXPECT_EQ(E_INVALIDARG, msg->WriteContent(0xFFFFFFF0u, 0x20, &got, tail, nullptr));
    EXPECT_EQ(E_NOTIMPL, msg->MapContent(FALSE, nullptr, nullptr));
}

// The committed content and the current one share their bytes until a write: no
// write of any shape, before or after a commit, may reach the content delivered.
TEST(MailMsgContent, WritesNeverReachTheCommittedContent) {
    const std::string text = "H: 1\r\n\r\nbody";
    // Works on a copy because WriteContent takes a non-const pointer, and the expected strings
    // must stay as they are.
    auto write = [](IMailMsgProperties* m, DWORD at, const std::string& bytes) {
        DWORD done = 0;
        std::string copy = bytes;
        return m->WriteContent(at, DWORD(copy.size()), &done, reinterpret_cast<BYTE*>(copy.data()), nullptr);
    };
    // Each row is one shape of change to the 12-byte text, with the content it must leave. "Past
    // the end" writes at 13, so one zero fills byte 12 before the "!"; "grown" extends to 14 and
    // adds two zeros.
    const struct {
        const char* name;
        std::function<HRESULT(IMailMsgProperties*)> change;
        std::string current;
    } cases[] = {
        {"in the middle", [&](IMailMsgProperties* m) { return write(m, 1, "X"); }, "HX 1\r\n\r\nbody"},
        {"whole, same length", [&](IMailMsgProperties* m) { return write(m, 0, "abcdefghijkl"); },
         "abcdefghijkl"},
        {"whole and longer", [&](IMailMsgProperties* m) { return write(m, 0, "X: 2\r\n" + text); },
         "X: 2\r\n" + text},
        {"a prefix only", [&](IMailMsgProperties* m) { return write(m, 0, "Z"); }, "Z: 1\r\n\r\nbody"},
        {"past the end", [&](IMailMsgProperties* m) { return write(m, 13, "!"); },
         text + std::string("\0!", 2)},
        {"cut", [](IMailMsgProperties* m) { return m->SetContentSize(4, nullptr); }, "H: 1"},
        {"grown", [](IMailMsgProperties* m) { return m->SetContentSize(14, nullptr); },
         text + std::string("\0\0", 2)},
    };
    // Each change runs on a fresh message in both states, as created and just committed, since
    // either one can leave the current and committed contents sharing bytes.
    for (const auto& c : cases)
        for (bool committedFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (committedFirst ? ", after a commit" : ", as created"));
            auto msg = Make(text);
            MailMsgAccess* access = MailMsgOf(msg);
            if (committedFirst) {
                ASSERT_EQ(S_OK, msg->Commit(nullptr));
            }
            ASSERT_EQ(S_OK, c.change(msg));
            EXPECT_EQ(c.current, access->CurrentContent());
            // The check that matters: the change is visible in the current content while the
            // committed one still equals the original text.
            EXPECT_EQ(text, access->CommittedContent());
            // A second change before the commit works on the changed bytes.
            ASSERT_EQ(S_OK, write(msg, 0, "Q"));
            // One byte written at 0 replaces the first character and keeps the rest: "H: 1"
            // becomes "Q: 1".
            std::string twice = c.current.empty() ? "Q" : "Q" + c.current.substr(1);
            EXPECT_EQ(twice, access->CurrentContent());
            ASSERT_EQ(S_OK, msg->Commit(nullptr));
            EXPECT_EQ(twice, access->CommittedContent());
            // Writes again after the commit, now covering everything and growing by three bytes,
            // so both the overwriting and the growing path must leave the committed bytes alone.
            ASSERT_EQ(S_OK, write(msg, 0, std::string(twice.size() + 3, 'w')));
            EXPECT_EQ(twice, access->CommittedContent());
            EXPECT_EQ(std::string(twice.size() + 3, 'w'), access->CurrentContent());
            DWORD size = 0, got = 0;
            ASSERT_EQ(S_OK, msg->GetContentSize(&size, nullptr));
            std::string back(size, '\0');
            ASSERT_EQ(S_OK, msg->ReadContent(0, size, &got, reinterpret_cast<BYTE*>(back.data()), nullptr));
            // A sink reading through the interface must see the same bytes as the transport's
            // accessor.
            EXPECT_EQ(access->CurrentContent(), back);
        }
}

// Ranges are handed out one after another: the first GUID gets 100 ids from 0x10000, so the second
// starts at 0x10064. Sinks can ask again on every call and get the same ids.
TEST(MailMsgRanges, OneStableRangePerGuid) {
    auto msg = Make("");
    CComPtr<IMailMsgPropertyManagement> mgmt;
    ASSERT_EQ(S_OK, msg->QueryInterface(IID_IMailMsgPropertyManagement, reinterpret_cast<void**>(&mgmt.p)));
    GUID a = {0x7DCC70E8, 0xF06A, 0x42ED, {0x89, 0xEE, 0xDC, 0xD2, 0xFB, 0xAD, 0x95, 0xA4}};
    GUID b = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    DWORD first = 0, again = 0, other = 0;
    EXPECT_EQ(S_OK, mgmt->AllocPropIDRange(&a, 100, &first));
    EXPECT_EQ(DWORD(IMMPID_CP_START), first);
    EXPECT_EQ(S_OK, mgmt->AllocPropIDRange(&a, 100, &again));
    EXPECT_EQ(first, again);
    EXPECT_EQ(S_OK, mgmt->AllocPropIDRange(&b, 5, &other));
    EXPECT_EQ(first + 100, other);
    // The second GUID owns five ids. Granting a sixth could run into a range given out later, so
    // the larger count is refused.
    EXPECT_EQ(E_INVALIDARG, mgmt->AllocPropIDRange(&b, 6, &other));
    EXPECT_EQ(E_INVALIDARG, mgmt->AllocPropIDRange(&b, 0, &other));
    // Neither the repeated request nor the two refused ones may add an entry.
    ASSERT_EQ(2u, MailMsgOf(msg)->Ranges().size());
}

TEST(MailMsgRecipients, WriteListReplacesTheDeliveryList) {
    auto msg = Make("", {"s@x", {"a@x", "b@x"}, false});
    CComPtr<IMailMsgRecipients> rcpt;
    ASSERT_EQ(S_OK, msg->QueryInterface(IID_IMailMsgRecipients, reinterpret_cast<void**>(&rcpt.p)));
    CComPtr<IMailMsgRecipientsAdd> list;
    ASSERT_EQ(S_OK, rcpt->AllocNewList(&list.p));
    LPCSTR names[] = {"spam@quarantine.example"};
    DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
    // Starts at 99 so that the index 0 expected below must have been written by the call.
    DWORD index = 99;
    // Names and ids are parallel arrays: ids[i] says what kind of name names[i] is. The index
    // returned is the recipient's place in the new list.
    EXPECT_EQ(S_OK, list->AddPrimary(1, names, ids, &index, nullptr, 0));
    EXPECT_EQ(0u, index);
    // Filling the list does not touch delivery. Only WriteList does, and it drops both envelope
    // recipients instead of adding to them.
    EXPECT_FALSE(MailMsgOf(msg)->RecipientsRewritten());
    EXPECT_EQ(S_OK, rcpt->WriteList(list));
    EXPECT_TRUE(MailMsgOf(msg)->RecipientsRewritten());
    EXPECT_EQ(std::vector<std::string>{"spam@quarantine.example"}, MailMsgOf(msg)->Recipients());
}

TEST(MailMsgRecipients, MalformedAddressesAreRefused) {
    auto msg = Make("");
    CComPtr<IMailMsgRecipients> rcpt;
    ASSERT_EQ(S_OK, msg->QueryInterface(IID_IMailMsgRecipients, reinterpret_cast<void**>(&rcpt.p)));
    CComPtr<IMailMsgRecipientsAdd> list;
    ASSERT_EQ(S_OK, rcpt->AllocNewList(&list.p));
    // Covers a missing part on either side of the "@", blanks, control characters, brackets and a
    // comma joining two addresses. The entry with a line break matters most: placed in an SMTP
    // dialogue, it would read as a second RCPT command.
    const char* bad[] = {"",      "nobody",  "@x",   "a@", "a b@x", "a@x\r\nRCPT TO:<c@y>",
                         "<a@x>", "a@x,b@y", "a\t@x"};
    DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
    for (const char* address : bad) {
        SCOPED_TRACE(address);
        LPCSTR names[] = {address};
        EXPECT_EQ(E_INVALIDARG, list->AddPrimary(1, names, ids, nullptr, nullptr, 0));
    }
    LPCSTR none[] = {nullptr};
    // A null name is refused like a malformed one, and so is a call that names no recipient at
    // all.
    EXPECT_EQ(E_INVALIDARG, list->AddPrimary(1, none, ids, nullptr, nullptr, 0));
    EXPECT_EQ(E_INVALIDARG, list->AddPrimary(0, none, ids, nullptr, nullptr, 0));
    DWORD count = 9;
    EXPECT_EQ(S_OK, list->Count(&count));
    // No refused call may leave a partial entry, or a later WriteList would deliver to it.
    EXPECT_EQ(0u, count);
}

// Plays the sink through the COM interface and the transport through the access interface on the
// same object, and checks that what one sets the other reads.
TEST(SmtpInCommandContext, KeepsWhatTheSinkAnswers) {
    CComPtr<ISmtpInCommandContext> ctx;
    ASSERT_EQ(S_OK, CreateSmtpInCommandContext("MAIL FROM:<s@x>", &ctx.p));
    SmtpInCommandAccess* access = SmtpInCommandOf(ctx);
    ASSERT_NE(nullptr, access);
    char text[] = "550 Rejected\r\n";
    // The size counts the terminating zero, and nothing after it is taken.
    EXPECT_EQ(S_OK, ctx->SetResponse(text, sizeof text + 10));
    EXPECT_EQ("550 Rejected\r\n", access->Response());
    EXPECT_EQ(S_OK, ctx->SetSmtpStatusCode(550));
    EXPECT_EQ(S_OK, ctx->SetProtocolErrorFlag(1));
    EXPECT_EQ(S_OK, ctx->SetCommandStatus(EXPE_DROP_SESSION));
    EXPECT_EQ(550u, access->SmtpStatusCode());
    EXPECT_EQ(1u, access->ProtocolErrorFlag());
    EXPECT_EQ(DWORD(EXPE_DROP_SESSION), access->CommandStatus());
    DWORD size = 0;
    EXPECT_EQ(S_OK, ctx->QueryResponseSize(&size));
    // "550 Rejected\r\n" is 14 characters, plus one for the zero.
    EXPECT_EQ(15u, size);

    // Four bytes hold "MAIL" but not its zero, so the first call fails and sets n to 5. The second
    // call passes that n on as the size of the larger buffer.
    char keyword[4];
    DWORD n = sizeof keyword;
    EXPECT_EQ(kTooSmall, ctx->QueryCommandKeyword(keyword, &n));
    EXPECT_EQ(5u, n);
    char word[5];
    EXPECT_EQ(S_OK, ctx->QueryCommandKeyword(word, &n));
    EXPECT_STREQ("MAIL", word);
}

// The rows cover which code wins, the fallback to 451, and control characters. CR and LF each
// become a blank, so "250 OK" on a second line ends up as text within the first. The
// control-character text is split into several literals because a hex escape takes every hex digit
// that follows: "\x01b" would be a single escape.
TEST(SmtpInCommandContext, ReplyLineIsOneSafeLine) {
    struct Case {
        DWORD status;
        std::string text;
        std::string reply;
    } cases[] = {
        {550, "550 Message rejected as spam\r\n", "550 Message rejected as spam"},
        {421, "Connection dropped\r\n", "421 Connection dropped"},
        {550, "421 own code\r\n", "550 own code"},
        {0, "452 from the text", "452 from the text"},
        {0, "no code", "451 no code"},
        {550, "deleted <id@x>\r\n250 OK\r\n", "550 deleted <id@x>  250 OK"},
        {550,
         "a\x01"
         "b\x7F"
         "c",
         "550 a b c"},
        {550, "", "550"},
        {99, "x", "451 x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.reply, FormatSmtpReply(c.status, c.text));
    }
    // The code and blank plus 2000 characters would be 2004 bytes; the cut counts the whole line,
    // not only the text.
    EXPECT_EQ(510u, FormatSmtpReply(550, std::string(2000, 'x')).size());
}

} // namespace
