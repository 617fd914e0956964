// Bodies of existing messages: where a reader finds them, and a rewrite of the text
// and HTML bodies that leaves every other part, attachment and header as it was. The
// results are read back with GMime, an independent reader.
#include "platform/automation/ObjIdl.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/mail/Cdo.h"
#include "platform/base/WinError.h"
#include "platform/mail/MimeBodyEdit.h"
#include "platform/mail/MimeEntity.h"
#include "testsupport/ParsedMail.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace CDO;

using testsupport::Crlf;

// Drops a CR only when an LF follows and keeps a lone one, so "a\r\nb\rc" becomes "a\nb\rc". This
// lets texts from GMime and from the reader be compared without regard to the line end.
std::string Lf(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

// What GMime reads from a message: its structure and its text parts (decoded to UTF-8).
struct Reading {
    // The nesting written as text, for example multipart/mixed(text/plain,application/pdf). One
    // string comparison then covers the types, their order and their depth.
    std::string structure;
    std::vector<std::pair<std::string, std::string>> texts; // (type, text) in order
    bool parsed = false;

    // When GMime cannot build a message, parsed stays false and the other two members stay empty.
    // Callers should therefore check parsed before they trust an empty structure.
    explicit Reading(const std::string& message) {
        g_mime_init();
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
        if (m) {
            parsed = true;
            Walk(g_mime_message_get_mime_part(m));
            g_object_unref(m);
        }
        g_object_unref(parser);
        g_object_unref(stream);
    }
    // Walks the parts depth first and in order, so texts follows the order of the message. Text
    // parts marked as attachments appear in structure but not in texts, since they are not bodies.
    void Walk(GMimeObject* o) {
        GMimeContentType* t = g_mime_object_get_content_type(o);
        std::string type = std::string(g_mime_content_type_get_media_type(t)) + "/" +
                           g_mime_content_type_get_media_subtype(t);
        structure += type;
        if (GMIME_IS_MULTIPART(o)) {
            structure += "(";
            int n = g_mime_multipart_get_count(GMIME_MULTIPART(o));
            for (int i = 0; i < n; ++i) {
                if (i)
                    structure += ",";
                Walk(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
            }
            structure += ")";
        } else if (GMIME_IS_TEXT_PART(o) && !g_mime_part_is_attachment(GMIME_PART(o))) {
            // GMime undoes the transfer encoding and the charset here. The result may be null,
            // which counts as empty, and it belongs to the caller, hence the g_free.
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
            texts.push_back({type, Lf(text ? text : "")});
            g_free(text);
        }
    }
    std::string Text(const std::string& type) const {
        for (const auto& t : texts)
            if (t.first == type)
                return t.second;
        return "<none>";
    }
};

// The header fields every fixture message starts with; they must come out unchanged.
const std::string kHead = "Received: from client.example.test (client [192.0.2.7])\n"
                          "\tby mx.example.test with ESMTP id 4711;\n"
                          "\tSun, 27 Dec 2026 06:00:00 +0000\n"
                          "From: Ann Sender <ann@example.test>\n"
                          "To: bob@example.test\n"
                          "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\n"
                          "Message-ID: <m1@example.test>\n";

// Starts with its own header fields, so it can follow a delimiter line as a part, or follow kHead
// directly and make the PDF the whole message.
const std::string kPdf = "Content-Type: application/pdf; name=\"report.pdf\"\n"
                         "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                         "Content-Transfer-Encoding: base64\n"
                         "\n"
                         "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\n"
                         "eJwr5HIK4TI2UzA3NVEoSuUKL+RyCgEAKzwEZQplbmRzdHJlYW0KZW5kb2JqCg==\n";

// The Content-ID is what the HTML in RelatedHtmlWithImage refers to with its cid: address.
const std::string kImage = "Content-Type: image/png\n"
                           "Content-ID: <logo@example.test>\n"
                           "Content-Transfer-Encoding: base64\n"
                           "\n"
                           "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAE\n";

// Serves as bytes that must stay the same; the tests compare it and do not verify it as a
// signature.
const std::string kSignature = "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\n"
                               "Content-Transfer-Encoding: base64\n"
                               "Content-Disposition: attachment; filename=\"smime.p7s\"\n"
                               "\n"
                               "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwEA\n";

// One message, the bodies to write into it and what must come out. The texts use "\n" for
// legibility; the test turns the message and the kept pieces into CR LF before use.
struct Case {
    const char* name;
    std::string message;           // with "\n" line ends; written with CR LF
    const char* textDisclaimer;    // null: the text body is not written
    const char* htmlDisclaimer;    // null: the HTML body is not written
    std::string oldText, oldHtml;  // the bodies as read before ("<none>" when absent)
    std::string structure;         // after the rewrite
    std::vector<std::string> kept; // pieces that must come out byte for byte
};

// The expected structures show where a missing body goes. A lone text and its new counterpart
// share a new multipart/alternative; inside multipart/mixed only the text part is wrapped, and the
// attachments stay beside it. A multipart/related moves as a whole, so the image stays with its
// HTML. Old texts end in "\n" when the text is the whole message but not inside a multipart, where
// the last line end belongs to the delimiter.
std::vector<Case> Cases() {
    const std::string mime = "MIME-Version: 1.0\n";
    return {
        {"OnlyText",
         kHead + mime + "Content-Type: text/plain; charset=us-ascii\n\nHello\n",
         "Bye",
         "<p>Bye</p>",
         "Hello\n",
         "<none>",
         "multipart/alternative(text/plain,text/html)",
         {}},
        {"OnlyHtml",
         kHead + mime + "Content-Type: text/html; charset=utf-8\n\n<html><body>Hi</body></html>\n",
         "Bye",
         nullptr,
         "<none>",
         "<html><body>Hi</body></html>\n",
         "multipart/alternative(text/plain,text/html)",
         {"Content-Type: text/html; charset=utf-8\n\n<html><body>Hi</body></html>\n"}},
        {"Alternative",
         kHead + mime +
             "Content-Type: multipart/alternative; boundary=\"alt\"\n\nThis is a preamble.\n"
             "--alt\nContent-Type: text/plain; charset=us-ascii\n\nHello\n"
             "--alt\nContent-Type: text/html; charset=us-ascii\n\n<b>Hello</b>\n"
             "--alt--\nAn epilogue.\n",
         "Bye",
         "<i>Bye</i>",
         "Hello",
         "<b>Hello</b>",
         "multipart/alternative(text/plain,text/html)",
         {"\nThis is a preamble.\n--alt\n", "--alt--\nAn epilogue.\n"}},
        {"MixedWithAlternativeAndAttachment",
         kHead + mime +
             "Content-Type: multipart/mixed; boundary=\"mix\"\n\n"
             "--mix\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
             "--alt\nContent-Type: text/plain\n\nHello\n"
             "--alt\nContent-Type: text/html\n\n<b>Hello</b>\n"
             "--alt--\n"
             "--mix\n" +
             kPdf + "--mix--\n",
         "Bye",
         "<i>Bye</i>",
         "Hello",
         "<b>Hello</b>",
         "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)",
         {"--mix\n" + kPdf + "--mix--\n"}},
        {"TextWithAttachmentGainsAnAlternative",
         kHead + mime + "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n" +
             "Content-Type: text/plain; charset=us-ascii\n\nHello\n--mix\n" + kPdf + "--mix--\n",
         "Bye",
         "<i>Bye</i>",
         "Hello",
         "<none>",
         "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)",
         {"--mix\n" + kPdf + "--mix--\n"}},
        {"RelatedHtmlWithImage",
         kHead + mime + "Content-Type: multipart/related; boundary=\"rel\"\n\n" +
             "--rel\nContent-Type: text/html\n\n<img src=\"cid:logo@example.test\">\n--rel\n" + kImage +
             "--rel--\n",
         "Bye",
         "<i>Bye</i>",
         "<none>",
         "<img src=\"cid:logo@example.test\">",
         "multipart/alternative(text/plain,multipart/related(text/html,image/png))",
         {"--rel\n" + kImage + "--rel--"}},
        {"NoTextPartAtAll",
         kHead + mime + kPdf,
         "Bye",
         nullptr,
         "<none>",
         "<none>",
         "multipart/mixed(text/plain,application/pdf)",
         {kPdf}},
        {"OnlyAttachmentsInAMixedPart",
         kHead + mime + "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n" + kPdf + "--mix\n" +
             kImage + "--mix--\n",
         "Bye",
         "<i>Bye</i>",
         "<none>",
         "<none>",
         "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf,image/png)",
         {"--mix\n" + kPdf + "--mix\n" + kImage + "--mix--\n"}},
        {"NoMimeAtAll", kHead + "\nHello\n", "Bye", nullptr, "Hello\n", "<none>", "text/plain", {}},
        {"AnEmptyBody",
         kHead + mime + "Content-Type: text/plain\n\n",
         "Bye",
         nullptr,
         "",
         "<none>",
         "text/plain",
         {}},
    };
}

class BodyRewrite : public ::testing::TestWithParam<Case> {};

// Checks each rewrite in three ways: by the bytes that must survive, by what GMime reads from the
// result, and by what ReadMimeBodies gets back from it.
TEST_P(BodyRewrite, AppendsToTheBodiesAndKeepsEveryOtherByte) {
    const Case& c = GetParam();
    std::string message = Crlf(c.message);
    MimeBodies before;
    ReadMimeBodies(message, before);
    Reading original(message);
    // The has flags are checked together with the texts, so a body that is empty but present must
    // not be reported as absent.
    EXPECT_EQ(c.oldText, before.hasText ? Lf(platform::ToUtf8(before.text)) : "<none>");
    EXPECT_EQ(c.oldHtml, before.hasHtml ? Lf(platform::ToUtf8(before.html)) : "<none>");
    // The sink's rule: old text, CR LF, disclaimer, CR LF.
    std::wstring text =
        before.text + L"\r\n" + platform::FromUtf8(c.textDisclaimer ? c.textDisclaimer : "") + L"\r\n";
    std::wstring html =
        before.html + L"\r\n" + platform::FromUtf8(c.htmlDisclaimer ? c.htmlDisclaimer : "") + L"\r\n";
    std::string out;
    // Starts at a value the test does not expect, so the 0 checked below must have been written by
    // the call.
    unsigned left = 99;
    // A null pointer means that this body is not to be written; it is not a request to empty it.
    ASSERT_EQ(S_OK, EditMimeBodies(message, c.textDisclaimer ? &text : nullptr,
                                   c.htmlDisclaimer ? &html : nullptr, out, &left));
    EXPECT_EQ(0u, left);

    // Found at offset 0, which means that nothing was put before the original header fields and
    // none of them was changed or folded anew.
    EXPECT_EQ(0u, out.find(Crlf(kHead))) << out;
    for (const std::string& piece : c.kept)
        EXPECT_NE(std::string::npos, out.find(Crlf(piece))) << piece << "\n---\n" << out;
    Reading after(out);
    ASSERT_TRUE(after.parsed);
    EXPECT_EQ(c.structure, after.structure) << out;
    EXPECT_EQ(c.textDisclaimer ? Lf(platform::ToUtf8(text)) : original.Text("text/plain"),
              after.Text("text/plain"))
        << out;
    EXPECT_EQ(c.htmlDisclaimer ? Lf(platform::ToUtf8(html)) : original.Text("text/html"),
              after.Text("text/html"))
        << out;
    // Read back by the same rules, the bodies are what was written.
    MimeBodies again;
    ReadMimeBodies(out, again);
    if (c.textDisclaimer) {
        // Compared without Lf, so the CR LF line ends must come back as well.
        EXPECT_EQ(text, again.text);
    }
    if (c.htmlDisclaimer) {
        EXPECT_EQ(html, again.html);
    }
}

// The names become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Messages, BodyRewrite, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A rewrite inside a signed part would break its signature, and an encrypted body cannot be
// extended without its key. Such parts must keep their bytes, and the caller must learn through
// S_FALSE and the bits in left which bodies were not written.
TEST(BodyRewriteProtected, SignedAndEncryptedPartsAreLeftUntouchedAndReported) {
    const std::string mime = "MIME-Version: 1.0\n";
    struct {
        const char* name;
        std::string message;
        // The bits expected from the rewrite. The same bits must match the protected flags of
        // ReadMimeBodies, so a caller can know beforehand which body will be left.
        unsigned left;
    } cases[] = {
        {"Signed",
         kHead + mime +
             "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"sig\"\n\n"
             "--sig\nContent-Type: text/plain\n\nSigned text\n--sig\n" +
             kSignature + "--sig--\n",
         kMimeTextLeft | kMimeHtmlLeft},
        {"Encrypted",
         kHead + mime +
             "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"
             "Content-Transfer-Encoding: base64\n\nMIAGCSqGSIb3DQEHA6CAMIACAQAxggE=\n",
         kMimeTextLeft | kMimeHtmlLeft},
        {"SignedFirstInAMixedPart",
         kHead + mime + "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n" +
             "Content-Type: multipart/signed; boundary=\"sig\"\n\n--sig\nContent-Type: text/plain\n\nSigned\n"
             "--sig\n" +
             kSignature + "--sig--\n--mix\n" + kPdf + "--mix--\n",
         kMimeTextLeft | kMimeHtmlLeft},
        {"SignedHtmlBesideAPlainText",
         kHead + mime + "Content-Type: multipart/alternative; boundary=\"alt\"\n\n" +
             "--alt\nContent-Type: text/plain\n\nPlain\n--alt\n" +
             "Content-Type: multipart/signed; boundary=\"sig\"\n\n--sig\nContent-Type: "
             "text/html\n\n<b>S</b>\n"
             "--sig\n" +
             kSignature + "--sig--\n--alt--\n",
         kMimeHtmlLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = Crlf(c.message);
        MimeBodies bodies;
        ReadMimeBodies(message, bodies);
        EXPECT_EQ(bool(c.left & kMimeTextLeft), bodies.textProtected);
        EXPECT_EQ(bool(c.left & kMimeHtmlLeft), bodies.htmlProtected);
        std::wstring text = bodies.text + L"\r\nBye\r\n", html = bodies.html + L"\r\n<i>Bye</i>\r\n";
        std::string out;
        unsigned left = 0;
        // S_FALSE is also the answer when one of the two bodies was written, as in
        // SignedHtmlBesideAPlainText; left tells the two outcomes apart.
        ASSERT_EQ(S_FALSE, EditMimeBodies(message, &text, &html, out, &left));
        EXPECT_EQ(c.left, left);
        size_t signedAt = message.find("Content-Type: multipart/signed");
        if (signedAt == std::string::npos) {
            // The encrypted message is protected as a whole, so the output has to be identical to
            // the input.
            EXPECT_EQ(message, out);
        } else {
            // The signed part, from its header to its close delimiter, is unchanged.
            size_t signedEnd = message.find("--sig--") + 7;
            EXPECT_NE(std::string::npos, out.find(message.substr(signedAt, signedEnd - signedAt)));
            // Reached by SignedHtmlBesideAPlainText: its plain text lies outside the signed part
            // and does get the addition, so "Plain" becomes "Plain\nBye\n".
            if (!(c.left & kMimeTextLeft)) {
                EXPECT_EQ("Plain\nBye\n", Reading(out).Text("text/plain"));
            }
        }
    }
}

// The charset is kept when it can hold the new text and becomes UTF-8 when it cannot. The transfer
// encoding is kept too, except for 7bit, which cannot carry UTF-8 bytes and gives way to
// quoted-printable.
TEST(BodyRewriteCharsets, TheTextStaysInItsCharsetWhenItCanElseBecomesUtf8) {
    struct {
        const char* name;
        std::string contentFields; // of the one text part
        std::string content;
        const char* disclaimer;
        // Written in the letter case expected in the field itself: "ISO-8859-1" has to stay in
        // capitals when the charset is kept.
        const char* charsetAfter; // the charset parameter after the rewrite
        const char* encodingAfter;
    } cases[] = {
        {"Latin1QuotedPrintableKeepsItsCharset",
         "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
         "Gr=FC=DFe\n", "Vertraulich: \xc3\xa4\xc3\xb6\xc3\xbc", "ISO-8859-1", "quoted-printable"},
        {"Latin1CannotHoldTheDisclaimerSoItBecomesUtf8",
         "Content-Type: text/plain; charset=\"iso-8859-1\"; format=flowed\n"
         "Content-Transfer-Encoding: quoted-printable\n",
         "Gr=FC=DFe\n", "Vertraulich \xe2\x80\x93 \xe2\x82\xac \xf0\x9f\x98\x80", "utf-8",
         "quoted-printable"},
        {"Utf8Base64StaysBase64",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n", "R3LDvMOfZQo=\n",
         "\xe2\x80\x93 \xe2\x82\xac", "utf-8", "base64"},
        {"AsciiSevenBitBecomesQuotedPrintableUtf8",
         "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n", "Hello\n",
         "\xc3\x84rger", "utf-8", "quoted-printable"},
        {"EightBitKeepsItsEncoding",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
         "Gr\xc3\xbc\xc3\x9f"
         "e\n",
         "\xe2\x82\xac", "utf-8", "8bit"},
        {"Koi8rKeepsItsCharset",
         "Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: 8bit\n",
         "\xf0\xd2\xc9\xd7\xc5\xd4\n", "\xd0\x9f\xd0\xbe\xd0\xba\xd0\xb0", "koi8-r", "8bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = Crlf(kHead + "MIME-Version: 1.0\n" + c.contentFields + "\n") + c.content;
        // Gives the content its CR LF line ends, starting where it begins in the message. The step
        // of 2 passes the new CR and its LF; a smaller one would find the same LF again and the
        // loop would not end.
        for (size_t at = message.size() - c.content.size();
             (at = message.find('\n', at)) != std::string::npos; at += 2)
            message.insert(at, "\r");
        MimeBodies bodies;
        ReadMimeBodies(message, bodies);
        Reading before(message);
        // The reader and GMime have to agree on the input first, or a wrong text before the
        // rewrite could pass for a right one after it.
        EXPECT_EQ(before.Text("text/plain"), Lf(platform::ToUtf8(bodies.text)));
        std::wstring text = bodies.text + L"\r\n" + platform::FromUtf8(c.disclaimer) + L"\r\n";
        std::string out;
        ASSERT_EQ(S_OK, EditMimeBodies(message, &text, nullptr, out));
        EXPECT_EQ(0u, out.find(Crlf(kHead))) << out;
        Reading after(out);
        EXPECT_EQ(Lf(platform::ToUtf8(text)), after.Text("text/plain")) << out;
        MimeEntity root;
        ParseMimeEntity(out, root);
        // The parsed entity reports its charset in lower case, while the field keeps the spelling
        // of the message. So the lowered name is compared with the entity, and the original
        // spelling is searched for in the field.
        std::string charset = c.charsetAfter;
        for (char& ch : charset)
            ch = char(g_ascii_tolower(ch));
        EXPECT_EQ(charset, root.charset);
        EXPECT_NE(std::string::npos, FindMimeField(root, "Content-Type")->value.find(c.charsetAfter)) << out;
        EXPECT_EQ(c.encodingAfter, root.encoding);
        // Only the charset parameter of a kept Content-Type field changes.
        if (std::string(c.contentFields).find("format=flowed") != std::string::npos) {
            // The quoted charset value is replaced where it stands, and format=flowed stays after
            // it. Losing that parameter would change how a reader joins the lines.
            EXPECT_EQ("text/plain; charset=utf-8; format=flowed", FindMimeField(root, "Content-Type")->value);
        }
    }
}

TEST(BodyRewriteHostile, DecodedTextNeverWritesADelimiterOfTheEnclosingPart) {
    // The quoted-printable text decodes to lines that look like the outer boundary;
    // written back, they must stay content.
    std::string message =
        Crlf(kHead +
             "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix\"\n\n"
             "--mix\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
             "=2D-mix\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx=\n"
             "=2D-mix--\n--mix\n" +
             kPdf + "--mix--\n");
    MimeBodies bodies;
    ReadMimeBodies(message, bodies);
    // "=2D" decodes to a dash, which gives the line "--mix". The "=" at the end of the next line
    // is a soft break and joins the 74 letters to "--mix--". That makes 81 characters, more than
    // the 76 that quoted-printable allows, so a writer has to fold close to the dashes.
    ASSERT_EQ(L"--mix\r\n" + std::wstring(74, L'x') + L"--mix--", bodies.text);
    std::wstring text = bodies.text + L"\r\nBye\r\n";
    std::string out;
    ASSERT_EQ(S_OK, EditMimeBodies(message, &text, nullptr, out));
    Reading after(out);
    // A text line taken for the delimiter would add a part or cut off the PDF, and either would
    // change this structure.
    EXPECT_EQ("multipart/mixed(text/plain,application/pdf)", after.structure) << out;
    EXPECT_EQ(Lf(platform::ToUtf8(text)), after.Text("text/plain")) << out;
    EXPECT_NE(std::string::npos, out.find(Crlf("--mix\n" + kPdf + "--mix--\n")));
}

// Text cannot be written back in an encoding that the rewrite does not know. The field must
// therefore name the new encoding, or readers would decode the new content by the wrong rule.
TEST(BodyRewriteHostile, AnUnknownTransferEncodingIsRewrittenAsQuotedPrintable) {
    std::string message =
        Crlf(kHead + "MIME-Version: 1.0\nContent-Type: text/plain\n"
                     "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n#86)C\n`\nend\n");
    MimeBodies bodies;
    ReadMimeBodies(message, bodies);
    std::wstring text = bodies.text + L"\r\nBye\r\n";
    std::string out;
    ASSERT_EQ(S_OK, EditMimeBodies(message, &text, nullptr, out));
    MimeEntity root;
    ParseMimeEntity(out, root);
    EXPECT_EQ("quoted-printable", root.encoding);
    MimeBodies again;
    ReadMimeBodies(out, again);
    // Whatever the reader made of the unknown content before the rewrite, it must get the same
    // text back afterwards with the addition.
    EXPECT_EQ(text, again.text);
}

// Broken headers, delimiters and charsets have no single right reading, so no structure is
// expected here. What must hold is the round trip: the reader gets back the text that was written,
// and GMime can still parse the message.
TEST(BodyRewriteHostile, MalformedMessagesStillReadBackWhatWasWritten) {
    struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"Empty", ""},
        {"HeaderWithoutLineEndAtTheEnd", "From: a@b\r\nX-Last: value"},
        {"NulBytesInUtf8Text",
         std::string("Content-Type: text/plain; charset=utf-8\r\n\r\na\0b\xc3\xa4\r\n", 42)},
        {"UnreadableCharsetParameter",
         "Content-Type: text/plain; charset=iso-8859-\xd2\xf2 junk=\"x\r\n\r\nGr\xfc\xdf"
         "e\r\n"},
        {"EmptyPartRightBeforeTheNextDelimiter",
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\n--m\r\nContent-Type: "
         "text/html\r\n\r\nx\r\n--m--\r\n"},
        // The only part is empty and the HTML body is added after it.
        {"EmptyLastPartBeforeAnAddedOne",
         "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n--a--\r\n"},
        {"DelimiterEndsTheMessage", "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r"},
        {"NonFieldLineInTheHeader", "Fra@b\r\x1aSubject: p\n\rb\r\r\n\r\nHello\r\n"},
        // The enclosing delimiter takes the CR LF; the part's own CR stays text.
        {"CrAtTheEndOfAPartIsNoLineEnd",
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
         "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\n"
         "--a\r\r\n--m--\r\n"},
    };
    // Takes out every CR, so the comparison covers the characters and the LF breaks but not the
    // form of each line end, which these messages mix.
    auto withoutCr = [](const std::wstring& text) {
        std::wstring out;
        for (wchar_t c : text)
            if (c != L'\r')
                out += c;
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MimeBodies bodies;
        ReadMimeBodies(c.message, bodies);
        // The euro sign has no place in US-ASCII or ISO-8859-1, so the text cannot simply stay in
        // one of those charsets.
        std::wstring text = bodies.text + L"\r\nBye \u00e4\u20ac\r\n",
                     html = bodies.html + L"\r\n<i>Bye</i>\r\n";
        std::string out;
        ASSERT_EQ(S_OK, EditMimeBodies(c.message, &text, &html, out));
        MimeBodies again;
        ReadMimeBodies(out, again);
        EXPECT_EQ(withoutCr(text), withoutCr(again.text)) << out;
        EXPECT_EQ(withoutCr(html), withoutCr(again.html)) << out;
        // The two checks above use the module's own reader on both sides; this one makes sure that
        // an outside reader accepts the result as well.
        EXPECT_TRUE(Reading(out).parsed);
    }
}

// The message decides the line end, not the text handed in. The text comes with CR LF, yet the
// output must not hold a single CR, not even in the delimiters of the newly added multipart.
TEST(BodyRewriteLineEnds, AMessageWithBareLineFeedsKeepsThem) {
    std::string message = kHead + "MIME-Version: 1.0\nContent-Type: text/plain\n\nHello\n";
    std::wstring text = L"Hello\n\r\nBye\r\n", html = L"\r\n<i>Bye</i>\r\n";
    std::string out;
    ASSERT_EQ(S_OK, EditMimeBodies(message, &text, &html, out));
    EXPECT_EQ(std::string::npos, out.find('\r')) << out;
    EXPECT_EQ(0u, out.find(kHead));
    // The original "Hello\n" is followed by the CR LF that separates the addition, which gives the
    // empty line between "Hello" and "Bye".
    EXPECT_EQ("Hello\n\nBye\n", Reading(out).Text("text/plain"));
}

// With both bodies null there is nothing to write: the call succeeds and out receives the message
// byte for byte.
TEST(BodyRewriteUnchanged, NoBodyGivenLeavesTheMessageAsItIs) {
    std::string message = Crlf(kHead + "\nHello\n");
    std::string out;
    ASSERT_EQ(S_OK, EditMimeBodies(message, nullptr, nullptr, out));
    EXPECT_EQ(message, out);
}

TEST(MimeEntities, PartsAreCutAtTheirDelimiterLinesOnly) {
    // A line that only starts like the boundary, a delimiter with trailing blanks, a
    // part without headers and a missing close delimiter.
    std::string message =
        Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
             "--bc is not a delimiter\n--b  \n\nno headers\n--b\nlast part");
    // The offsets in the parsed entities count from the start of this string, so it has to stay
    // unchanged as long as they are used.
    MimeEntity root;
    ParseMimeEntity(message, root);
    // Three parts mean that "--bc" was not taken for a delimiter, while "--b" with two trailing
    // blanks was.
    ASSERT_EQ(3u, root.children.size());
    // The range from contentBegin to end leaves out the part's header and the line end before the
    // next delimiter, so the expected texts have no "\n" at their end.
    auto content = [&](const MimeEntity& e) {
        return message.substr(e.contentBegin, e.end - e.contentBegin);
    };
    EXPECT_EQ("--bc is not a delimiter", content(root.children[0]));
    EXPECT_EQ("no headers", content(root.children[1]));
    EXPECT_EQ("last part", content(root.children[2]));
    // Without a close delimiter, closeBegin is the end of the message, and the last part runs up
    // to there.
    EXPECT_EQ(message.size(), root.closeBegin);
}

// Each round opens another multipart inside the one before, 8 levels deeper than the parser
// follows. The limit keeps the depth of nesting from being set by the message alone.
TEST(MimeEntities, NestingDeeperThanTheLimitIsOpaque) {
    std::string message;
    for (int i = 0; i < kMimeMaxDepth + 8; ++i)
        message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                   std::to_string(i) + "\r\n";
    message += "\r\nbottom\r\n";
    MimeEntity root;
    ParseMimeEntity(message, root);
    int depth = 0;
    // Goes down through the first children and counts the steps. The entity at the limit has no
    // children although its header still says multipart, and that ends the loop.
    for (const MimeEntity* e = &root; !e->children.empty(); e = &e->children[0])
        ++depth;
    EXPECT_EQ(kMimeMaxDepth, depth);
    std::wstring text = L"x\r\n";
    std::string out;
    // A text must still find a place in such a message, so the edit has to succeed and not fail at
    // the limit.
    EXPECT_EQ(S_OK, EditMimeBodies(message, &text, nullptr, out));
}

// The message object opened from a stream hands its bodies to the rewrite and saves
// what it wrote, or answers S_FALSE for a signed body and saves the message unchanged.
TEST(BodyRewriteThroughTheMessage, BodiesSetOnAnOpenedMessageAreSavedAsTheRewriteWritesThem) {
    struct {
        const char* name;
        std::string message;
        // What put_TextBody and put_HTMLBody must answer. S_FALSE is a success code in COM, so a
        // caller that tests for failure alone would not notice that the body was left as it was.
        HRESULT textResult, htmlResult;
    } cases[] = {
        {"Plain", Crlf(kHead + "\nHello\n"), S_OK, S_OK},
        {"Signed",
         Crlf(kHead +
              "MIME-Version: 1.0\nContent-Type: multipart/signed; boundary=\"sig\"\n\n"
              "--sig\nContent-Type: text/plain\n\nSigned\n--sig\n" +
              kSignature + "--sig--\n"),
         S_FALSE, S_FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IMessage> message;
        ASSERT_EQ(S_OK, CreateMessage(&message.p));
        CComPtr<IStream> stream;
        ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream.p));
        ULONG n = 0;
        // The stream now stands at its end, and OpenObject still has to read the message from its
        // start.
        stream->Write(c.message.data(), ULONG(c.message.size()), &n);
        CComPtr<IDataSource> source;
        ASSERT_EQ(S_OK, message->get_DataSource(&source.p));
        ASSERT_EQ(S_OK, source->OpenObject(stream, CComBSTR(L"IStream")));
        CComBSTR text, html;
        ASSERT_EQ(S_OK, message->get_TextBody(&text.m_str));
        // The plain message has no HTML body, and the getter must still answer S_OK.
        ASSERT_EQ(S_OK, message->get_HTMLBody(&html.m_str));
        MimeBodies bodies;
        ReadMimeBodies(c.message, bodies);
        // The object and ReadMimeBodies must give the same text, since the new bodies below are
        // built from the latter and written through the former.
        EXPECT_EQ(bodies.text, std::wstring(text, SysStringLen(text)));
        std::wstring newText = bodies.text + L"\r\nBye\r\n", newHtml = bodies.html + L"\r\n<i>Bye</i>\r\n";
        // Two edits in a row on the same message. On the plain one, the HTML goes first and brings
        // in the multipart/alternative, and the text edit then has to find its part inside the new
        // structure.
        EXPECT_EQ(c.htmlResult, message->put_HTMLBody(CComBSTR(newHtml.c_str())));
        EXPECT_EQ(c.textResult, message->put_TextBody(CComBSTR(newText.c_str())));
        ASSERT_EQ(S_OK, source->Save());
        HGLOBAL h = nullptr;
        // Save writes back to the stream that was opened, so the result is read from that stream's
        // memory, with the length from Stat.
        ASSERT_EQ(S_OK, GetHGlobalFromStream(stream, &h));
        STATSTG st;
        stream->Stat(&st, STATFLAG_NONAME);
        std::string saved(static_cast<const char*>(GlobalLock(h)), size_t(st.cbSize.QuadPart));
        GlobalUnlock(h);
        if (c.textResult == S_FALSE) {
            // Both edits were declined, so Save must write the original bytes and nothing else;
            // the checks on the new structure do not apply.
            EXPECT_EQ(c.message, saved);
            continue;
        }
        Reading after(saved);
        // Both bodies ended up in one multipart/alternative, so the second edit did not wrap the
        // message again.
        EXPECT_EQ("multipart/alternative(text/plain,text/html)", after.structure) << saved;
        EXPECT_EQ(Lf(platform::ToUtf8(newText)), after.Text("text/plain"));
        EXPECT_EQ(Lf(platform::ToUtf8(newHtml)), after.Text("text/html"));
        EXPECT_EQ(0u, saved.find(Crlf(kHead)));
    }
}

} // namespace
