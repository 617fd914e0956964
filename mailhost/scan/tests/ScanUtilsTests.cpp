/*
 * Drives the address and profile helpers of ScanUtils with small tables of inputs and expected
 * results. The address tests cover one bracketed item and then whole semicolon lists. The profile
 * tests fill the settings and directory doubles with addresses and priorities, call
 * ResolveProfiles, and compare the two profile paths it hands back as well as the ProfileName it
 * leaves in the message properties. The last test works on the process-wide component holder, so
 * it depends on nothing having filled or released that holder earlier in the same process.
 */
#include "mailhost/scan/tests/ScanDoubles.h"

#include "Common/HRX.h"
#include "platform/base/Text.h"

#include <gtest/gtest.h>

using namespace scantest;

namespace {
// The cases name profiles in short form and the checks put this prefix in front, so "Sales" is
// expected as the prefix followed directly by "Sales", with no backslash after the dollar sign.
const std::wstring kRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange$";

PropertyMap Props(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> items) {
    PropertyMap map;
    for (const auto& i : items)
        map.insert(std::make_pair(std::wstring(i.first), CComVariant(i.second)));
    return map;
}
} // namespace

// Only the opening bracket is mandatory. A missing colon or closing bracket still gives a type,
// with an empty address.
TEST(ScanAddresses, SplitAddressCases) {
    struct Case {
        const wchar_t* item;
        const wchar_t* type;
        const wchar_t* address;
    } cases[] = {
        {L"[SMTP:a@x.org]", L"SMTP", L"a@x.org"},
        {L"[EX:/o=org/cn=bob]", L"EX", L"/o=org/cn=bob"},
        {L"[SMTP:a@x.org", L"SMTP", L""}, // no closing bracket
        {L"[SMTP]", L"SMTP", L""},        // no colon
        {L"[", L"", L""},
        {L"[:]", L"", L""},
    };
    for (const Case& c : cases) {
        // Both outputs start as "old", so a case that expects an empty text also proves that the
        // call overwrites what the caller had there.
        std::wstring type = L"old", address = L"old";
        ScanUtils::SplitAddress(c.item, type, address);
        EXPECT_EQ(type, c.type) << c.item;
        EXPECT_EQ(address, c.address) << c.item;
    }
    std::wstring type, address;
    // The first character must be the bracket itself: an empty item, a bare address and even one
    // leading space raise E_INVALIDARG.
    for (const wchar_t* bad : {L"", L"SMTP:a@x.org]", L" [SMTP:a]"}) {
        try {
            ScanUtils::SplitAddress(bad, type, address);
            ADD_FAILURE() << "no throw for " << platform::ToUtf8(bad);
        } catch (const HRXEx& e) {
            EXPECT_EQ(e.GetHr(), E_INVALIDARG);
        }
    }
}

// The addresses come back as an ordered set joined with commas, so b, a, b turns into "a,b". A
// non-SMTP item contributes an empty text, which sorts first and therefore shows up as a leading
// comma.
TEST(ScanAddresses, ConvertToSmtpAddrCases) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"[SMTP:b@x.org];[SMTP:a@x.org];[SMTP:b@x.org]", L"a@x.org,b@x.org"},
        {L"[EX:/o=a];[SMTP:z@x.org]", L",z@x.org"},       // a non-SMTP item leaves an empty place
        {L"[EX:/o=a];[EX:/o=b]", L"[EX:/o=a];[EX:/o=b]"}, // nothing SMTP: unchanged
        {L";;", L";;"},
    };
    for (const Case& c : cases) {
        BSTR list = SysAllocString(c.in);
        ScanUtils::ConvertToSmtpAddr(list);
        EXPECT_EQ(std::wstring(list), c.out) << c.in;
        SysFreeString(list);
    }
    BSTR null = nullptr;
    ScanUtils::ConvertToSmtpAddr(null);
    EXPECT_EQ(null, nullptr);
    // One malformed item fails the whole conversion, and the caller's list must stay as it was,
    // although its first item was valid.
    BSTR bad = SysAllocString(L"[SMTP:a@x.org];oops");
    EXPECT_THROW(ScanUtils::ConvertToSmtpAddr(bad), HRXEx);
    EXPECT_EQ(std::wstring(bad), L"[SMTP:a@x.org];oops");
    SysFreeString(bad);
}

// Recipients and sender are resolved separately. Recipient addresses are gathered from the message
// properties and the profile with the highest priority wins; the sender has a single address and
// takes its profile whatever the priority, as "Boss" with priority 1 shows.
TEST(ScanProfiles, RecipientsAndSenderRoads) {
    Doubles d;
    d.settings->profilesByEmail[L"a@x.org"] = {L"Sales", 5};
    d.settings->profilesByEmail[L"b@x.org"] = {L"Board", 9};
    d.settings->profilesByEmail[L"c@x.org"] = {L"Tie", 9};
    d.settings->profilesByEmail[L"boss@x.org"] = {L"Boss", 1};
    // Recipient items reach the directory with their brackets and type, while the sender's DN
    // arrives bare, so the two kinds of key differ.
    d.directory->byLedn[L"[EX:/o=org/cn=b]"] = L"b@x.org";
    d.directory->byLedn[L"/o=org/cn=boss"] = L"boss@x.org";
    d.directory->byName[L"Carl"] = L"c@x.org";
    d.directory->byName[L"Boss Man"] = L"boss@x.org";

    struct Case {
        const char* name;
        PropertyMap props;
        std::wstring recipients, sender;
    } cases[] = {
        {"highest priority wins", Props({{L"PR_ADDR_TO", L"[SMTP:a@x.org];[EX:/o=org/cn=b]"}}), L"Board",
         L"Default"},
        {"tie goes to the first address in set order",
         Props({{L"PR_ADDR_TO", L"[SMTP:c@x.org]"}, {L"PR_ADDR_CC", L"[EX:/o=org/cn=b]"}}), L"Board",
         L"Default"},
        {"empty To takes the display names, Cc addresses unused",
         Props({{L"PR_ADDR_TO", L""}, {L"PR_ADDR_CC", L"[SMTP:b@x.org]"}, {L"PR_DISPLAY_TO", L"Carl"}}),
         L"Tie", L"Default"},
        {"an item without a bracket sends recipients to Default",
         Props({{L"PR_ADDR_TO", L"a@x.org"}, {L"PR_SENDER_EMAIL_ADDRESS", L"a@x.org"}}), L"Default",
         L"Sales"},
        {"unknown EX adds nothing", Props({{L"PR_ADDR_TO", L"[EX:/o=none]"}}), L"Default", L"Default"},
        {"EX sender through the directory",
         Props({{L"PR_SENDER_EMAIL_ADDRESS", L"/o=org/cn=boss"}, {L"PR_SENDER_ADDRTYPE", L"EX"}}), L"Default",
         L"Boss"},
        {"SMTP sender as is",
         Props({{L"PR_SENDER_EMAIL_ADDRESS", L"a@x.org"}, {L"PR_SENDER_ADDRTYPE", L"SMTP"}}), L"Default",
         L"Sales"},
        {"sender by display name", Props({{L"PR_SENDER_NAME", L"Boss Man"}}), L"Default", L"Boss"},
    };
    // The case is taken by non-const reference because ResolveProfiles writes ProfileName into the
    // map it is given.
    for (Case& c : cases) {
        std::wstring recipients, sender;
        ScanUtils::ResolveProfiles(c.props, recipients, sender, d.components);
        EXPECT_EQ(recipients, kRoot + c.recipients) << c.name;
        EXPECT_EQ(sender, kRoot + c.sender) << c.name;
        EXPECT_EQ(Text(c.props[L"ProfileName"]), recipients) << c.name;
    }
}

TEST(ScanProfiles, SameItemInToAndCcResolvedOnceAndExistingProfileNameKept) {
    Doubles d;
    PropertyMap props = Props({{L"PR_ADDR_TO", L"[EX:/o=org/cn=b]"},
                               {L"PR_ADDR_CC", L"[EX:/o=org/cn=b]"},
                               {L"ProfileName", L"Agent's own"}});
    d.directory->byLedn[L"[EX:/o=org/cn=b]"] = L"b@x.org";
    std::wstring recipients, sender;
    ScanUtils::ResolveProfiles(props, recipients, sender, d.components);
    EXPECT_EQ(d.directory->lednCalls.size(), 1u);
    EXPECT_EQ(Text(props[L"ProfileName"]), L"Agent's own");
    EXPECT_EQ(recipients, kRoot + L"Default");
}

TEST(ScanProfiles, SingleProfileModeGivesDefault) {
    Doubles d;
    d.settings->Set(L"Settings\\UseMultiplyProfiles", CComVariant(LONG(0)));
    d.settings->profilesByEmail[L"a@x.org"] = {L"Sales", 5};
    PropertyMap props = Props({{L"PR_ADDR_TO", L"[SMTP:a@x.org]"}, {L"PR_SENDER_EMAIL_ADDRESS", L"a@x.org"}});
    std::wstring recipients, sender;
    ScanUtils::ResolveProfiles(props, recipients, sender, d.components);
    EXPECT_EQ(recipients, kRoot + L"Default");
    EXPECT_EQ(sender, kRoot + L"Default");
}

// Acquire fails in two different states: before any components were set, when Stopping is still
// false, and after Release, when it is true. Callers can tell "not ready" from "shutting down"
// only through Stopping.
TEST(ScanHolder, EmptyBeforeInitAndRefusesAfterRelease) {
    auto& holder = stdex::singleton<ScanUtils::CComponentsHost>::Instance();
    ScanUtils::ScanComponents mine;
    EXPECT_FALSE(holder.Acquire(mine));
    EXPECT_FALSE(mine.engine);
    EXPECT_FALSE(holder.Stopping());
    holder.Release();
    EXPECT_TRUE(holder.Stopping());
    EXPECT_FALSE(holder.Acquire(mine));
}
