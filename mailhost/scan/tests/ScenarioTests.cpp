#include "mailhost/scan/tests/RealEngine.h"
#include "mailhost/scan/tests/ScanDoubles.h"

#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"

#include <gtest/gtest.h>

using namespace scantest;

namespace {
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
// This code from the engine is a verdict on the object: the scenario registers rtBadObject at once
// and neither waits nor retries.
const HRESULT kBad = HRESULT(0x80000000);
// This code, like E_FAIL, makes the scenario wait for the engine process and try once more.
const HRESULT kGone = HRESULT(0xFFFFFFFF);

// The hooks are plain functions without a context, so the probe count and the answer it gives live
// in globals.
int g_probes = 0;
bool g_engineRuns = true;
// Answers in place of the process lookup and also checks that the scenarios wait for the right
// executable name.
bool Probe(const std::wstring& name) {
    ++g_probes;
    EXPECT_EQ(name, L"kvengine.exe");
    return g_engineRuns;
}
// Replaces the pause between two probes, so a full wait of 60 probes takes no real time.
void NoPause(DWORD) {}

// Gives each test fresh doubles, a message with profile, attachment name and id, and a process
// wait that runs on the hooks with the engine reported as running.
class ScanScenario : public ::testing::Test {
protected:
    void SetUp() override {
        g_probes = 0;
        g_engineRuns = true;
        ScanUtils::SetProcessWaitHooks(&Probe, &NoPause);
        props.insert({L"ProfileName", CComVariant(kProfile.c_str())});
        props.insert({L"PR_ATTACH_FILENAME", CComVariant(L"a.exe")});
        props.insert({L"PR_MESSAGE_ID", CComVariant(L"<m@x>")});
    }
    // Null hooks restore the real process lookup and pause; otherwise later tests in this process
    // would go on polling the fake.
    void TearDown() override { ScanUtils::SetProcessWaitHooks(nullptr, nullptr); }
    Doubles d;
    PropertyMap props;
    CComVariant updated;
};

// The cases whose verdicts the stand-in engine gives run with either engine.
class ScanScenarioEngine : public ScanScenario, public ::testing::WithParamInterface<EngineKind> {
protected:
    // The base set-up must run first, as it installs the hooks and the message. An engine that
    // fails to start ends the test here, before any case runs.
    void SetUp() override {
        ScanScenario::SetUp();
        if (GetParam() == EngineKind::StandIn) {
            std::string why;
            ASSERT_TRUE(real.Start(&why)) << why;
        }
    }
    bool WithDouble() const { return GetParam() == EngineKind::Double; }
    // Fresh doubles for one case, with the chosen engine.
    void UseEngine(Doubles& fresh) {
        if (!real.proxy)
            return;
        // The double stays alive for what the case scripts on it.
        keep.emplace_back(static_cast<IUnknown*>(fresh.components.engine.p));
        // The assignment drops the components' reference to the double, which is why it was stored
        // in the list above first. Cases may call this before they script the double.
        fresh.components.engine = real.proxy;
    }
    RealEngine real;
    std::vector<CComPtr<IUnknown>> keep;
};

// A virus list maps the infected entry's name to the properties of its infection.
VirusMap OneVirus() {
    VirusMap viruses;
    PropertyMap v;
    v.insert({L"InfectionName", CComVariant(L"EICAR")});
    viruses.insert({L"a.exe", v});
    return viruses;
}
} // namespace

// A clean bit wins over a cured one. An infected object counts as cured only when the registrator
// handed back changes; otherwise UncurableAction decides, with 3 for block and 1 or 4 for delete.
// A suspicious object first asks SuspiciousAction, where 4 lets it pass and 3 blocks, and 0 falls
// through to UncurableAction: the pair 0 and 4 ends in sr_delete.
TEST_F(ScanScenario, ProceedResultsRules) {
    CVariantArray changed;
    PropertyMap change;
    change.insert({L"PR_ATTACH_DATA_BIN", CComVariant(L"replaced")});
    ServiceUtils::Map2SafeArray(change, changed);
    SAFEARRAY* withChanges = changed.GetArray();
    SAFEARRAY* none = nullptr;
    struct Case {
        int rt;
        SAFEARRAY** updated;
        LONG suspicious, uncurable;
        ScanResult expected;
    } cases[] = {
        {rtClean | rtCured, &none, 0, 0, sr_clean},  {rtCured, &none, 0, 0, sr_cured},
        {rtInfected, &withChanges, 0, 0, sr_cured},  {rtSuspiciousObject, &none, 4, 0, sr_clean},
        {rtSuspiciousObject, &none, 3, 0, sr_block}, {rtSuspiciousObject, &none, 0, 4, sr_delete},
        {rtInfected, &none, 4, 4, sr_delete},        {rtInfected, &none, 0, 3, sr_block},
        {rtFiltered, &none, 0, 1, sr_delete},
    };
    for (const Case& c : cases) {
        // Both actions are written for every case, so none inherits a setting from the one before.
        d.settings->Set(L"Registrator\\SuspiciousAction", CComVariant(c.suspicious));
        d.settings->Set(L"Registrator\\UncurableAction", CComVariant(c.uncurable));
        RegistrationType rt = RegistrationType(c.rt);
        EXPECT_EQ(ScanUtils::ProceedResults(kProfile, &rt, c.updated, d.components), c.expected) << c.rt;
    }
    // With no action configured there is no silent default: an infected object without changes
    // must raise an error.
    d.settings->values.clear();
    RegistrationType rt = rtInfected;
    EXPECT_THROW(ScanUtils::ProceedResults(kProfile, &rt, &none, d.components), HRXEx);
}

// The configured action is returned as the number it is: 4 comes back as 4, which is the value of
// sr_block. UncurableAction is translated instead, and there 4 means delete.
TEST_F(ScanScenario, MassMailingRegistersDetailsAndReturnsTheAction) {
    d.settings->Set(L"AntiDistribution\\Description", CComVariant(L"with"));
    d.settings->Set(L"AntiDistribution\\DescriptionWithoutAttach", CComVariant(L"without"));
    d.settings->Set(L"AntiDistribution\\MAPIAction", CComVariant(LONG(4)));
    // Inserting does not overwrite an existing key, so the profile from the set-up has to be
    // erased first.
    props.erase(L"ProfileName");
    props.insert({L"ProfileName", CComVariant(L"agent's")});
    // The flag selects which of the two configured descriptions is registered as the infection
    // name.
    for (bool with : {true, false}) {
        EXPECT_EQ(ScanUtils::ScenarioSuspiciousDistribution(props, kProfile, with, updated, d.components), 4);
        const auto& call = d.registrator->calls.back();
        EXPECT_EQ(call.rt, rtSuspiciousDistribution);
        // A mass mailing concerns the message and no single object, so no array for an infected
        // object is passed.
        EXPECT_TRUE(call.infectedNull);
        ASSERT_EQ(call.viruses.count(L"FilteringDetails"), 1u);
        const PropertyMap& details = call.viruses.find(L"FilteringDetails")->second;
        EXPECT_EQ(Text(details.at(L"InfectionName")), with ? L"with" : L"without");
        // The type tag is checked along with the value, since all bits set would read as -1 in a
        // signed variant.
        EXPECT_EQ(details.at(L"InfectionType").vt, VT_UI4);
        EXPECT_EQ(details.at(L"InfectionType").ulVal, 0xFFFFFFFFu);
        // The registration carries the message's own ProfileName, not the profile passed in for
        // reading the settings.
        EXPECT_EQ(Text(call.props.at(L"ProfileName")), L"agent's");
    }
}

// The matched rule text travels as the infection name under the "FilteringDetails" key. The
// registrator hands back no changes here, so UncurableAction 3 gives the block.
TEST_F(ScanScenario, FilteredUsesUncurableActionWithoutChanges) {
    d.settings->Set(L"Registrator\\UncurableAction", CComVariant(LONG(3)));
    EXPECT_EQ(ScanUtils::ScenarioFiltered(props, kProfile, L"rule 1; rule 2", updated, d.components),
              sr_block);
    const auto& call = d.registrator->calls.back();
    EXPECT_EQ(call.rt, rtFiltered);
    EXPECT_EQ(Text(call.viruses.find(L"FilteringDetails")->second.at(L"InfectionName")), L"rule 1; rule 2");
}

// Covers the suspicious verdict and the failure roads that only a scripted engine can produce. The
// kind registered may differ from the engine's verdict, because a bad object code overrides it.
TEST_F(ScanScenario, VirusScanOutcomes) {
    d.settings->Set(L"Registrator\\UncurableAction", CComVariant(LONG(1)));
    d.settings->Set(L"Registrator\\SuspiciousAction", CComVariant(LONG(4)));
    struct Case {
        const char* name;
        int rt;
        // The engine fails with these codes in turn and gives its verdict once they are used up.
        // With {E_FAIL, kBad} the first call leads to one wait and the retry ends as a bad object;
        // with {kGone} the retry succeeds and the file is clean.
        std::vector<HRESULT> failures;
        bool named;
        ScanResult expected;
        RegistrationType registered;
        bool body;
        // Counts the process probes: none when the first call settles the matter, one when a retry
        // was needed and the engine was found running.
        int probes;
    } cases[] = {
        {"suspicious", rtSuspiciousObject, {}, true, sr_clean, rtSuspiciousObject, true, 0},
        {"bad object code", rtClean, {kBad}, true, sr_delete, rtBadObject, true, 0},
        {"engine back after one wait", rtClean, {kGone}, true, sr_clean, rtClean, false, 1},
        {"bad object on the retry", rtClean, {E_FAIL, kBad}, true, sr_delete, rtBadObject, true, 1},
    };
    for (const Case& c : cases) {
        Doubles fresh;
        // The scenario sees only the fresh doubles, so the actions set on the fixture's own
        // settings must be copied over.
        fresh.settings->values = d.settings->values;
        fresh.engine->virusRt = RegistrationType(c.rt);
        fresh.engine->virusFailures.assign(c.failures.begin(), c.failures.end());
        if (c.rt & rtInfected)
            fresh.engine->virusList = OneVirus();
        PropertyMap p = props;
        if (!c.named)
            p[L"PR_ATTACH_FILENAME"] = CComVariant(L"");
        g_probes = 0;
        CComPtr<IStream> stream = MakeStream("attachment bytes");
        EXPECT_EQ(ScanUtils::ScenarioVirusesScanning(stream, p, kProfile, updated, fresh.components),
                  c.expected)
            << c.name;
        EXPECT_EQ(g_probes, c.probes) << c.name;
        // Every engine call saw the whole attachment: the stream is rewound each time.
        for (const std::string& read : fresh.engine->readBytes)
            EXPECT_EQ(read, "attachment bytes") << c.name;
        // A retried scan must still be registered once, not once per engine call.
        ASSERT_EQ(fresh.registrator->calls.size(), 1u) << c.name;
        const auto& call = fresh.registrator->calls[0];
        EXPECT_EQ(call.rt, c.registered) << c.name;
        // The attachment's bytes go to the registrator for a suspicious or bad object, but not for
        // a clean one.
        EXPECT_EQ(call.infected.count(L"FileBody"), c.body ? 1u : 0u) << c.name;
        if (c.body) {
            // The BSTR holds raw bytes, so its length has to be taken in bytes. The text
            // "attachment bytes" is 16 bytes, which the character count would report as 8.
            const VARIANT& body = call.infected.at(L"FileBody");
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(body.bstrVal), SysStringByteLen(body.bstrVal)),
                "attachment bytes")
                << c.name;
        }
        if (c.rt & rtInfected) {
            EXPECT_EQ(call.viruses.size(), 1u) << c.name;
        }
        // A bad object has no virus list; a null array and an empty one are both accepted.
        if (c.registered == rtBadObject) {
            EXPECT_TRUE(call.virusesNull || call.viruses.empty()) << c.name;
        }
        EXPECT_EQ(Text(call.infected.at(L"FileName")), c.named ? L"a.exe" : L"") << c.name;
    }
}

// With UncurableAction 1 an infected attachment is deleted, but one with an empty file name is
// blocked instead. The result thus depends on the name as well as on the configured action.
TEST_P(ScanScenarioEngine, VirusVerdicts) {
    d.settings->Set(L"Registrator\\UncurableAction", CComVariant(LONG(1)));
    d.settings->Set(L"Registrator\\SuspiciousAction", CComVariant(LONG(4)));
    struct Case {
        const char* name;
        std::string bytes;
        RegistrationType rt;
        bool named;
        ScanResult expected;
    } cases[] = {
        {"clean", "attachment bytes", rtClean, true, sr_clean},
        {"infected", kEicar, rtInfected, true, sr_delete},
        {"infected without a name", kEicar, rtInfected, false, sr_block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doubles fresh;
        fresh.settings->values = d.settings->values;
        UseEngine(fresh);
        std::wstring name = c.named ? L"a.exe" : L"";
        VirusMap expectedList = c.rt == rtInfected ? StandInEicarList(name) : VirusMap();
        fresh.engine->virusRt = c.rt;
        fresh.engine->virusList = expectedList;
        PropertyMap p = props;
        p[L"PR_ATTACH_FILENAME"] = CComVariant(name.c_str());
        g_probes = 0;
        CComPtr<IStream> stream = MakeStream(c.bytes);
        EXPECT_EQ(ScanUtils::ScenarioVirusesScanning(stream, p, kProfile, updated, fresh.components),
                  c.expected);
        EXPECT_EQ(g_probes, 0);
        if (WithDouble()) {
            EXPECT_EQ(fresh.engine->readBytes, std::vector<std::string>{c.bytes});
        }
        ASSERT_EQ(fresh.registrator->calls.size(), 1u);
        const auto& call = fresh.registrator->calls[0];
        EXPECT_EQ(call.rt, c.rt);
        // The registration gets the whole attachment of an infected one, and the
        // engine's list as it came.
        ASSERT_EQ(call.infected.count(L"FileBody"), c.rt == rtInfected ? 1u : 0u);
        if (c.rt == rtInfected) {
            const VARIANT& body = call.infected.at(L"FileBody");
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(body.bstrVal), SysStringByteLen(body.bstrVal)),
                c.bytes);
        }
        // Entry names and infection names are compared as pairs, in map order. Other properties of
        // an infection are left out of the comparison.
        std::vector<std::pair<std::wstring, std::wstring>> got, expected;
        for (const auto& v : call.viruses)
            got.emplace_back(v.first, Text(v.second.at(L"InfectionName")));
        for (const auto& v : expectedList)
            expected.emplace_back(v.first, Text(v.second.at(L"InfectionName")));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(Text(call.infected.at(L"FileName")), name);
    }
}

// A scenario makes at most one retry. If that fails too, or the engine process never shows up, the
// error is thrown to the caller and nothing is registered, so no verdict is recorded for an
// unscanned object.
TEST_F(ScanScenario, EngineFailuresReachTheJob) {
    struct Case {
        const char* name;
        std::vector<HRESULT> failures;
        bool engineRuns;
        int probes;
    } cases[] = {
        {"fails twice", {E_FAIL, E_FAIL}, true, 1},
        {"unreachable twice", {kGone, kGone}, true, 1},
        // The engine never comes back: the wait ends at its bound (60 s by default).
        {"engine gone", {kGone}, false, 60},
    };
    for (const Case& c : cases) {
        Doubles fresh;
        fresh.engine->virusFailures.assign(c.failures.begin(), c.failures.end());
        // Virus and spam calls consume separate failure lists, so the same script has to be given
        // to each.
        fresh.engine->spamFailures.assign(c.failures.begin(), c.failures.end());
        g_engineRuns = c.engineRuns;
        g_probes = 0;
        CComPtr<IStream> stream = MakeStream("x");
        EXPECT_THROW(ScanUtils::ScenarioVirusesScanning(stream, props, kProfile, updated, fresh.components),
                     HRXEx)
            << c.name;
        EXPECT_EQ(g_probes, c.probes) << c.name;
        BSTR subject = nullptr;
        int score = 0;
        std::wstring details;
        // Reset between the two scenarios; for the missing engine the count would otherwise reach
        // 120 instead of 60.
        g_probes = 0;
        EXPECT_THROW(
            ScanUtils::ScenarioSpamScanning(stream, props, subject, score, details, fresh.components), HRXEx)
            << c.name;
        EXPECT_EQ(g_probes, c.probes) << c.name;
        EXPECT_TRUE(fresh.registrator->calls.empty()) << c.name;
    }
}

// A started second counts as a whole one: 2500 ms gives three probes, just as the default 60 s
// gives 60.
TEST(ScanWait, PollsOncePerSecondUpToTheTimeout) {
    g_probes = 0;
    g_engineRuns = false;
    ScanUtils::SetProcessWaitHooks(&Probe, &NoPause);
    EXPECT_FALSE(WaitForProcess(L"kvengine.exe", 2500));
    EXPECT_EQ(g_probes, 3);
    g_engineRuns = true;
    // The largest timeout must not wrap to a short one or delay the answer; a running process is
    // reported straight away.
    EXPECT_TRUE(WaitForProcess(L"kvengine.exe", 0xFFFFFFFF));
    ScanUtils::SetProcessWaitHooks(nullptr, nullptr);
    // With the hooks removed this goes through the real process lookup, and a timeout of 0 returns
    // without waiting.
    EXPECT_FALSE(WaitForProcess(L"no-such-process.exe", 0));
}

// SpamAction is a set of bits that counts only for rtSpam. Bit 1 replaces the subject, and results
// are picked in a fixed order, not by severity: 1 with 16 gives sr_cured rather than sr_delete, 2
// with 1 gives sr_junk but still replaces the subject, and 32 wins over 8. Bit 4 alone, like a
// missing action, leaves the message as clean.
TEST_P(ScanScenarioEngine, SpamActions) {
    struct Case {
        int rt;
        // False leaves SpamAction out of the registrator's answer altogether, which differs from
        // sending it as 0.
        bool hasAction;
        LONG action;
        ScanResult expected;
        bool subjectSet;
    } cases[] = {
        {rtClean, true, 1, sr_clean, false},     {rtSpam, true, 4, sr_clean, false},
        {rtSpam, true, 1, sr_cured, true},       {rtSpam, true, 2, sr_junk, false},
        {rtSpam, true, 8, sr_block, false},      {rtSpam, true, 16, sr_delete, false},
        {rtSpam, true, 32, sr_redir, false},     {rtSpam, false, 0, sr_clean, false},
        {rtSpam, true, 1 | 16, sr_cured, true},  {rtSpam, true, 2 | 1, sr_junk, true},
        {rtSpam, true, 32 | 8, sr_redir, false}, {rtSpam, true, 4 | 1, sr_cured, true},
    };
    for (const Case& c : cases) {
        Doubles fresh;
        UseEngine(fresh);
        // The stand-in rates the message by its rules; the double says the same.
        bool spam = c.rt == rtSpam;
        std::string mime = spam ? kSpamMime : kCleanMime;
        LONG expectedScore = spam ? kSpamScore : 0;
        std::wstring expectedDetails = spam ? kSpamReason : L"";
        fresh.engine->spamRt = RegistrationType(c.rt);
        fresh.engine->spamScore = expectedScore;
        fresh.engine->spamText = expectedDetails;
        fresh.engine->spamTextNull = !spam;
        if (c.hasAction)
            fresh.registrator->answer.insert({L"SpamAction", CComVariant(c.action)});
        // The new subject is offered in every case, so an unchanged subject proves that the action
        // bit, and not the mere presence of the value, decides.
        fresh.registrator->answer.insert({L"PR_SUBJECT", CComVariant(L"[SPAM] hello")});
        // The scenario may exchange this string for a new one, so the test frees whatever the
        // variable holds at the end.
        BSTR subject = SysAllocString(L"hello");
        int score = 0;
        std::wstring details;
        CComPtr<IStream> stream = MakeStream(mime);
        EXPECT_EQ(ScanUtils::ScenarioSpamScanning(stream, props, subject, score, details, fresh.components),
                  c.expected)
            << c.action;
        EXPECT_EQ(std::wstring(subject), c.subjectSet ? L"[SPAM] hello" : L"hello") << c.action;
        EXPECT_EQ(score, expectedScore);
        EXPECT_EQ(details, expectedDetails);
        if (WithDouble()) {
            EXPECT_EQ(fresh.engine->readBytes.at(0), mime);
        }
        // Clean messages are registered too, with their score.
        ASSERT_EQ(fresh.registrator->calls.size(), 1u) << c.action;
        const auto& call = fresh.registrator->calls.at(0);
        EXPECT_EQ(call.rt, RegistrationType(c.rt));
        EXPECT_EQ(call.infected.at(L"SpamScore").lVal, expectedScore);
        SysFreeString(subject);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ScanScenarioEngine,
                         ::testing::Values(EngineKind::Double, EngineKind::StandIn), EngineKindName);

// The registrator gets the recipients sorted and joined with commas, and a Cc field the message
// lacks is not added as an empty one. A null spam text from the engine must clear the caller's old
// details.
TEST_F(ScanScenario, SpamConvertsAddressesAndEmptyDetails) {
    props.insert({L"PR_ADDR_TO", CComVariant(L"[SMTP:b@x.org];[SMTP:a@x.org]")});
    props.insert({L"PR_SENDER_EMAIL_ADDRESS", CComVariant(L"s@y.org")});
    d.engine->spamTextNull = true;
    BSTR subject = nullptr;
    int score = 0;
    std::wstring details = L"old";
    CComPtr<IStream> stream = MakeStream("mime");
    EXPECT_EQ(ScanUtils::ScenarioSpamScanning(stream, props, subject, score, details, d.components),
              sr_clean);
    EXPECT_EQ(details, L"");
    const auto& call = d.registrator->calls.at(0);
    EXPECT_EQ(Text(call.props.at(L"PR_ADDR_TO")), L"a@x.org,b@x.org");
    EXPECT_EQ(call.props.count(L"PR_ADDR_CC"), 0u);
    EXPECT_EQ(Text(call.viruses.find(L"SpamDetails")->second.at(L"InfectionName")), L"");
    EXPECT_EQ(d.engine->senders.at(0), L"s@y.org");
    // This scenario takes no profile argument; the engine gets the one stored as ProfileName in
    // the message properties.
    EXPECT_EQ(d.engine->profiles.at(0), kProfile);
    // A clean message must leave a null subject null.
    EXPECT_EQ(subject, nullptr);
}

// Each flag name is followed by a space, also the last one, and a type without a name gives an
// empty text. An unknown result value such as 9 is shown as sr_clean.
TEST(ScanTexts, NamesAndRendering) {
    EXPECT_EQ(RegistrationTypeToString(RegistrationType(rtInfected | rtArchive)), L"rtInfected rtArchive ");
    EXPECT_EQ(RegistrationTypeToString(rtBadObject), L"");
    EXPECT_EQ(ScanUtils::ScanResultToString(ScanResult(4)), L"sr_block");
    EXPECT_EQ(ScanUtils::ScanResultToString(ScanResult(9)), L"sr_clean");
    std::wstring text;
    EXPECT_EQ(AppendHexValue(text, 255), L"0xFF");
    // The helper appends to the text it is given, so it has to be emptied between two checks.
    text.clear();
    EXPECT_EQ(AppendHexValue(text, 0), L"0x0");
    PropertyMap map;
    CVariantArray array;
    array.CreateArray(VT_VARIANT, 1);
    CComVariant arrayValue(array.GetArray());
    map.insert({L"A", arrayValue});
    map.insert({L"B", CComVariant(LONG(7))});
    text.clear();
    // A value that cannot be turned into text, such as an array, gets a fixed phrase and does not
    // stop the entries after it.
    EXPECT_EQ(PropertyMapToText(text, map), L"\r\nA = Unable to convert type to string\r\nB = 7");
    text.clear();
    // An empty map still leaves its line break.
    EXPECT_EQ(PropertyMapToText(text, PropertyMap()), L"\r\n");
}
