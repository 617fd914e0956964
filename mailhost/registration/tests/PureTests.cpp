// Counters, localized texts, spam categories, spam-action words, MD5, address
// macros and template expansion.
#include "RegistrationDoubles.h"

#include "mailhost/registration/MD5Digest.h"
#include "mailhost/registration/MacrosesHolder.h"
#include "mailhost/registration/NotificationsBuilder.h"
#include "mailhost/registration/SpamActionText.h"
#include "mailhost/registration/SpamCategorizer.h"
#include "mailhost/registration/StatCounters.h"
#include "mailhost/registration/TextHolder.h"

#include "Common/HRX.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace regtest;

namespace {

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

// A global, because StatisticForwarder is a plain function pointer and has no room for a context.
// It is not cleared, so a second test that uses Forward would have to empty it first.
std::vector<std::wstring> g_forwarded;
void Forward(const wchar_t* name) {
    g_forwarded.push_back(name);
}

// ---- Counters -------------------------------------------------------------------

TEST(RegistrationStatCountersTest, CountersReachTheStoreInNameOrderAndGoToTheAgentAtOnce) {
    Doubles d;
    // Set before the first increment, because IncrementCounter does not send earlier counts later.
    SetStatisticForwarder(&Forward);
    StatCounters counters;
    IncrementCounter(StatCounterNames::ScannedObjects, counters);
    IncrementCounter(StatCounterNames::QuarantinedObjects, counters);
    IncrementCounter(StatCounterNames::InfectedObjects, counters);
    IncrementCounter(StatCounterNames::InfectedObjects, counters);
    // Taken out again because the forwarder is shared by the whole process and the later tests
    // count too.
    SetStatisticForwarder(nullptr);
    // The agent gets one call for each increment in call order, with InfectedObjects twice; the
    // map merges these two into one entry.
    EXPECT_EQ(g_forwarded, (std::vector<std::wstring>{L"ScannedObjects", L"QuarantinedObjects",
                                                      L"InfectedObjects", L"InfectedObjects"}));

    CStatWorker job(kProfile, counters);
    counters.clear(); // the job owns its copy
    job.Execute();
    // Four increments under three names give three writes: InfectedObjects with 2, then
    // QuarantinedObjects and ScannedObjects with 1 each, sorted by name and not by time of
    // counting.
    ASSERT_EQ(d.stats->increments.size(), 3u);
    const wchar_t* names[] = {L"InfectedObjects", L"QuarantinedObjects", L"ScannedObjects"};
    const LONG values[] = {2, 1, 1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d.stats->increments[i].name, names[i]);
        EXPECT_EQ(d.stats->increments[i].value, values[i]);
        EXPECT_EQ(d.stats->increments[i].profile, kProfile);
    }
}

// Covers two ways to fail: the store refuses the first increment, and the store cannot be found at
// all. Neither may throw out of the job.
TEST(RegistrationStatCountersTest, AFailingStoreEndsTheJobQuietly) {
    Doubles d;
    StatCounters counters;
    IncrementCounter(StatCounterNames::ClearObjects, counters);
    IncrementCounter(StatCounterNames::ScannedObjects, counters);
    d.stats->failIncrementOn = 1;
    CStatWorker job(kProfile, counters);
    EXPECT_NO_THROW(job.Execute());
    EXPECT_TRUE(d.stats->increments.empty()); // the rest is not written

    // The pointer is taken before the erase, and its Release gives back the reference that the map
    // held. The store that just failed is not kept, so the next job has to look it up and finds
    // nothing.
    IUnknown* store = d.components[CID_STATS_STORE];
    d.components.erase(CID_STATS_STORE);
    store->Release();
    EXPECT_NO_THROW(job.Execute());
}

// Counts lookups to show when a job reuses the store it already has and when it asks the host
// again.
TEST(RegistrationStatCountersTest, TheStoreIsKeptUntilTheHostDropsItOrACallFails) {
    Doubles d;
    const StatCounters counters{{L"CuredObjects", 2}, {L"ScannedObjects", 1}};
    // Renders the writes as "name=value" so that order and amounts are compared in one step.
    auto written = [](FakeStats* store) {
        std::vector<std::wstring> out;
        for (const Increment& i : store->increments)
            out.push_back(i.name + L"=" + std::to_wstring(i.value));
        return out;
    };
    CStatWorker(kProfile, counters).Execute();
    CStatWorker(kProfile, counters).Execute();
    // Two jobs but one lookup: the store found by the first job serves the second.
    EXPECT_EQ(d.lookups[CID_STATS_STORE], 1);
    EXPECT_EQ(written(d.stats), (std::vector<std::wstring>{L"CuredObjects=2", L"ScannedObjects=1",
                                                           L"CuredObjects=2", L"ScannedObjects=1"}));

    // The host hands out a new instance after a reload: the old one gets nothing more.
    CComObject<FakeStats>* fresh = nullptr;
    CComObject<FakeStats>::CreateInstance(&fresh);
    // CreateInstance leaves the count at 0, so this adds the reference that the component map is
    // going to hold.
    fresh->AddRef();
    CComPtr<IUnknown> old;
    // Attach takes over the map's reference without adding one. The old store so stays alive until
    // the end of the test, and its increments can still be read below.
    old.Attach(d.components[CID_STATS_STORE]);
    d.components[CID_STATS_STORE] = static_cast<IDispatch*>(fresh);
    // Replacing the map entry alone is not enough: the kept store has to be dropped before the
    // next job looks it up again.
    ServiceUtils::ReloadComponent(CID_STATS_STORE);
    CStatWorker(kProfile, counters).Execute();
    EXPECT_EQ(d.lookups[CID_STATS_STORE], 2);
    EXPECT_EQ(d.stats->increments.size(), 4u);
    EXPECT_EQ(written(fresh), (std::vector<std::wstring>{L"CuredObjects=2", L"ScannedObjects=1"}));

    // Dropping all components also forces a new lookup. It finds the same fresh store, which now
    // holds four increments.
    ServiceUtils::ComponentsDropped();
    CStatWorker(kProfile, counters).Execute();
    EXPECT_EQ(d.lookups[CID_STATS_STORE], 3);

    // A failed call is not trusted again: the next job asks the host.
    fresh->failIncrementOn = 5;
    CStatWorker(kProfile, counters).Execute();
    EXPECT_EQ(fresh->increments.size(), 4u);
    CStatWorker(kProfile, counters).Execute();
    EXPECT_EQ(d.lookups[CID_STATS_STORE], 4);
    EXPECT_EQ(fresh->increments.size(), 6u);
}

// ---- Localized texts ----------------------------------------------------------

TEST(RegistrationTextHolderTest, AsksForTheApplicationPartAndCachesTheFirstNonEmptyText) {
    // GetText asks the settings each time and CachedText stops asking once it has a text; the
    // recorded application names serve as the count of lookups.
    Doubles d;
    CTextHolderImpl& texts = TextHolder::Instance();
    d.settings->texts[L"Cured"] = L"cured!";
    EXPECT_EQ(texts.GetText(kProfile, L"Cured"), L"cured!");
    EXPECT_EQ(texts.GetText(L"Plain\\Path", L"Cured"), L"cured!");
    // The first key is cut at its "$". The second has none, so the whole key is used.
    EXPECT_EQ(d.settings->textApps,
              (std::vector<std::wstring>{L"SOFTWARE\\Norvane\\Kyrix for Exchange", L"Plain\\Path"}));

    // An empty answer leaves the slot empty and is asked again.
    d.settings->textApps.clear();
    EXPECT_EQ(texts.CachedText(kProfile, TextKeys::Quarantined), L"");
    d.settings->texts[L"Quarantined"] = L"in quarantine";
    EXPECT_EQ(texts.CachedText(kProfile, TextKeys::Quarantined), L"in quarantine");
    d.settings->texts[L"Quarantined"] = L"changed language";
    EXPECT_EQ(texts.CachedText(kProfile, TextKeys::Quarantined), L"in quarantine");
    // Three calls, two lookups: the first answer was empty and was not kept, the second was kept,
    // and the third call did not see the changed text.
    EXPECT_EQ(d.settings->textApps.size(), 2u);
}

// The slot is created before the lookup and stays empty when that throws, so the next call asks
// again. The lock must also be released by the exception, or the second CachedText would hang.
TEST(RegistrationTextHolderTest, AFailedLookupThrowsAndLeavesTheSlotEmpty) {
    Doubles d;
    d.settings->failTexts = E_ACCESSDENIED;
    try {
        TextHolder::Instance().CachedText(kProfile, TextKeys::Blocked);
        FAIL() << "no exception";
    } catch (const HRXEx& e) {
        EXPECT_EQ(e.GetHr(), E_ACCESSDENIED);
    }
    d.settings->failTexts = S_OK;
    d.settings->texts[L"Blocked"] = L"blocked";
    EXPECT_EQ(TextHolder::Instance().CachedText(kProfile, TextKeys::Blocked), L"blocked");
}

TEST(RegistrationTextHolderTest, ThreadsAskingForOneKeyGetTheWholeTextFromOneLookup) {
    Doubles d;
    // Long enough that a text read while another thread is still writing it would show up as a
    // difference.
    std::wstring text(4096, L'x');
    d.settings->texts[L"InfectedFiles"] = text;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector does
    // not move. The index is captured by value because the loop goes on changing it.
    std::vector<std::wstring> answers(8);
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back(
            [&, i] { answers[i] = TextHolder::Instance().CachedText(kProfile, TextKeys::InfectedFiles); });
    for (std::thread& t : threads)
        t.join();
    for (const std::wstring& answer : answers)
        EXPECT_EQ(answer, text);
    // CachedText keeps its lock during the lookup: the first thread fills the slot and the other
    // seven find it filled.
    EXPECT_EQ(d.settings->textApps.size(), 1u);
}

// ---- Spam categories ----------------------------------------------------------

PropertyMap Category(LONG min, LONG max, LONG action) {
    // Sets all three values as numbers, since a category is skipped without them; the test spoils
    // single ones afterwards.
    PropertyMap values;
    values[L"ScoreMin"] = Number(min);
    values[L"ScoreMax"] = Number(max);
    values[L"Action"] = Number(action);
    return values;
}

TEST(RegistrationSpamCategorizerTest, AnswersTheActionOfScoresAndProfiles) {
    Doubles d;
    auto& trees = d.settings->subtrees;
    // P1 shows that order decides. For 60, "100%" does not match and "Default" (0 to 100) does, so
    // the action is 4 and "Probably" with its 3 is not reached. 120 lies in no range and falls
    // back to the default's 4.
    trees[L"P1|Spam\\Categories"] = {{L"100%", Category(80, 100, 16)},
                                     {L"Default", Category(0, 100, 4)},
                                     {L"Probably", Category(50, 79, 3)}};
    // The default's range lies far away here, so "Probably" gets its turn: 50 and 79 are both
    // inside and give 3, while 80 is outside and gives the default's 4.
    trees[L"P2|Spam\\Categories"] = {{L"Probably", Category(50, 79, 3)},
                                     {L"Default", Category(1000, 1000, 4)}};
    trees[L"P3|Spam\\Categories"] = {{L"Neg", Category(-10, 10, 2)}};
    trees[L"P4|Spam\\Categories"] = {{L"Default", Category(0, 0, 4)}};
    // A score of 3 lies in neither range, so the 8 can only come from "DEFAULT" being accepted as
    // the default by its name.
    trees[L"P5|Spam\\Categories"] = {{L"DEFAULT", Category(5, 5, 8)}, {L"a", Category(0, 1, 1)}};
    trees[L"P6|Spam\\Categories"] = {{L"default", Category(5, 5, 32)}};
    trees[L"P7|Spam\\Categories"] = {{L"Other", Category(0, 1, 2)}};
    // Both spoiled categories of P8 would answer 8 for a score of 50 if they were used. The
    // expected 1 comes from the third, so it proves that both were skipped.
    PropertyMap noMax = Category(0, 100, 8);
    noMax.erase(L"ScoreMax");
    PropertyMap textAction = Category(0, 100, 8);
    textAction[L"Action"] = Text(L"8");
    trees[L"P8|Spam\\Categories"] = {{L"a", noMax}, {L"b", textAction}, {L"c", Category(0, 100, 1)}};

    // The order of the rows matters for P6 and P7: P6 falls back to its own default of 32, and P7,
    // which has no default, must answer 4 right afterwards.
    struct Case {
        const wchar_t* profile;
        LONG score;
        LONG action;
    } cases[] = {
        {L"P1", 90, 16}, {L"P1", 60, 4},  {L"P1", 120, 4},                 // Default sorts before Probably
        {L"P2", 50, 3},  {L"P2", 79, 3},  {L"P2", 80, 4},                  // inclusive bounds
        {L"P3", -5, 2},  {L"P3", -11, 4},                                  // signed
        {L"P4", 0, 4},   {L"P4", 5, 4},                                    // match and fallback
        {L"P5", 3, 8},   {L"P6", 7, 32},                                   // any letter case
        {L"P6", 7, 32},  {L"P7", 50, 4},  {L"P1", 120, 4}, {L"P7", 50, 4}, // no inherited default
        {L"P8", 50, 1},                                                    // incomplete categories skipped
    };
    for (const Case& c : cases)
        EXPECT_EQ(SpamCategorizer::Instance().GetSpamAction(c.profile, c.score), c.action)
            << c.profile << " score " << c.score;
}

// Settings that cannot be read are an error and must not look like a profile without categories,
// which would answer 4.
TEST(RegistrationSpamCategorizerTest, UnreadableCategoriesThrow) {
    Doubles d;
    EXPECT_THROW(SpamCategorizer::Instance().GetSpamAction(L"Missing", 1), HRXEx);
}

// ---- Spam-action words and MD5 -------------------------------------------------

TEST(RegistrationSpamActionTextTest, OnlySingleActionsHaveAWord) {
    // Combinations such as 3, unknown bits such as 64, and 0 give an empty word. This differs from
    // CSpamProcessor::StateTextKey, which has texts for some combinations.
    struct {
        LONG value;
        const wchar_t* word;
    } cases[] = {{1, L"Subject"},   {2, L"Junk"}, {4, L"None"}, {8, L"Reject"}, {16, L"Delete"},
                 {32, L"Redirect"}, {0, L""},     {3, L""},     {64, L""},      {-1, L""}};
    for (const auto& c : cases)
        EXPECT_EQ(SpamActionText(c.value), c.word) << c.value;
}

std::string Hex(const BYTE* digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The high half of each byte comes first: 0xd4 becomes "d4".
    for (int i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

TEST(RegistrationMD5DigestTest, PassesTheRfc1321Vectors) {
    // The last two inputs cross MD5's 64-byte block. 62 bytes leave no room for the padding and
    // the length field, so a second block is needed, and 80 bytes fill one block and start
    // another.
    struct {
        const char* input;
        const char* digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        BYTE digest[16] = {};
        ULONG length = ULONG(std::strlen(v.input));
        ASSERT_EQ(MD5Digest(reinterpret_cast<const BYTE*>(v.input), &length, digest), S_OK);
        EXPECT_EQ(Hex(digest), v.digest) << v.input;
        // The length is passed by pointer, so this checks that the call leaves it unchanged.
        EXPECT_EQ(length, std::strlen(v.input));
    }
}

TEST(RegistrationMD5DigestTest, EmptyInputNeedsNoDataAndBadPointersAreRefused) {
    BYTE digest[16] = {};
    ULONG zero = 0;
    // A null data pointer is accepted only together with length 0; the same pointer with length 3
    // is refused below.
    ASSERT_EQ(MD5Digest(nullptr, &zero, digest), S_OK);
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

    BYTE untouched[16];
    // A known fill pattern shows whether a refused call has written to the digest.
    std::memset(untouched, 0xAB, sizeof untouched);
    ULONG three = 3;
    // Each of the three calls has exactly one null pointer, so each check is tested on its own.
    EXPECT_EQ(MD5Digest(reinterpret_cast<const BYTE*>("abc"), &three, nullptr), E_INVALIDARG);
    EXPECT_EQ(MD5Digest(nullptr, &three, untouched), E_INVALIDARG);
    EXPECT_EQ(MD5Digest(reinterpret_cast<const BYTE*>("abc"), nullptr, untouched), E_INVALIDARG);
    EXPECT_EQ(untouched[0], 0xAB);
    EXPECT_EQ(three, 3u);
}

// ---- Macros ----------------------------------------------------------------------

TEST(RegistrationMacrosTest, TrimSpacesRemovesBlanksOnly) {
    EXPECT_EQ(TrimSpaces(L"  a b  "), L"a b");
    // The tab is not a blank: it stays, and it also ends the trimming on the left, so only the
    // trailing blank goes.
    EXPECT_EQ(TrimSpaces(L"\ta "), L"\ta");
    EXPECT_EQ(TrimSpaces(L"   "), L"");
    EXPECT_EQ(TrimSpaces(L""), L"");
}

TEST(RegistrationMacrosTest, ParseAddressEntry) {
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    // The form is "[type:address]". Without a colon both parts come back empty; without the
    // closing bracket the type is kept and the address is empty.
    struct {
        const wchar_t* entry;
        const wchar_t* type;
        const wchar_t* address;
    } cases[] = {
        {L" [SMTP:a@x.org] ", L"SMTP", L"a@x.org"},
        {L"[EX:/o=Org/cn=A]", L"EX", L"/o=Org/cn=A"},
        {L"[SMTP]", L"", L""},
        {L"[SMTP:a@x.org", L"SMTP", L""},
        {L"[X:ab]cd]ef]", L"X", L"ab"}, // stops at the first "]"
    };
    for (const auto& c : cases) {
        // Preset so that an output left untouched would show as "old"; empty results must be
        // written too.
        std::wstring type = L"old", address = L"old";
        holder.ParseAddressEntry(c.entry, type, address);
        EXPECT_EQ(type, c.type) << c.entry;
        EXPECT_EQ(address, c.address) << c.entry;
    }
    std::wstring type, address;
    try {
        // An entry that does not begin with "[" is an error and not an empty result, so callers
        // have to expect the exception.
        holder.ParseAddressEntry(L"SMTP:a@x.org", type, address);
        FAIL();
    } catch (const HRXEx& e) {
        EXPECT_EQ(e.GetHr(), E_INVALIDARG);
    }
}

TEST(RegistrationMacrosTest, NormalizeAddress) {
    Doubles d;
    d.directory->mails[L"/o=Org/cn=B"] = L"b@x.org";
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    // The type is compared without regard to case, but the text "Unknown recipient" only exactly.
    // For SMTP the part after "<" up to a following ">" is taken; in "x>y<z" the ">" comes too
    // early, so the rest, "z", is the result. An empty type gives an empty result whatever the
    // address is.
    struct {
        const wchar_t* type;
        const wchar_t* address;
        const wchar_t* result;
    } cases[] = {
        {L"SMTP", L"Alice <a@x.org>", L"a@x.org"},
        {L"smtp", L"<>", L""},
        {L"SMTP", L"Unknown recipient", L" "},
        {L"SMTP", L"unknown recipient", L"unknown recipient"},
        {L"SMTP", L"x>y<z", L"z"},
        {L"SMTP", L"plain@x.org", L"plain@x.org"},
        {L"ex", L"/o=Org/cn=B", L"b@x.org"},
        {L"EX", L"/o=Org/cn=Unknown", L"/o=Org/cn=Unknown"}, // failed lookup shows the DN
        {L"X400", L"c=us;a=x", L"c=us;a=x"},
        {L"", L"a@x.org", L""},
        {L"SMTP", L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(holder.NormalizeAddress(c.type, c.address), c.result) << c.type << " " << c.address;
}

TEST(RegistrationMacrosTest, MessageMacrosOfStoreItems) {
    Doubles d;
    d.directory->mails[L"/o=Org/cn=B"] = L"b@x.org";
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();

    PropertyMap props;
    props[L"PR_SUBJECT"] = Text(L"Hello");
    props[L"PR_SENDER_ADDRTYPE"] = Text(L"EX");
    props[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"/o=Org/cn=B");
    // Each entry is parsed and normalized on its own, so the EX entry goes through the directory,
    // and the results are joined with "; ".
    props[L"PR_ADDR_TO"] = Text(L"[SMTP:a@x.org];[EX:/o=Org/cn=B]");
    // Blanks around an entry are trimmed and the empty entries left by the extra semicolons are
    // dropped.
    props[L"PR_ADDR_CC"] = Text(L" [SMTP:c@x.org] ;;");
    MacrosMap macros;
    holder.FillMessageMacroses(props, macros);
    EXPECT_EQ(macros[L"MessageSubject"], L"Hello");
    EXPECT_EQ(macros[L"MessageSender"], L"b@x.org");
    EXPECT_EQ(macros[L"MessageRecipients"], L"a@x.org; b@x.org");
    EXPECT_EQ(macros[L"MessageCCRecipients"], L"c@x.org");

    // A stored item with empty display lists: the folder, and " " for no copies.
    PropertyMap stored;
    // No address type is set here, and the sender is then shown just as it stands.
    stored[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"raw sender");
    stored[L"PR_DISPLAY_TO"] = Text(L"");
    stored[L"PR_DISPLAY_CC"] = Text(L"");
    stored[L"MessageFolder"] = Text(L"Inbox");
    MacrosMap storedMacros;
    holder.FillMessageMacroses(stored, storedMacros);
    // A missing property adds no macro. This is tested with count, because operator[] would create
    // the entry.
    EXPECT_EQ(storedMacros.count(L"MessageSubject"), 0u);
    EXPECT_EQ(storedMacros[L"MessageSender"], L"raw sender");
    EXPECT_EQ(storedMacros[L"MessageRecipients"], L"Inbox");
    EXPECT_EQ(storedMacros[L"MessageCCRecipients"], L" ");

    // A malformed entry throws with the earlier macros already added.
    PropertyMap bad;
    bad[L"PR_SUBJECT"] = Text(L"S");
    bad[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"s@x.org");
    bad[L"PR_ADDR_TO"] = Text(L"SMTP:a@x.org");
    MacrosMap badMacros;
    EXPECT_THROW(holder.FillMessageMacroses(bad, badMacros), HRXEx);
    // The two are the subject and the sender; the recipients, which come next, caused the
    // exception.
    EXPECT_EQ(badMacros.size(), 2u);
}

TEST(RegistrationMacrosTest, MessageMacrosOfSmtpMessages) {
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    PropertyMap props;
    props[L"PR_SUBJECT"] = Text(L"Buy");
    props[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"Spammer <s@x.org>");
    props[L"PR_ADDR_TO"] = Text(L"a@x.org, b@x.org");
    MacrosMap macros;
    holder.FillSpamMessageMacroses(props, macros);
    EXPECT_EQ(macros[L"MessageSender"], L"s@x.org");
    // Each comma becomes "; " and the blank that followed it stays, which gives the two spaces.
    EXPECT_EQ(macros[L"MessageRecipients"], L"a@x.org;  b@x.org");
    EXPECT_EQ(macros.count(L"MessageCCRecipients"), 0u);
}

TEST(RegistrationMacrosTest, ObjectVirusStateAndFirstValueStays) {
    Doubles d;
    d.settings->texts = {{L"Archive", L"archive"},
                         {L"File", L"file"},
                         {L"InfectedFiles", L"Infected files:"},
                         {L"VirusName", L"Virus: "}};
    CMacrosesHolderImpl& holder = MacrosesHolder::Instance();
    VirusMap viruses;
    PropertyMap v1, v2;
    v1[L"InfectionName"] = Text(L"V1");
    v2[L"InfectionName"] = Text(L"V2");
    // Inserted as Y before X on purpose: the texts below must list X first, in the order of the
    // map.
    viruses.emplace(L"Y", v2);
    viruses.emplace(L"X", v1);

    MacrosMap archive;
    holder.FillObjectTypeMacros(kProfile, 8 | 2, L"a.zip", archive);
    // With bit 8 the viruses are listed one per line with the name of the object inside the
    // archive. Without it, as in the second block, only the virus names follow the label,
    // separated by commas.
    holder.FillVirusesMacros(kProfile, 8 | 2, viruses, archive);
    EXPECT_EQ(archive[L"ObjectType"], L"archive");
    EXPECT_EQ(archive[L"FileName"], L"a.zip");
    EXPECT_EQ(archive[L"Viruses"], L"Infected files:\r\nX: V1\r\nY: V2");

    MacrosMap file;
    holder.FillObjectTypeMacros(kProfile, 2, L"a.exe", file);
    holder.FillVirusesMacros(kProfile, 2, viruses, file);
    EXPECT_EQ(file[L"ObjectType"], L"file");
    EXPECT_EQ(file[L"Viruses"], L"Virus: V1, V2");

    MacrosMap state;
    holder.AddMacros(L"State", L"first", state);
    // AddMacros does not replace an existing value and SetState follows the same rule, so whoever
    // sets the state first decides it.
    holder.SetState(L"second", state);
    holder.AddNewLine(state);
    EXPECT_EQ(state[L"State"], L"first");
    EXPECT_EQ(state[L"NewLine"], L"\r\n");

    EXPECT_TRUE(holder.HasMessageMacros(L"x %messagesubject% y"));
    // The name is found without percent signs and, as the line before shows, in any letter case. A
    // template that names a message macro without using it therefore counts as well.
    EXPECT_TRUE(holder.HasMessageMacros(L"from MessageSender"));
    EXPECT_FALSE(holder.HasMessageMacros(L"%State% %Viruses%"));
}

// ---- Expansion ---------------------------------------------------------------------

TEST(RegistrationExpandMacrosesTest, Templates) {
    // The value "50%" carries a percent sign of its own, to show that inserted values are not
    // scanned again.
    MacrosMap macros = {{L"MessageSubject", L"S"}, {L"Pct", L"50%"}, {L"State", L"ok"}};
    // Percent signs are paired from the left, and a name that is not in the map becomes nothing.
    // In "50% off %MessageSubject%" the first pair encloses " off ", which is dropped, and the
    // last sign has no partner and stays: "50MessageSubject%". Names are matched with their letter
    // case, so "%messagesubject%" gives an empty text.
    struct {
        const wchar_t* text;
        const wchar_t* result;
    } cases[] = {
        {L"%MessageSubject%", L"S"},
        {L"X%Unset%Y", L"XY"},
        {L"a%%b", L"ab"},
        {L"up to 100%", L"up to 100%"},
        {L"50% off %MessageSubject%", L"50MessageSubject%"},
        {L"%Pct% and %State%", L"50% and ok"},
        {L"%messagesubject%", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        // Preset to show that the output is replaced and not appended to, even for an empty
        // template.
        std::wstring out = L"old";
        NotificationsBuilder::Instance().ExpandMacroses(c.text, macros, out);
        EXPECT_EQ(out, c.result) << c.text;
    }
}

} // namespace
