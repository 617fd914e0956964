// The transport host's outcome of the sinks as the answer the filter gives Postfix.
#include "exchange/milter/SinkStep.h"

#include <gtest/gtest.h>

using namespace milter;

namespace {

// Builds a refusal as the host reports it: reply holds the code, a blank and the text in one
// string, which ApplyOutcome has to take apart.
smtptransport::Outcome Refused(const std::string& reply, bool dropSession) {
    smtptransport::Outcome o;
    o.delivery = smtptransport::Delivery::Refused;
    o.replied = true;
    o.reply = reply;
    o.dropSession = dropSession;
    return o;
}

// The code decides the action: 550 rejects, 452 is a temporary failure, and 421 drops the
// connection even without the session flag. The flag alone does not override a 550 with a text; it
// matters for "451 " with no text, which becomes 421 with a default text. A percent sign comes out
// doubled.
TEST(SinkStep, RefusalsKeepTheirCodeAndTextAndADroppedSessionBecomes421) {
    struct Case {
        const char* what;
        smtptransport::Outcome outcome;
        Decision::Action action;
        std::string code, text;
    } cases[] = {
        {"delete", Refused("550 Message rejected as spam and deleted", false), Decision::Action::Reject,
         "550", "Message rejected as spam and deleted"},
        {"reject that also ends the session", Refused("550 Message rejected as spam", true),
         Decision::Action::Reject, "550", "Message rejected as spam"},
        {"drop", Refused("421 Connection dropped", true), Decision::Action::Drop, "421",
         "Connection dropped"},
        {"421 without the session flag", Refused("421 Busy", false), Decision::Action::Drop, "421", "Busy"},
        {"a session ended without a code", Refused("451 ", true), Decision::Action::Drop, "421",
         "Closing the connection"},
        {"a temporary refusal", Refused("452 Try later", false), Decision::Action::TempFail, "452",
         "Try later"},
        {"a percent sign in the text", Refused("550 100% spam", false), Decision::Action::Reject, "550",
         "100%% spam"},
    };
    for (const Case& c : cases) {
        Decision d;
        // A marker value: a refusal must leave the message content as it was.
        d.raw = "unchanged";
        std::string why;
        ASSERT_TRUE(ApplyOutcome(c.outcome, d, &why)) << c.what;
        EXPECT_EQ(d.action, c.action) << c.what;
        EXPECT_EQ(d.code, c.code) << c.what;
        EXPECT_EQ(d.text, c.text) << c.what;
        EXPECT_EQ(d.raw, "unchanged") << c.what;
    }
}

// Accepting always takes over the content in these cases, but the recipients only when
// recipientsRewritten is set.
TEST(SinkStep, DeliveryTakesTheCommittedContentAndOnlyARewrittenRecipientList) {
    smtptransport::Outcome o;
    o.delivery = smtptransport::Delivery::Delivered;
    o.content = "X-Kyrix-SpamState: No\r\nSubject: s\r\n\r\nbody";
    o.recipients = {"bob@rcpt.test"};
    Decision d;
    // The envelope has two addresses in angle brackets and the outcome one without, so a list
    // taken over by mistake would show in the count.
    d.recipients = {"<bob@rcpt.test>", "<carol@rcpt.test>"};
    std::string why;
    ASSERT_TRUE(ApplyOutcome(o, d, &why));
    EXPECT_EQ(d.action, Decision::Action::Accept);
    EXPECT_EQ(d.raw, o.content);
    EXPECT_EQ(d.recipients.size(), 2u) << "the list was not written: the envelope stays";

    // The same decision is used again: with the flag set, the list is replaced as a whole, not
    // appended to, and shrinks from two addresses to one.
    o.recipientsRewritten = true;
    o.recipients = {"spam@quarantine.test"};
    ASSERT_TRUE(ApplyOutcome(o, d, &why));
    EXPECT_EQ(d.recipients, std::vector<std::string>{"spam@quarantine.test"});
}

// Dropped is a final answer and gives Discard. Queued gives none: ApplyOutcome returns false,
// explains itself in why, and leaves the action at its default for the caller to settle.
TEST(SinkStep, AbortDiscardsAndARetryIsNoDecision) {
    smtptransport::Outcome dropped;
    dropped.delivery = smtptransport::Delivery::Dropped;
    Decision d;
    std::string why;
    ASSERT_TRUE(ApplyOutcome(dropped, d, &why));
    EXPECT_EQ(d.action, Decision::Action::Discard);

    smtptransport::Outcome queued;
    queued.delivery = smtptransport::Delivery::Queued;
    queued.status = 1;
    Decision later;
    EXPECT_FALSE(ApplyOutcome(queued, later, &why));
    EXPECT_NE(why.find("again later"), std::string::npos);
    EXPECT_EQ(later.action, Decision::Action::Accept)
        << "the pipeline decides what an unchecked message gets";
}

} // namespace
