// The message object over an existing message: opening it from a stream, what it
// reports of it, header edits that leave every other byte alone, and Save through the
// same stream; HTML bodies of new messages.
#include "platform/automation/ObjIdl.h"
#include "platform/com/Atl.h"
#include "platform/mail/Cdo.h"

#include <gtest/gtest.h>

namespace {

using namespace CDO;

// Takes the length from the BSTR itself, so embedded nulls are kept. A null BSTR counts as the
// empty string, as COM prescribes.
std::wstring W(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// Reads the memory behind the stream, so the current seek position does not matter. The size has
// to come from Stat, since the memory block can be larger than the stream's content.
std::string Bytes(IStream* stream) {
    HGLOBAL h = nullptr;
    EXPECT_EQ(S_OK, GetHGlobalFromStream(stream, &h));
    STATSTG st;
    stream->Stat(&st, STATFLAG_NONAME);
    const char* p = static_cast<const char*>(GlobalLock(h));
    std::string out(p, size_t(st.cbSize.QuadPart));
    GlobalUnlock(h);
    return out;
}

// Keeps the message, its data source and the stream alive together, so a test can edit through the
// first, save through the second and look at the bytes of the third.
struct Opened {
    CComPtr<IMessage> message;
    CComPtr<IDataSource> source;
    CComPtr<IStream> stream;
};

Opened Open(const std::string& text) {
    Opened o;
    EXPECT_EQ(S_OK, CreateMessage(&o.message.p));
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &o.stream.p));
    ULONG n = 0;
    o.stream->Write(text.data(), ULONG(text.size()), &n);
    // Left at its end on purpose: opening reads from the start.
    EXPECT_EQ(S_OK, o.message->get_DataSource(&o.source.p));
    EXPECT_EQ(S_OK, o.source->OpenObject(o.stream, CComBSTR(L"IStream")));
    return o;
}

// The two bodies use different charsets on purpose: the byte E9 in ISO-8859-1 and the bytes C3 A9
// in UTF-8 both mean U+00E9. Decoding one part with the other's charset would therefore give a
// wrong text.
const std::string kAlternative = "From: =?utf-8?Q?J=C3=B6rg?= <j@example.test>\r\n"
                                 "To: a@example.test\r\n"
                                 "Subject: Hello\r\n"
                                 "MIME-Version: 1.0\r\n"
                                 "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
                                 "\r\n"
                                 "--b1\r\n"
                                 "Content-Type: text/plain; charset=iso-8859-1\r\n"
                                 "Content-Transfer-Encoding: quoted-printable\r\n"
                                 "\r\n"
                                 "caf=E9\r\n"
                                 "--b1\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n"
                                 "\r\n"
                                 "<p>caf\xC3\xA9</p>\r\n"
                                 "--b1--\r\n";

TEST(DataSource, OpenedMessageReportsItsFieldsAndBodies) {
    Opened o = Open(kAlternative);
    CComBSTR from, subject, text, html, to;
    EXPECT_EQ(S_OK, o.message->get_From(&from));
    EXPECT_EQ(L"J\u00f6rg <j@example.test>", W(from));
    EXPECT_EQ(S_OK, o.message->get_To(&to));
    EXPECT_EQ(L"a@example.test", W(to));
    EXPECT_EQ(S_OK, o.message->get_Subject(&subject));
    EXPECT_EQ(L"Hello", W(subject));
    EXPECT_EQ(S_OK, o.message->get_TextBody(&text));
    EXPECT_EQ(L"caf\u00e9", W(text)); // the line end before a boundary is the boundary's
    EXPECT_EQ(S_OK, o.message->get_HTMLBody(&html));
    EXPECT_EQ(L"<p>caf\u00e9</p>", W(html));

    // A message without an HTML part is no error: the getter answers S_OK with an empty string.
    Opened plain = Open("Subject: x\r\n\r\nonly text\r\n");
    CComBSTR none;
    EXPECT_EQ(S_OK, plain.message->get_HTMLBody(&none));
    EXPECT_EQ(L"", W(none));
}

// Except for the encoded case, the whole saved stream is compared, so a changed byte in another
// field, the blank line or the body fails the test as surely as a wrong subject.
TEST(DataSource, SubjectEditChangesThatFieldOnly) {
    struct Case {
        const char* what;
        std::string in;
        std::wstring subject;
        // Expected bytes of the entire stream after Save. The first case derives them from the
        // input by swapping the 14 characters of "Subject: Hello", which ties the rest to the
        // original.
        std::string out;
    } cases[] = {
        {"replaced", kAlternative, L"[SPAM] Hello",
         std::string(kAlternative).replace(kAlternative.find("Subject: Hello"), 14, "Subject: [SPAM] Hello")},
        {"folded field replaced whole", "Subject: a\r\n b\r\nX: 1\r\n\r\nbody", L"new",
         "Subject: new\r\nX: 1\r\n\r\nbody"},
        {"added when missing, LF message", "X: 1\n\nbody\n", L"new", "X: 1\nSubject: new\n\nbody\n"},
        {"non-ASCII encoded", "Subject: a\r\n\r\n", L"\u00e9t\u00e9",
         "Subject: =?utf-8?b?w6l0w6k=?=\r\n\r\n"},
        // Shorter than before: Save cuts the stream to the new length.
        {"shorter", "Subject: a long subject\r\n\r\nbody", L"s", "Subject: s\r\n\r\nbody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o = Open(c.in);
        ASSERT_EQ(S_OK, o.message->put_Subject(CComBSTR(c.subject.c_str())));
        ASSERT_EQ(S_OK, o.source->Save());
        std::string saved = Bytes(o.stream);
        if (std::string(c.what) == "non-ASCII encoded") {
            // The encoder may pick either encoding; what counts is the round trip.
            CComBSTR back;
            o.message->get_Subject(&back);
            EXPECT_EQ(c.subject, W(back));
            // Searching backwards from position 0 can match only at the very start, so the encoded
            // field must still open the message.
            EXPECT_EQ(0u, saved.rfind("Subject: =?", 0)) << saved;
            // The encoded word must be followed directly by the field's line end and the blank
            // line, with nothing written in between.
            EXPECT_NE(std::string::npos, saved.find("?=\r\n\r\n")) << saved;
        } else {
            EXPECT_EQ(c.out, saved);
        }
    }
    Opened o = Open("Subject: a\r\n\r\n");
    // Written as it is, the line break would end the Subject field and start a Bcc field of its
    // own, so the value has to be refused.
    EXPECT_EQ(E_INVALIDARG, o.message->put_Subject(CComBSTR(L"a\r\nBcc: x@y")));
}

// Save needs an object opened before it and answers E_UNEXPECTED without one. OpenObject tells a
// wrong interface name (E_INVALIDARG) from a missing object (E_POINTER).
TEST(DataSource, MisuseFails) {
    CComPtr<IMessage> message;
    ASSERT_EQ(S_OK, CreateMessage(&message.p));
    CComPtr<IDataSource> source;
    ASSERT_EQ(S_OK, message->get_DataSource(&source.p));
    EXPECT_EQ(E_UNEXPECTED, source->Save());
    CComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream.p));
    EXPECT_EQ(E_INVALIDARG, source->OpenObject(stream, CComBSTR(L"IMessage")));
    EXPECT_EQ(E_POINTER, source->OpenObject(nullptr, CComBSTR(L"IStream")));
}

TEST(HtmlBody, NewMessageCarriesBothBodies) {
    CComPtr<IMessage> message;
    ASSERT_EQ(S_OK, CreateMessage(&message.p));
    message->put_From(CComBSTR(L"a@example.test"));
    message->put_TextBody(CComBSTR(L"plain"));
    message->put_HTMLBody(CComBSTR(L"<b>html</b>"));
    CComBSTR html;
    EXPECT_EQ(S_OK, message->get_HTMLBody(&html));
    EXPECT_EQ(L"<b>html</b>", W(html));
    CComBSTR text;
    ASSERT_EQ(S_OK, message->GetMessageText(&text));
    // GetMessageText packs the message's bytes into the BSTR, so the size is its byte length; read
    // as wide characters, two bytes would merge into one.
    std::string bytes(reinterpret_cast<const char*>(text.m_str), SysStringByteLen(text));
    EXPECT_NE(std::string::npos, bytes.find("multipart/alternative")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("<b>html</b>")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find("plain")) << bytes;
}

} // namespace
