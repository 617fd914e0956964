// The anti-spam sink with doubles of the main service: what it hands the engine and
// the registrator, the spam actions on both event paths, the scan headers, and how
// failures end (retry once, no second registration, the message given back).
#include "exchange/GatewaySink/CIISSink.h"
#include "exchange/GatewaySink/CMailHeaders.h"
#include "exchange/GatewaySink/tests/SinkDoubles.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"
#include "platform/smtp/CSmtpInCommandContext.h"
#include "platform/smtp/MailMsgProps.h"

#include <gtest/gtest.h>

using namespace sinktest;

namespace {

// The body is the public GTUBE test line, but the verdict comes from the engine double: without
// SpamWith this same text is judged clean.
const std::string kSpam = "Message-ID: <1@outside.test>\r\n"
                          "From: Sender <s@outside.test>\r\n"
                          "To: rcpt@example.test\r\n"
                          "Subject: Hello\r\n"
                          "\r\n"
                          "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";

// The full block for a spam verdict in the order it is written, sorted by name: "Rate" precedes
// "Reason" because a sorts before e. Tests compare it byte for byte.
const std::string kHeaders = "X-AntiVirus: Checked by Kyrix [AV 1.2]\r\n"
                             "X-Kyrix-SpamRate: 100\r\n"
                             "X-Kyrix-SpamReason: GTUBE test message\r\n"
                             "X-Kyrix-SpamState: Yes\r\n"
                             "X-Kyrix-SpamVersion: AS 3.4\r\n";

// Drives one real sink against the doubles that SinkFixture sets up. The sink is created after the
// fixture's set-up and released before its tear-down, so it does not outlive the doubles it talks
// to.
class GatewaySink : public SinkFixture {
protected:
    void SetUp() override {
        SinkFixture::SetUp();
        ASSERT_EQ(S_OK, CComObject<CIISSink>::CreateInstance(&sink));
        // CreateInstance hands the object back with no reference counted; this one keeps it alive
        // until TearDown releases it.
        sink->AddRef();
    }
    void TearDown() override {
        sink->Release();
        SinkFixture::TearDown();
    }
    HRESULT Submit(IMailMsgProperties* msg) { return sink->OnMessageSubmission(msg, nullptr, nullptr); }
    // Makes a new client context for each call, so an answer cannot come from an earlier run. Pass
    // ctx empty: writing through the raw pointer would not release one it already holds.
    HRESULT InCommand(IMailMsgProperties* msg, CComPtr<ISmtpInCommandContext>& ctx) {
        EXPECT_EQ(S_OK, platform::smtp::CreateSmtpInCommandContext("DATA", &ctx.p));
        return sink->OnSmtpInCommand(nullptr, nullptr, msg, ctx);
    }
    static std::wstring Prop(const PropertyMap& map, const wchar_t* name) {
        auto it = map.find(name);
        return it == map.end() || it->second.vt != VT_BSTR ? L"<none>" : W(it->second.bstrVal);
    }
    // The search starts at Message-ID to skip a scan block in front. The content must hold that
    // name: otherwise find returns npos and substr throws.
    static std::string Subject(const std::string& content) {
        // The raw field keeps the blank behind the colon, which is why the expected subjects read
        // " Hello".
        auto v = platform::smtp::RawHeaderField(content.substr(content.find("Message-ID")), "Subject");
        return v ? *v : "<none>";
    }

    CComObject<CIISSink>* sink = nullptr;
};

// Runs each spam action, alone and combined, and checks what it leaves on the message and in the
// client's answer. As the cases show, the action is a set of bits: 1 subject, 2 junk, 8 reject, 16
// delete, 32 redirect. So 18 is delete and junk, 33 subject and redirect, and 17 is subject and
// delete, where the subject change wins.
TEST_F(GatewaySink, SpamActionsOnBothPaths) {
    // status is the message's own status, commandStatus the one given to the client. The reply and
    // commandStatus are compared only when inCommand is true, since a plain submission has no
    // client context.
    struct Case {
        const char* what;
        LONG action;
        bool inCommand;
        HRESULT result;
        std::string subject;
        DWORD status;
        std::string reply; // "" when no reply was set
        DWORD commandStatus;
        bool junk;
        std::vector<std::string> recipients;
    } cases[] = {
        {"none", 4, true, S_OK, " Hello", 0, "", 0, false, {"rcpt@example.test"}},
        {"missing action", 0, true, S_OK, " Hello", 0, "", 0, false, {"rcpt@example.test"}},
        {"subject", 1, false, S_OK, " [SPAM] Hello", 0, "", 0, false, {"rcpt@example.test"}},
        {"delete answers the client",
         16,
         true,
         2,
         " Hello",
         0,
         "550 Deleted <1@outside.test>",
         EXPE_COMPLETE_FAILURE,
         false,
         {"rcpt@example.test"}},
        {"delete aborts a submission",
         16,
         false,
         2,
         " Hello",
         MP_STATUS_ABORT_DELIVERY,
         "",
         0,
         false,
         {"rcpt@example.test"}},
        {"reject", 8, true, 2, " Hello", 0, "550 Rejected", EXPE_DROP_SESSION, false, {"rcpt@example.test"}},
        {"reject without a client", 8, false, 2, " Hello", 0, "", 0, false, {"rcpt@example.test"}},
        {"junk", 2, false, S_OK, " Hello", 0, "", 0, true, {"rcpt@example.test"}},
        // Deleted and marked: the message stays consumed.
        {"delete and junk",
         18,
         true,
         2,
         " Hello",
         0,
         "550 Deleted <1@outside.test>",
         EXPE_COMPLETE_FAILURE,
         true,
         {"rcpt@example.test"}},
        {"subject wins over delete", 17, true, S_OK, " [SPAM] Hello", 0, "", 0, false, {"rcpt@example.test"}},
        {"redirect", 32, false, S_OK, " Hello", 0, "", 0, false, {"quarantine@example.test"}},
        {"subject and redirect",
         33,
         true,
         S_OK,
         " [SPAM] Hello",
         0,
         "",
         0,
         false,
         {"quarantine@example.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpamWith(c.action);
        // A new message for each case; a mark, block or recipient left by one case would falsify
        // the next.
        auto msg = Message(kSpam);
        CComPtr<ISmtpInCommandContext> ctx;
        HRESULT hr = c.inCommand ? InCommand(msg, ctx) : Submit(msg);
        EXPECT_EQ(c.result, hr);
        std::string content = Content(msg);
        // A result of 0 from rfind with start 0 means "begins with". The redirect header sorts
        // between X-AntiVirus and SpamRate, so kHeaders cannot serve as the prefix here.
        if (c.recipients[0] == "quarantine@example.test")
            EXPECT_EQ(0u, content.rfind("X-AntiVirus: Checked by Kyrix [AV 1.2]\r\n"
                                        "X-Kyrix-RedirectTo: quarantine@example.test\r\n"
                                        "X-Kyrix-SpamRate: 100\r\n",
                                        0))
                << content;
        else
            EXPECT_EQ(0u, content.rfind(kHeaders, 0)) << content;
        EXPECT_EQ(c.subject, Subject(content));
        EXPECT_EQ(c.status, Status(msg));
        if (ctx) {
            auto* answer = platform::smtp::SmtpInCommandOf(ctx);
            // An unset response is told apart by its flag; formatting it regardless would yield
            // some text instead of the "" the table expects.
            EXPECT_EQ(c.reply, answer->ResponseSet() ? platform::smtp::FormatSmtpReply(
                                                           answer->SmtpStatusCode(), answer->Response())
                                                     : "");
            EXPECT_EQ(c.commandStatus, answer->CommandStatus());
        }
        auto ranges = platform::smtp::MailMsgOf(msg)->Ranges();
        DWORD mark = 0;
        // The junk mark is the value 5 under the first id of the range the message allocated. No
        // range, or an id without a value, counts as not marked.
        bool marked = !ranges.empty() && SUCCEEDED(msg->GetDWORD(ranges[0].first, &mark)) && mark == 5;
        EXPECT_EQ(c.junk, marked);
        EXPECT_EQ(c.recipients, platform::smtp::MailMsgOf(msg)->Recipients());
    }
}

// Follows one message through both doubles, with an action value that changes nothing, so just the
// data handed over is compared.
TEST_F(GatewaySink, EngineAndRegistratorGetTheMessage) {
    SpamWith(4);
    auto msg = Message(kSpam);
    ASSERT_EQ(S_OK, Submit(msg));
    ASSERT_EQ(1u, engine->texts.size());
    // The engine receives the text as wide characters, headers included and as they were before
    // the scan block was added.
    EXPECT_EQ(platform::FromUtf8(kSpam), engine->texts[0]);
    const PropertyMap& p = engine->props[0];
    EXPECT_EQ(L"rcpt@example.test", Prop(p, L"PR_ADDR_TO"));
    // The message has no Cc or Bcc field, so both carry the default text.
    EXPECT_EQ(L"Unknown recipient", Prop(p, L"PR_ADDR_CC"));
    EXPECT_EQ(L"Unknown recipient", Prop(p, L"PR_ADDR_BCC"));
    EXPECT_EQ(L"Sender <s@outside.test>", Prop(p, L"PR_SENDER_EMAIL_ADDRESS"));
    // Here the subject comes without the blank behind the colon, unlike the raw field that Subject
    // returns.
    EXPECT_EQ(L"Hello", Prop(p, L"PR_SUBJECT"));
    EXPECT_EQ(kProfile, Prop(p, L"ProfileName"));
    ASSERT_EQ(1u, registrator->calls.size());
    const Registration& r = registrator->calls[0];
    EXPECT_EQ(rtSpam, r.rt);
    EXPECT_EQ(100, r.infected.at(L"SpamScore").lVal);
    ASSERT_EQ(1u, r.viruses.count(L"SpamDetails"));
    // The details are keyed by name in a container that can hold a name more than once, hence the
    // count check before find is dereferenced.
    const PropertyMap& details = r.viruses.find(L"SpamDetails")->second;
    EXPECT_EQ(L"GTUBE test message", Prop(details, L"InfectionName"));
    EXPECT_EQ(-1, details.at(L"InfectionType").lVal);
    EXPECT_EQ(kProfile, Prop(r.props, L"ProfileName"));
}

TEST_F(GatewaySink, WholeContentReachesTheEngine) {
    // The explicit length keeps the zero byte, where a constructor given the pointer alone would
    // stop. 64 ends right behind GTUBE: 44 bytes of header and blank line, 7 of "visible", the
    // zero and 12 more.
    std::string text("From: s@outside.test\r\nTo: r@example.test\r\n\r\nvisible\0hidden GTUBE\r\n", 64);
    auto msg = Message(text);
    ASSERT_EQ(S_OK, Submit(msg));
    ASSERT_EQ(1u, engine->texts.size());
    // The text is pure ASCII, so one byte becomes one wide character and the two sizes must agree.
    EXPECT_EQ(text.size(), engine->texts[0].size());
    EXPECT_NE(std::wstring::npos, engine->texts[0].find(L"hidden GTUBE"));
}

// No SpamWith call, so the engine double gives its default, clean verdict. A clean message is
// registered as well, and its block shows score 0 and an empty reason.
TEST_F(GatewaySink, CleanVerdictIsRegisteredAndMarkedNo) {
    auto msg = Message(kSpam);
    ASSERT_EQ(S_OK, Submit(msg));
    ASSERT_EQ(1u, registrator->calls.size());
    EXPECT_EQ(rtClean, registrator->calls[0].rt);
    // The expected text runs on into "Message-ID:" to prove that no blank line separates the block
    // from the message's own header.
    EXPECT_EQ(0u, Content(msg).rfind("X-AntiVirus: Checked by Kyrix [AV 1.2]\r\n"
                                     "X-Kyrix-SpamRate: 0\r\n"
                                     "X-Kyrix-SpamReason: \r\n"
                                     "X-Kyrix-SpamState: No\r\n"
                                     "X-Kyrix-SpamVersion: AS 3.4\r\nMessage-ID:",
                                     0))
        << Content(msg);
}

// The two settings act independently: with the check off, neither engine nor registrator is
// called, yet the headers are still written, with score 0 and "No".
TEST_F(GatewaySink, ProfileSettingsSwitchTheCheckAndTheHeaders) {
    settings->Set(L"Spam\\Enabled", CComVariant(LONG(0)));
    auto msg = Message(kSpam);
    ASSERT_EQ(S_OK, Submit(msg));
    EXPECT_TRUE(engine->texts.empty());
    EXPECT_TRUE(registrator->calls.empty());
    EXPECT_EQ(0u, Content(msg).rfind("X-AntiVirus: Checked by Kyrix [AV 1.2]\r\nX-Kyrix-SpamRate: 0\r\n"
                                     "X-Kyrix-SpamReason: \r\nX-Kyrix-SpamState: No\r\n",
                                     0));
    // The check is still off here; with the headers off too, the content must stay identical to
    // the last byte.
    settings->Set(L"Spam\\WriteHeader", CComVariant(LONG(0)));
    auto plain = Message(kSpam);
    ASSERT_EQ(S_OK, Submit(plain));
    EXPECT_EQ(kSpam, Content(plain));
}

// The registrator's call count tells whether a message was checked: the one from outside brings it
// to 1, the local one must leave it there.
TEST_F(GatewaySink, MessageWithoutSenderIsSkippedOnlyWhenLocal) {
    const std::string noFrom = "To: rcpt@example.test\r\nSubject: x\r\n\r\nbody\r\n";
    auto outside = Message(noFrom);
    ASSERT_EQ(S_OK, Submit(outside));
    EXPECT_EQ(1u, registrator->calls.size());
    // The envelope lists the sender, the recipients and, last, whether the message was submitted
    // on this host.
    auto local = Message(noFrom, {"me@example.test", {"rcpt@example.test"}, true});
    ASSERT_EQ(S_OK, Submit(local));
    EXPECT_EQ(1u, registrator->calls.size());
    // A skipped message gets no scan headers either.
    EXPECT_EQ(noFrom, Content(local));
}

TEST_F(GatewaySink, ProfileComesFromTheEnvelopeRecipients) {
    // Set under the application root, not the profile, because it decides whether profiles are
    // resolved at all.
    settings->Set(L"Settings\\UseMultiplyProfiles", CComVariant(LONG(1)), kAppRoot);
    auto msg = Message("From: s@outside.test\r\nTo: ceo@example.test\r\n\r\nbody\r\n",
                       {"s@outside.test", {"b@example.test", "a@example.test"}, false});
    ASSERT_EQ(S_OK, Submit(msg));
    // The envelope lists b before a, but the addresses arrive sorted. The To address, ceo, must
    // not appear, as the envelope has recipients.
    EXPECT_EQ((std::vector<std::wstring>{L"a@example.test", L"b@example.test"}), settings->resolved);
    // Emptied so that the second lookup is seen alone.
    settings->resolved.clear();
    auto noEnvelope =
        Message("From: s@outside.test\r\nTo: X <ceo@example.test>\r\n\r\nbody\r\n", {"s@x", {}, false});
    ASSERT_EQ(S_OK, Submit(noEnvelope));
    // With an empty envelope the To field is used, reduced to the bare address: the display name X
    // and the angle brackets are gone.
    EXPECT_EQ(std::vector<std::wstring>{L"ceo@example.test"}, settings->resolved);
}

// Feeds the sink an overlong field, encoded words, an unknown charset and a stray byte; each must
// reach the engine whole, and what cannot be decoded must not fail the message.
TEST_F(GatewaySink, HostileFieldsAreReadWholeAndDecoded) {
    std::string longTo(100000, 'a');
    auto msg = Message("From: =?iso-8859-1?Q?J=F6rg?= <s@outside.test>\r\nTo: " + longTo +
                       "@example.test\r\nSubject: =?utf-8?B?SGVs?= =?utf-8?Q?lo?=\r\nCc: =?bogus?Q?x?=\r\n"
                       "Bcc: caf\xE9\r\n\r\nbody\r\n");
    ASSERT_EQ(S_OK, Submit(msg));
    ASSERT_EQ(1u, engine->props.size());
    const PropertyMap& p = engine->props[0];
    // 100000 letters plus the 13 characters of "@example.test": nothing was cut.
    EXPECT_EQ(100000u + 13, Prop(p, L"PR_ADDR_TO").size());
    EXPECT_EQ(L"J\u00f6rg <s@outside.test>", Prop(p, L"PR_SENDER_EMAIL_ADDRESS"));
    // "SGVs" is base64 for "Hel" and the second word gives "lo"; the blank between two adjacent
    // encoded words is dropped, as RFC 2047 asks.
    EXPECT_EQ(L"Hello", Prop(p, L"PR_SUBJECT"));
    // A word in an unknown charset stays as written.
    EXPECT_EQ(L"=?bogus?Q?x?=", Prop(p, L"PR_ADDR_CC"));
    // A lone byte E9 is not valid UTF-8, so the replacement character takes its place.
    EXPECT_EQ(L"caf\uFFFD", Prop(p, L"PR_ADDR_BCC"));
    EXPECT_EQ(0u, Status(msg));
}

TEST_F(GatewaySink, DeleteResponseIsOneLine) {
    SpamWith(16);
    auto msg = Message("Message-ID: <1@x>\r\n\t250 fake\r\nFrom: s@outside.test\r\n\r\nbody\r\n");
    // Overwrites the property with real line breaks, so that the test does not depend on how the
    // header parser treats a folded field.
    msg->PutStringA(IMMPID_MP_RFC822_MSG_ID, "<1@x>\r\n250 OK\r\nRCPT TO:<x@y>");
    CComPtr<ISmtpInCommandContext> ctx;
    ASSERT_EQ(2, InCommand(msg, ctx));
    std::string response = platform::smtp::SmtpInCommandOf(ctx)->Response();
    // Each CR LF inside the id turned into two blanks; the one line break left is the reply's own.
    EXPECT_EQ("550 Deleted <1@x>  250 OK  RCPT TO:<x@y>\r\n", response);

    std::string longId(5000, 'i');
    auto big = Message("Message-ID: <" + longId + ">\r\nFrom: s@outside.test\r\n\r\nbody\r\n");
    CComPtr<ISmtpInCommandContext> ctx2;
    ASSERT_EQ(2, InCommand(big, ctx2));
    auto* answer = platform::smtp::SmtpInCommandOf(ctx2);
    // A long Message-ID still deletes (cut), rather than dropping the connection.
    EXPECT_EQ(DWORD(EXPE_COMPLETE_FAILURE), answer->CommandStatus());
    // The cap of 1199 bytes without the terminating zero, reached because the id alone has 5000.
    EXPECT_EQ(1199u, answer->Response().size());
}

// Without the DeleteResponse text the lookup fails inside AcceptAndDeleteMessage, whose handler
// answers with 421 and drops the session.
TEST_F(GatewaySink, DeleteFallsBackToADroppedConnection) {
    settings->texts.erase(L"DeleteResponse");
    SpamWith(16);
    auto msg = Message(kSpam);
    CComPtr<ISmtpInCommandContext> ctx;
    // The result stays 2: the dropped connection still counts as a delete carried out.
    ASSERT_EQ(2, InCommand(msg, ctx));
    auto* answer = platform::smtp::SmtpInCommandOf(ctx);
    EXPECT_EQ("421 Dropped", platform::smtp::FormatSmtpReply(answer->SmtpStatusCode(), answer->Response()));
    EXPECT_EQ(DWORD(EXPE_DROP_SESSION), answer->CommandStatus());
    EXPECT_EQ(1u, answer->ProtocolErrorFlag());
}

// An engine that fails must not lose mail: the event still returns S_OK, while the message's
// status asks for a retry and its content is untouched.
TEST_F(GatewaySink, EngineFailureGivesTheMessageBack) {
    SpamAnswer failed;
    failed.hr = HRESULT(0xFFFFFFFF);
    engine->answers = {failed};
    auto msg = Message(kSpam);
    ASSERT_EQ(S_OK, Submit(msg));
    EXPECT_EQ(DWORD(MP_STATUS_RETRY), Status(msg));
    // No verdict, so nothing may be registered.
    EXPECT_TRUE(registrator->calls.empty());
    EXPECT_EQ(kSpam, Content(msg));
}

// Separates what a second run within one event repeats from what it must not. A failed
// registration is tried again, once. A failure after registration and action leads to a second run
// that does neither again: one registration, and " [SPAM] Hello" rather than a doubled prefix.
TEST_F(GatewaySink, RetryAndFatalPath) {
    struct Case {
        const char* what;
        // Results the registrator double hands out in turn; {E_FAIL, E_FAIL} fails both runs, so
        // the subject stays as it was and the message is marked for retry.
        std::deque<HRESULT> registrationFailures;
        bool failWriteHeaderOnce;
        size_t registrations;
        DWORD status;
        std::string subject;
    } cases[] = {
        {"registration fails once", {E_FAIL}, false, 2, 0, " [SPAM] Hello"},
        {"registration fails twice", {E_FAIL, E_FAIL}, false, 2, MP_STATUS_RETRY, " Hello"},
        // Failing after the registration and the action: neither is repeated.
        {"later step fails once", {}, true, 1, 0, " [SPAM] Hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpamWith(1);
        // The registrator double is shared by the cases, so earlier calls would add to the count.
        registrator->calls.clear();
        registrator->failures = c.registrationFailures;
        if (c.failWriteHeaderOnce)
            settings->failOnce.insert(std::wstring(kProfile) + L"|Spam\\WriteHeader");
        auto msg = Message(kSpam);
        EXPECT_EQ(S_OK, Submit(msg));
        EXPECT_EQ(c.registrations, registrator->calls.size());
        EXPECT_EQ(c.status, Status(msg));
        EXPECT_EQ(c.subject, Subject(Content(msg)));
    }
}

// A null message is accepted with S_OK on both paths and does not reach the engine.
TEST_F(GatewaySink, NullMessageAndCacheable) {
    EXPECT_EQ(S_OK, Submit(nullptr));
    CComPtr<ISmtpInCommandContext> ctx;
    EXPECT_EQ(S_OK, InCommand(nullptr, ctx));
    EXPECT_EQ(S_OK, sink->IsCacheable());
    EXPECT_TRUE(engine->texts.empty());
}

// A message that offers no property ranges.
class NoRanges : public IMailMsgProperties {
public:
    // Borrows inner without a reference; the caller keeps that message alive for as long as the
    // wrapper is used.
    explicit NoRanges(IMailMsgProperties* inner) : m_inner(inner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        // Refusing this one interface is the purpose of the class: GetCFPropertyBase then reports
        // 0. Interfaces not answered here come from the inner message, the recipients among them.
        if (IsEqualIID(iid, IID_IMailMsgPropertyManagement)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        if (IsEqualIID(iid, IID_IMailMsgProperties) || IsEqualIID(iid, IID_IUnknown)) {
            *ppv = this;
            return S_OK;
        }
        return m_inner->QueryInterface(iid, ppv);
    }
    // The object lives on the test's stack, so counting is a dummy: Release must not report 0 or
    // delete anything.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
// Defines an override that passes its arguments on to the inner message unchanged; params carries
// the signature, args the bare names.
#define FORWARD(name, params, args)                                                                          \
    HRESULT STDMETHODCALLTYPE name params override {                                                         \
        return m_inner->name args;                                                                           \
    }
    FORWARD(PutProperty, (DWORD a, DWORD b, BYTE* c), (a, b, c))
    FORWARD(GetProperty, (DWORD a, DWORD b, DWORD* c, BYTE* d), (a, b, c, d))
    FORWARD(Commit, (IMailMsgNotify * a), (a))
    FORWARD(PutStringA, (DWORD a, LPCSTR b), (a, b))
    FORWARD(GetStringA, (DWORD a, DWORD b, CHAR* c), (a, b, c))
    FORWARD(PutStringW, (DWORD a, LPCWSTR b), (a, b))
    FORWARD(GetStringW, (DWORD a, DWORD b, WCHAR* c), (a, b, c))
    FORWARD(PutDWORD, (DWORD a, DWORD b), (a, b))
    FORWARD(GetDWORD, (DWORD a, DWORD* b), (a, b))
    FORWARD(PutBool, (DWORD a, DWORD b), (a, b))
    FORWARD(GetBool, (DWORD a, DWORD* b), (a, b))
    FORWARD(GetContentSize, (DWORD * a, IMailMsgNotify* b), (a, b))
    FORWARD(ReadContent, (DWORD a, DWORD b, DWORD* c, BYTE* d, IMailMsgNotify* e), (a, b, c, d, e))
    FORWARD(WriteContent, (DWORD a, DWORD b, DWORD* c, BYTE* d, IMailMsgNotify* e), (a, b, c, d, e))
    FORWARD(CopyContentToFile, (FIO_CONTEXT * a, IMailMsgNotify* b), (a, b))
    FORWARD(CopyContentToFileEx, (FIO_CONTEXT * a, BOOL b, IMailMsgNotify* c), (a, b, c))
    FORWARD(ForkForRecipients, (IMailMsgProperties * *a, IMailMsgRecipientsAdd** b), (a, b))
    FORWARD(CopyContentToFileAtOffset, (FIO_CONTEXT * a, DWORD b, IMailMsgNotify* c), (a, b, c))
    FORWARD(RebindAfterFork, (IMailMsgProperties * a, IUnknown* b), (a, b))
    FORWARD(SetContentSize, (DWORD a, IMailMsgNotify* b), (a, b))
    FORWARD(MapContent, (BOOL a, BYTE** b, DWORD* c), (a, b, c))
    FORWARD(UnmapContent, (BYTE * a), (a))
#undef FORWARD
private:
    IMailMsgProperties* m_inner;
};

// Asks for the junk mark on a message that cannot allocate a range. The base is then 0, which
// means "none" and must not be used as a property id.
TEST_F(GatewaySink, NoJunkMarkWithoutARange) {
    SpamWith(2);
    auto inner = Message(kSpam);
    NoRanges msg(inner);
    ASSERT_EQ(S_OK, Submit(&msg));
    DWORD value = 0;
    // Property 0 was not written: reading it still fails as unknown.
    EXPECT_EQ(STG_E_UNKNOWN, inner->GetDWORD(0, &value));
    EXPECT_EQ(0u, Status(inner));
}

// Registers the built module with a separate tool, then reaches the class as the transport would,
// through the registry and CoCreateInstance, not through the class linked into the test.
TEST_F(GatewaySink, RegisteredClassAnswersTheTransportsInterfaces) {
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     testsupport::BinPath("regsvr") + " " + testsupport::BinPath("GatewaySink.so"), &out))
        << out;
    CLSID clsid = {};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"GatewaySink.KRXEIISSink", &clsid));
    EXPECT_TRUE(IsEqualCLSID(CLSID_KRXEIISSink, clsid));
    // The class entry and both AppID entries, by GUID and by module name, must exist; expectations
    // instead of asserts let one run report each missing key.
    for (const wchar_t* key : {L"CLSID\\{8B14B916-98E8-4BDC-B00A-B741B38548CE}\\InprocServer32",
                               L"AppID\\{929277E8-292B-44C9-8CCE-D1AB706B5BF5}", L"AppID\\GatewaySink.DLL"}) {
        HKEY k = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k))
            << platform::ToUtf8(key);
        // k stays null when the key could not be opened.
        if (k)
            RegCloseKey(k);
    }
    CComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KRXEIISSink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&object.p)));
    // The object must answer for both event interfaces, its own, automation and the cacheable
    // query.
    for (const IID* iid : {&IID_IKRXEIISSink, &IID_IDispatch, &IID_IMailTransportSubmission,
                           &IID_ISmtpInCommandSink, &IID_IEventIsCacheable}) {
        CComPtr<IUnknown> itf;
        EXPECT_EQ(S_OK, object->QueryInterface(*iid, reinterpret_cast<void**>(&itf.p)));
    }
    CComPtr<IUnknown> none;
    // An interface the sink does not implement must be refused, which shows that the checks above
    // are not passed by an object that says yes to everything.
    EXPECT_EQ(E_NOINTERFACE,
              object->QueryInterface(IID_ISmtpOutCommandSink, reinterpret_cast<void**>(&none.p)));
}

// Entries go in out of order on purpose: the expected block is sorted, regardless of letter case.
TEST(ScanHeaders, BlockOrderAndValues) {
    CMailHeaders h;
    h.Add(L"X-Kyrix-SpamState", L"Yes");
    h.Add(L"x-antivirus", L"first");
    // Equal to the entry above but for letter case, so it is ignored: both the spelling and the
    // value of the first one stay.
    h.Add(L"X-AntiVirus", L"second");
    // CR and LF each become a blank, and so does the tab: the forged header stays inside the
    // reason's own line.
    h.Add(L"X-Kyrix-SpamReason", L"line\r\nX-Injected: 1\tend");
    h.Add(L"X-Kyrix-SpamRate", L"-5");
    // U+00E9 leaves as the two UTF-8 bytes C3 A9.
    h.Add(L"X-Kyrix-SpamVersion", L"\u00e9");
    EXPECT_EQ("x-antivirus: first\r\n"
              "X-Kyrix-SpamRate: -5\r\n"
              "X-Kyrix-SpamReason: line  X-Injected: 1 end\r\n"
              "X-Kyrix-SpamState: Yes\r\n"
              "X-Kyrix-SpamVersion: \xC3\xA9\r\n",
              h.Block());
}

// Covers the edges of the hand-written conversion: 0 needs one digit, and the lowest LONG has no
// positive counterpart of its own type.
TEST(ScanHeaders, RateIsTheScoreInDecimal) {
    const struct {
        LONG score;
        const char* text;
    } cases[] = {{0, "0"},
                 {7, "7"},
                 {100, "100"},
                 {-5, "-5"},
                 {2147483647, "2147483647"},
                 {-2147483647 - 1, "-2147483648"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CComPtr<IMailMsgProperties> msg;
        // The content starts with the blank line, so the message has no header of its own and the
        // rate found can come only from the block.
        ASSERT_EQ(S_OK, platform::smtp::CreateMailMsg({}, "\r\nbody", &msg.p));
        WriteScanHeaders(msg, L"AV", L"AS", c.score != 0, c.score, L"");
        std::string content = platform::smtp::MailMsgOf(msg)->CommittedContent();
        // The leading blank is the one behind the colon, which the raw field keeps.
        EXPECT_EQ(std::string(" ") + c.text, platform::smtp::RawHeaderField(content, "X-Kyrix-SpamRate"));
    }
}

// The version texts are asked once for the messages of a while; a sink that cannot get
// them writes no scan headers.
TEST_F(GatewaySink, SecondScanPutsANewBlockInFront) {
    SpamWith(4);
    auto msg = Message(kSpam);
    ASSERT_EQ(S_OK, Submit(msg));
    ASSERT_EQ(S_OK, Submit(msg));
    // A second scan does not look for an earlier block; it puts its own in front, so two stand
    // there.
    EXPECT_EQ(kHeaders + kHeaders + kSpam, Content(msg));
    // Both submissions fell within the life of the cached texts, so the proxy was asked one time.
    EXPECT_EQ(1, engine->versionCalls);

    engine->versionHr = E_FAIL;
    // A new sink starts without cached texts, so it has to ask; the first one could still answer
    // from its cache.
    CComObject<CIISSink>* fresh = nullptr;
    ASSERT_EQ(S_OK, CComObject<CIISSink>::CreateInstance(&fresh));
    // Takes the first and only reference, so the object goes away with this pointer and needs no
    // Release of its own.
    CComPtr<IMailTransportSubmission> other(fresh);
    auto plain = Message(kSpam);
    ASSERT_EQ(S_OK, other->OnMessageSubmission(plain, nullptr, nullptr));
    // The failed query costs the message its headers, not its delivery: S_OK and unchanged
    // content.
    EXPECT_EQ(kSpam, Content(plain));
    EXPECT_EQ(2, engine->versionCalls);
    // A failed query is not kept: the next message asks again.
    auto again = Message(kSpam);
    engine->versionHr = S_OK;
    ASSERT_EQ(S_OK, other->OnMessageSubmission(again, nullptr, nullptr));
    // The new sink's first successful query gives the usual block, and just one, as this message
    // was scanned once.
    EXPECT_EQ(kHeaders + kSpam, Content(again));
}

} // namespace
