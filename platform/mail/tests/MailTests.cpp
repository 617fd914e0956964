// The message object: what it writes (headers, charsets, parts), its field
// collection, and what it sends to a real SMTP server (smtpsink) under each logon
// mode.
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/mail/Cdo.h"
#include "platform/mail/MimeCompose.h"
#include "platform/mail/SmtpSend.h"
#include "testsupport/ParsedMail.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

namespace {

using namespace CDO;

// The BSTR holds raw message bytes and not UTF-16 text, so its byte length is what counts; it can
// also be odd.
std::string Bytes(BSTR b) {
    return b ? std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : std::string();
}

// A port on which nothing listens (bound, then released).
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zero initialisation, which makes the system pick a free one at
    // bind. getsockname below reads back which one it was.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

using Parsed = testsupport::ParsedMail;

// Gives each test an initialised COM and a new message. The helpers use ASSERT macros, which leave
// just the helper on failure: the test goes on, but is marked as failed.
class MailMessage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(S_OK, CreateMessage(&message.p));
    }
    void TearDown() override {
        // Released by hand because the member's own destructor runs after TearDown, when
        // CoUninitialize has already been called.
        message.Release();
        CoUninitialize();
    }
    std::string Text() {
        CComBSTR text;
        EXPECT_EQ(S_OK, message->GetMessageText(&text.m_str));
        return Bytes(text.m_str);
    }
    // Binary mode keeps line ends and other bytes as given. The temporary stream closes at the end
    // of its statement, so the file is complete when the path is returned.
    std::string WriteFile(const std::string& name, const std::string& content) {
        std::string path = machine.path(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Follows the same path as a script would: find the field, set its value, then call Update on
    // the collection. Without the Update, Send would go on using the former value.
    void SetField(const wchar_t* name, const CComVariant& value) {
        CComPtr<IConfiguration> config;
        ASSERT_EQ(S_OK, message->get_Configuration(&config.p));
        CComPtr<Fields> fields;
        ASSERT_EQ(S_OK, config->get_Fields(&fields.p));
        CComPtr<Field> field;
        ASSERT_EQ(S_OK, fields->get_Item(CComVariant(name), &field.p)) << platform::ToUtf8(name);
        ASSERT_EQ(S_OK, field->put_Value(value));
        ASSERT_EQ(S_OK, fields->Update());
    }
    void Address(const char* from, const char* to) {
        ASSERT_EQ(S_OK, message->put_From(CComBSTR(platform::FromUtf8(from))));
        ASSERT_EQ(S_OK, message->put_To(CComBSTR(platform::FromUtf8(to))));
    }
    // Sets all the values a network send reads, so a second call on the same message leaves
    // nothing behind from the first. The port goes in as text, so a successful send also shows
    // that a string is accepted there.
    void Configure(int port, LONG authenticate, const wchar_t* user = L"", const wchar_t* password = L"") {
        SetField(L"sendusing", CComVariant(LONG(cdoSendUsingPort)));
        SetField(L"smtpserver", CComVariant(L"127.0.0.1"));
        SetField(L"smtpserverport", CComVariant(std::to_wstring(port).c_str()));
        SetField(L"smtpauthenticate", CComVariant(authenticate));
        SetField(L"sendusername", CComVariant(user));
        SetField(L"sendpassword", CComVariant(password));
    }

    testsupport::TestMachine machine;
    CComPtr<IMessage> message;
};

// GMime reads the result back, so the subject has to survive encoding and decoding by two separate
// implementations. Date and Message-Id are not set here and must still be present.
TEST_F(MailMessage, HeadersAndTheUtf8TextBodyAreWrittenAsSet) {
    const std::string subject = "Virus gefunden: Grüße – ☃";
    const std::string body = "Zeile 1: Ärger\r\nZeile 2: ok\r\n";
    Address("alerts@example.test", "Admin One <admin1@example.test>, admin2@example.test");
    ASSERT_EQ(S_OK, message->put_Subject(CComBSTR(platform::FromUtf8(subject))));
    ASSERT_EQ(S_OK, message->put_TextBody(CComBSTR(platform::FromUtf8(body))));
    std::string text = Text();
    // Non-ASCII header text goes out as encoded words; the raw bytes never appear.
    EXPECT_EQ(text.find("Grüße"), std::string::npos) << text;
    EXPECT_NE(text.find("=?"), std::string::npos) << text;
    // The header has to end in an empty line with CR LF line ends, whatever the body holds.
    EXPECT_NE(text.find("\r\n\r\n"), std::string::npos);
    Parsed parsed(text);
    ASSERT_NE(parsed.message, nullptr);
    EXPECT_EQ(parsed.Subject(), subject);
    EXPECT_NE(parsed.Header("From").find("alerts@example.test"), std::string::npos);
    EXPECT_NE(parsed.Header("To").find("admin1@example.test"), std::string::npos);
    EXPECT_NE(parsed.Header("To").find("admin2@example.test"), std::string::npos);
    EXPECT_FALSE(parsed.Header("Date").empty());
    EXPECT_FALSE(parsed.Header("Message-Id").empty());
    GMimeObject* root = g_mime_message_get_mime_part(parsed.message);
    EXPECT_EQ(Parsed::Type(root), "text/plain");
    EXPECT_EQ(Parsed::Param(root, "charset"), "utf-8");
    EXPECT_EQ(Parsed::Content(root), body);
}

// The charset takes effect when the message is written, not when the text is set. That is why
// put_TextBody accepts the snowman and the failure shows up in GetMessageText.
TEST_F(MailMessage, TheTextBodyIsWrittenInTheRootPartsCharset) {
    CComPtr<IBodyPart> root;
    ASSERT_EQ(S_OK, message->get_BodyPart(&root.p));
    CComBSTR charset;
    ASSERT_EQ(S_OK, root->get_Charset(&charset.m_str));
    EXPECT_EQ(std::wstring(charset.m_str), L"utf-8");
    ASSERT_EQ(S_OK, root->put_Charset(CComBSTR(L"iso-8859-1")));
    ASSERT_EQ(S_OK, message->put_TextBody(CComBSTR(L"caf\u00e9")));
    Parsed parsed(Text());
    GMimeObject* part = g_mime_message_get_mime_part(parsed.message);
    EXPECT_EQ(Parsed::Param(part, "charset"), "iso-8859-1");
    // U+00E9 is the single byte E9 in ISO-8859-1; UTF-8 would have given C3 A9.
    EXPECT_EQ(Parsed::Content(part), "caf\xE9");
    // A text that the charset cannot hold is refused, not mangled.
    ASSERT_EQ(S_OK, message->put_TextBody(CComBSTR(L"\u2603")));
    CComBSTR text;
    EXPECT_EQ(E_INVALIDARG, message->GetMessageText(&text.m_str));
}

// A line break in one of these texts would let its remainder become a header field of its own. CR
// LF, a lone LF and a lone CR must all be refused, and a refused call must leave the former value
// in place.
TEST_F(MailMessage, HeaderTextsWithLineBreaksAreRefused) {
    // Pointers to the put and get methods let one loop run the same checks on all four properties.
    struct Case {
        const char* name;
        HRESULT (STDMETHODCALLTYPE IMessage::*put)(BSTR);
        HRESULT (STDMETHODCALLTYPE IMessage::*get)(BSTR*);
    } cases[] = {
        {"From", &IMessage::put_From, &IMessage::get_From},
        {"To", &IMessage::put_To, &IMessage::get_To},
        {"CC", &IMessage::put_CC, &IMessage::get_CC},
        {"Subject", &IMessage::put_Subject, &IMessage::get_Subject},
    };
    for (const Case& c : cases) {
        IMessage* m = message.p;
        ASSERT_EQ(S_OK, (m->*c.put)(CComBSTR(L"kept@example.test"))) << c.name;
        for (const wchar_t* bad : {L"a@b.test\r\nBcc: victim@example.test", L"x\ny", L"x\rY"}) {
            EXPECT_EQ(E_INVALIDARG, (m->*c.put)(CComBSTR(bad))) << c.name;
            CComBSTR now;
            ASSERT_EQ(S_OK, (m->*c.get)(&now.m_str));
            EXPECT_EQ(std::wstring(now.m_str), L"kept@example.test") << c.name;
        }
    }
}

TEST_F(MailMessage, AttachmentsFollowTheTextInOrderWithTheirNamesTypesAndBytes) {
    // The explicit length is needed because the data starts with a zero byte, which would
    // otherwise end the string at once: 00 01 FF FE, a blank and "zip" make 8 bytes.
    std::string binary("\x00\x01\xFF\xFE zip", 8);
    std::string a = WriteFile("report.mht", "MIME-Version: 1.0\r\n\r\nx");
    std::string b = WriteFile("data.bin", binary);
    std::string c = WriteFile("notes.txt", "plain notes");
    Address("alerts@example.test", "admin@example.test");
    ASSERT_EQ(S_OK, message->put_TextBody(CComBSTR(L"see attachments")));
    CComPtr<IBodyPart> first;
    ASSERT_EQ(S_OK, message->AddAttachment(CComBSTR(platform::FromUtf8(a)), nullptr, nullptr, &first.p));
    CComBSTR type;
    ASSERT_EQ(S_OK, first->get_ContentMediaType(&type.m_str));
    EXPECT_EQ(std::wstring(type.m_str), L"message/rfc822");
    // Changes the type on the part that AddAttachment returned. The written message must show
    // message/partial, which proves that the returned part is the message's own and not a copy.
    ASSERT_EQ(S_OK, first->put_ContentMediaType(CComBSTR(L"message/partial")));
    ASSERT_EQ(S_OK,
              message->AddAttachment(CComBSTR(platform::FromUtf8("file://" + b)), nullptr, nullptr, nullptr));
    CComPtr<IBodyPart> third;
    ASSERT_EQ(S_OK, message->AddAttachment(CComBSTR(platform::FromUtf8(c)), nullptr, nullptr, &third.p));
    CComBSTR name;
    ASSERT_EQ(S_OK, third->get_FileName(&name.m_str));
    EXPECT_EQ(std::wstring(name.m_str), L"notes.txt");

    Parsed parsed(Text());
    GMimeObject* root = g_mime_message_get_mime_part(parsed.message);
    ASSERT_EQ(Parsed::Type(root), "multipart/mixed");
    GMimeMultipart* mixed = GMIME_MULTIPART(root);
    // One text part and three attachments.
    ASSERT_EQ(g_mime_multipart_get_count(mixed), 4);
    GMimeObject* text = g_mime_multipart_get_part(mixed, 0);
    EXPECT_EQ(Parsed::Type(text), "text/plain");
    EXPECT_EQ(Parsed::Content(text), "see attachments");
    struct Expect {
        const char* type;
        const char* file;
        std::string content;
    } expect[] = {{"message/partial", "report.mht", "MIME-Version: 1.0\r\n\r\nx"},
                  {"application/octet-stream", "data.bin", binary},
                  {"text/plain", "notes.txt", "plain notes"}};
    for (int i = 0; i < 3; ++i) {
        // Part 0 is the text, so attachment i is found at index i + 1.
        GMimeObject* part = g_mime_multipart_get_part(mixed, i + 1);
        EXPECT_EQ(Parsed::Type(part), expect[i].type) << i;
        const char* file = g_mime_part_get_filename(GMIME_PART(part));
        EXPECT_STREQ(file, expect[i].file) << i;
        EXPECT_EQ(Parsed::Content(part), expect[i].content) << i;
    }
}

// Covers a file that does not exist and an empty name. The root staying text/plain shows that
// neither call left a part behind, since an attachment would have turned it into multipart/mixed.
TEST_F(MailMessage, AnAttachmentThatCannotBeReadFailsAndAddsNothing) {
    CComPtr<IBodyPart> part;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              message->AddAttachment(CComBSTR(platform::FromUtf8(machine.path("missing.txt"))), nullptr,
                                     nullptr, &part.p));
    EXPECT_EQ(part.p, nullptr);
    EXPECT_EQ(E_INVALIDARG, message->AddAttachment(CComBSTR(L""), nullptr, nullptr, &part.p));
    Parsed parsed(Text());
    EXPECT_EQ(Parsed::Type(g_mime_message_get_mime_part(parsed.message)), "text/plain");
}

// Follows a value through its two stages. put_Value is visible at once to other Field objects for
// the same name, whatever its prefix and letter case, but Send sees it only after Update.
TEST_F(MailMessage, FieldsAreFoundByShortOrPrefixedNameAndTakeEffectOnUpdate) {
    CComPtr<IConfiguration> config;
    ASSERT_EQ(S_OK, message->get_Configuration(&config.p));
    CComPtr<Fields> fields;
    ASSERT_EQ(S_OK, config->get_Fields(&fields.p));
    CComPtr<Field> byShort, byPrefix;
    ASSERT_EQ(S_OK, fields->get_Item(CComVariant(L"smtpserver"), &byShort.p));
    ASSERT_EQ(S_OK, fields->get_Item(CComVariant(L"urn:example/configuration/SMTPServer"), &byPrefix.p));
    ASSERT_EQ(S_OK, byShort->put_Value(CComVariant(L"mail.example.test")));
    CComVariant seen;
    ASSERT_EQ(S_OK, byPrefix->get_Value(&seen));
    EXPECT_EQ(std::wstring(seen.bstrVal), L"mail.example.test");
    CComPtr<Field> missing;
    EXPECT_EQ(ADO_E_ITEM_NOT_FOUND, fields->get_Item(CComVariant(L"smtpfoo"), &missing.p));
    // An index past the end gives the same error as an unknown name.
    EXPECT_EQ(ADO_E_ITEM_NOT_FOUND, fields->get_Item(CComVariant(LONG(99)), &missing.p));

    // Not updated yet: Send still sees no sendusing.
    CComPtr<Field> using_;
    ASSERT_EQ(S_OK, fields->get_Item(CComVariant(L"sendusing"), &using_.p));
    ASSERT_EQ(S_OK, using_->put_Value(CComVariant(LONG(cdoSendUsingPort))));
    Address("a@example.test", "b@example.test");
    EXPECT_EQ(CDO_E_INVALID_SEND_OPTION, message->Send());
    // Drops every pending value, so the Update that follows has nothing to apply and Send fails as
    // before. The server name set through byShort is lost here as well, which is why the last Send
    // misses it.
    ASSERT_EQ(S_OK, fields->CancelUpdate());
    ASSERT_EQ(S_OK, fields->Update());
    EXPECT_EQ(CDO_E_INVALID_SEND_OPTION, message->Send());
    ASSERT_EQ(S_OK, using_->put_Value(CComVariant(LONG(cdoSendUsingPort))));
    ASSERT_EQ(S_OK, fields->Update());
    // Now the server is what is missing (its value was never updated).
    EXPECT_EQ(CDO_E_SERVER_MISSING, message->Send());
}

// The port is closed, so a check that did not run would show up as CDO_E_FAILED_TO_CONNECT in the
// first four cases. The last case passes all the checks and gets that code for the right reason.
TEST_F(MailMessage, SendChecksItsInputsBeforeConnecting) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        LONG sendUsing;
        LONG authenticate;
        HRESULT hr;
    } cases[] = {
        {"pickup folder", "a@example.test", "b@example.test", cdoSendUsingPickup, 0,
         CDO_E_INVALID_SEND_OPTION},
        {"no sender", "", "b@example.test", cdoSendUsingPort, 0, CDO_E_FROM_MISSING},
        {"no recipient", "a@example.test", " ; , ", cdoSendUsingPort, 0, CDO_E_NO_RECIPIENTS},
        {"unknown logon mode", "a@example.test", "b@example.test", cdoSendUsingPort, 7, E_INVALIDARG},
        {"nobody listens", "a@example.test", "b@example.test", cdoSendUsingPort, 0, CDO_E_FAILED_TO_CONNECT},
    };
    int port = ClosedPort();
    for (const Case& c : cases) {
        Address(c.from, c.to);
        Configure(port, c.authenticate);
        // Overrides the value Configure has just set, so the pickup case can ask for another way
        // of sending.
        SetField(L"sendusing", CComVariant(c.sendUsing));
        EXPECT_EQ(c.hr, message->Send()) << c.name;
    }
}

TEST(MailAddresses, ListsSplitAtCommasAndSemicolonsOutsideQuotes) {
    struct Case {
        const wchar_t* list;
        std::vector<std::string> envelope;
    } cases[] = {
        {L"a@x.test", {"a@x.test"}},
        {L" a@x.test ; b@y.test,C <c@z.test> ", {"a@x.test", "b@y.test", "c@z.test"}},
        {L"\"Doe, Jane\" <jane@x.test>;;", {"jane@x.test"}},
        {L"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const std::wstring& entry : SplitAddressList(c.list))
            got.push_back(EnvelopeAddress(entry));
        EXPECT_EQ(got, c.envelope) << platform::ToUtf8(c.list);
    }
}

// Names and literals take the same route through the resolver. The .invalid domain is reserved and
// does not resolve, so the last line checks that a failed lookup counts as not local.
TEST(MailServers, OnlyLoopbackNamesCountAsLocal) {
    EXPECT_TRUE(IsLoopbackServer("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackServer("::1"));
    EXPECT_TRUE(IsLoopbackServer("localhost"));
    EXPECT_FALSE(IsLoopbackServer("192.0.2.10"));
    EXPECT_FALSE(IsLoopbackServer("no-such-host.invalid"));
}

// Goes the whole way to a running sink and checks both ends of the result: the mail as stored and
// the envelope as the sink's journal has it.
TEST_F(MailMessage, AnAnonymousSendDeliversTheMessageWithOneRcptPerAddress) {
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    Address("alerts@example.test", "a@example.test; Bee <b@example.test>, c@example.test");
    ASSERT_EQ(S_OK, message->put_Subject(CComBSTR(L"Hello")));
    // A line with a single dot ends the data in SMTP, so the sender has to double leading dots and
    // the receiver has to take the extra ones off. Without that, the text would stop before "end".
    ASSERT_EQ(S_OK, message->put_TextBody(CComBSTR(L"..leading dots survive\r\n.\r\nend")));
    // The user name is set but mode 0 must not log on.
    Configure(sink.port(), cdoAnonymous, L"alerts@example.test", L"pw");
    ASSERT_EQ(S_OK, message->Send());
    std::vector<std::string> mails = sink.Messages();
    ASSERT_EQ(mails.size(), 1u);
    Parsed parsed(mails[0]);
    EXPECT_EQ(parsed.Subject(), "Hello");
    // The text does not end in a line break, but the closing dot of the transfer needs a line of
    // its own, so one CR LF is added on the way.
    EXPECT_EQ(Parsed::Content(g_mime_message_get_mime_part(parsed.message)),
              "..leading dots survive\r\n.\r\nend\r\n");
    std::vector<std::string> events = sink.Events();
    // The journal lists bare addresses in their original order: the semicolon, the comma and the
    // display name "Bee" have all gone from the envelope.
    EXPECT_NE(
        std::find(
            events.begin(), events.end(),
            "message 0001.eml from alerts@example.test to a@example.test,b@example.test,c@example.test"),
        events.end())
        << ::testing::PrintToString(events);
    for (const std::string& e : events)
        EXPECT_EQ(e.find("AUTH"), std::string::npos) << e;
}

// The sink demands a logon and offers three mechanisms, so what is used depends on the configured
// mode alone. The result code, the journal and the number of stored mails must agree in each case.
TEST_F(MailMessage, EachLogonModeUsesItsOwnMechanismOnly) {
    struct Case {
        const char* name;
        LONG mode;
        const wchar_t* password;
        HRESULT hr;
        const char* event; // expected journal line, by prefix
    } cases[] = {
        {"anonymous is refused at MAIL", cdoAnonymous, L"s3cret", CDO_E_SENDER_REJECTED, "MAIL refused 530"},
        {"NTLM is tried and refused", cdoNTLM, L"s3cret", CDO_E_LOGON_FAILURE, "AUTH NTLM refused"},
        {"basic with the right password", cdoBasic, L"s3cret", S_OK, "AUTH "},
        {"basic with a wrong password", cdoBasic, L"wrong", CDO_E_LOGON_FAILURE, "AUTH "},
    };
    for (const Case& c : cases) {
        // A new sink for each case, so that the journal lines and mails of one case cannot satisfy
        // the next.
        testsupport::SmtpSinkFixture sink("--user alerts@example.test --password s3cret --require-auth "
                                          "--mechanisms 'PLAIN LOGIN NTLM'");
        ASSERT_TRUE(sink.ok()) << sink.error();
        Address("alerts@example.test", "admin@example.test");
        Configure(sink.port(), c.mode, L"alerts@example.test", c.password);
        // In the anonymous case the sink answers MAIL with 530, curl reports "MAIL failed: 530",
        // and MapResult turns that prefix into CDO_E_SENDER_REJECTED.
        EXPECT_EQ(c.hr, message->Send()) << c.name;
        std::vector<std::string> events = sink.Events();
        bool found = std::any_of(events.begin(), events.end(),
                                 [&](const std::string& e) { return e.rfind(c.event, 0) == 0; });
        EXPECT_TRUE(found) << c.name << ": " << ::testing::PrintToString(events);
        EXPECT_EQ(sink.Messages().size(), c.hr == S_OK ? 1u : 0u) << c.name;
        if (c.mode == cdoBasic && c.hr == S_OK) {
            // Either LOGIN or PLAIN may have been chosen, so the check looks for the accepted user
            // and does not name a mechanism.
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
                return e.find("accepted alerts@example.test") != std::string::npos;
            })) << ::testing::PrintToString(events);
        }
        // After the NTLM refusal there must be no second attempt with LOGIN or PLAIN, because that
        // would hand over the password in readable form.
        if (c.mode == cdoNTLM) {
            for (const std::string& e : events)
                EXPECT_TRUE(e.find("LOGIN") == std::string::npos && e.find("PLAIN") == std::string::npos)
                    << e;
        }
    }
}

// Registers the library first and then creates the class by its CLSID, so the object comes through
// the registration and not from a direct CreateMessage call.
TEST_F(MailMessage, TheMessageClassIsCreatedThroughItsRegistration) {
    std::string out;
    ASSERT_EQ(0,
              testsupport::RunCommand(
                  testsupport::BinPath("regsvr") + " " + testsupport::BinPath("libplatform_mail.so"), &out))
        << out;
    CComPtr<IMessage> created;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Message, nullptr, CLSCTX_INPROC_SERVER, IID_IMessage,
                                     reinterpret_cast<void**>(&created.p)));
    ASSERT_EQ(S_OK, created->put_Subject(CComBSTR(L"x")));
    CComPtr<IUnknown> outer;
    ASSERT_EQ(S_OK, created->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&outer.p)));
    void* none = nullptr;
    // The root body part is a separate object, reached through get_BodyPart; the message itself
    // must not answer for its interface.
    EXPECT_EQ(E_NOINTERFACE, created->QueryInterface(IID_IBodyPart, &none));
}

} // namespace
