// The directory lookup against a private directory server: the component is
// registered and created as its clients create it, reads its account through the
// real settings component and finds the server through the machine's settings.
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Settings/SettingsLog.h"
#include "directorylink/DirectoryLinkObj.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "settings/ConfStore/ConfStore.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/SlapdFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sys/stat.h>

// These tests put questions to the lookup component over COM and compare the answers with entries
// loaded from LDIF files. The fixture starts a directory server, installs and registers the
// modules, then writes registry values that lead from a host name to that server and to the
// service account. A test first adjusts those settings if it needs to, then calls Create and asks
// through the shared link pointer. Teardown runs in the opposite order: component, COM, server.
// The static text helpers are tested without a directory, and the log test builds the object in
// this process.
STRATA_EXE_MODULE(_AtlModule)

namespace {

const std::wstring kHost = L"dc1.test.local";
const std::wstring kSuite = SettingNames::SuiteRoot;
const std::wstring kGroups = L"ou=Groups,dc=test,dc=local";
// The same GUID as the text form below, in byte order: the first three fields are little-endian,
// so 00112233 becomes 33221100, 4455 becomes 5544 and 6677 becomes 7766, while the last eight
// bytes keep their order.
const std::wstring kAliceGuid = L"33221100554477668899aabbccddeeff"; // as stored
const std::wstring kAliceGuidText = L"00112233-4455-6677-8899-AABBCCDDEEFF";

// Creates the key when it is missing and otherwise opens it, so callers need no order between
// keys. The ASSERT returns from this helper alone; the calling test goes on after a failure here.
void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    // The size is in bytes and counts the terminating null, as REG_SZ data should: "bob" is stored
    // as 4 characters.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
}

void SetNumber(const std::wstring& key, const wchar_t* name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(k);
}

std::string DataFile(const char* name) {
    return testsupport::SourceDir() + "/directorylink/tests/data/" + name;
}

// Turns a "; " separated answer into a set, so comparisons ignore the order in which the directory
// returns names, and repeated names collapse. For "alice; bob" the separator is found at 5,
// "alice" is taken and the search goes on from 7. Empty text gives an empty set, not a set holding
// one empty name.
std::set<std::wstring> Split(const std::wstring& joined) {
    std::set<std::wstring> out;
    size_t start = 0;
    while (!joined.empty()) {
        size_t at = joined.find(L"; ", start);
        out.insert(joined.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
        if (at == std::wstring::npos)
            break;
        start = at + 2;
    }
    return out;
}

// A null BSTR becomes "<null>", which keeps it apart from an empty string; several tests depend on
// that difference. The length comes from SysStringLen, so embedded nulls survive.
std::wstring Str(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : L"<null>";
}

// Gives each test its own server and a fresh settings state. The object isn't created in SetUp,
// because some tests must change the account or the server name before it exists.
class Directory : public ::testing::Test {
protected:
    void SetUp() override {
        slapd = std::make_unique<testsupport::SlapdFixture>("dc=test,dc=local", DataFile("schema.ldif"),
                                                            DataFile("data.ldif"));
        ASSERT_TRUE(slapd->ok()) << slapd->error();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        for (const char* module : {"AttachRules.so", "DirectoryLink.so"})
            testsupport::RunCommand(testsupport::BinPath("regsvr") + " " + testsupport::BinPath(module),
                                    &out);
        // The lookup goes in two steps: DomainController gives a host name, and the Uri value
        // under Servers\<host> gives the address that is contacted. This lets a made-up host name
        // lead to the private server.
        const std::wstring dir = platform::directory::SettingsKey;
        SetText(dir, L"DomainController", kHost);
        SetText(dir, L"ForestRoot", L"dc=test,dc=local");
        SetText(dir + L"\\Servers\\" + kHost, L"Uri", platform::FromUtf8(slapd->uri()));
        SetText(kSuite + L"\\ServiceAccount", L"User", L"cn=svc-strata,ou=Users,dc=test,dc=local");
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        SettingsHelpers::PutProtectedText(kSuite, L"ServiceAccount\\Password", L"Sv3-secret!");
    }
    void TearDown() override {
        // The interface must be released while COM is still running; left to the smart pointer's
        // destructor, Release would be called after CoUninitialize. The server goes last, so the
        // component never outlives the directory it is connected to.
        link.Release();
        CoUninitialize();
        slapd.reset();
    }
    void Create() {
        ASSERT_EQ(S_OK, link.CoCreateInstance(CLSID_DirectoryLink, nullptr, CLSCTX_INPROC_SERVER));
    }

    // Asks one question and checks its HRESULT. Success with no value comes back as "<null>", an
    // expected failure as "<failed>", so a table of cases can hold both as plain text.
    std::wstring Resolve(const std::wstring& key, const std::wstring& attribute, HRESULT expect = S_OK) {
        // An invalid non-null pointer: a method that reports success without writing its output
        // can't pass for one that returned null.
        BSTR result = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(expect,
                  link->SimpleResolveObject(CComBSTR(key.c_str()), CComBSTR(attribute.c_str()), &result))
            << platform::ToUtf8(key);
        if (expect != S_OK)
            return L"<failed>";
        std::wstring text = Str(result);
        SysFreeString(result);
        return text;
    }
    // Expands a bare group name to its full distinguished name, for example
    // "cn=Big,ou=Groups,dc=test,dc=local". The start value 77 is neither 0 nor 1, so an unwritten
    // result shows up in the comparison.
    int InGroup(const std::wstring& object, const std::wstring& groupCn) {
        INT result = 77;
        HRESULT hr = link->IsObjectInGroup(CComBSTR(object.c_str()),
                                           CComBSTR((L"cn=" + groupCn + L"," + kGroups).c_str()), &result);
        EXPECT_EQ(S_OK, hr);
        return result;
    }

    std::unique_ptr<testsupport::SlapdFixture> slapd;
    CComPtr<IDirectoryLink> link;
};

TEST(SlapdFixtureLife, StartsAndLeavesNothingBehind) {
    std::string folder;
    {
        // The inner block ends the server's life before the folder is checked; the path is copied
        // out first because the object is gone by then.
        testsupport::SlapdFixture slapd("dc=test,dc=local", DataFile("schema.ldif"), DataFile("data.ldif"));
        ASSERT_TRUE(slapd.ok()) << slapd.error();
        folder = slapd.folder();
        std::string out;
        ASSERT_EQ(0, slapd.Tool("ldapsearch", "-LLL -b dc=test,dc=local '(cn=alice)' memberOf", &out)) << out;
        EXPECT_NE(std::string::npos, out.find("memberOf: cn=Engineering,ou=Groups,dc=test,dc=local")) << out;
        // No anonymous reads.
        EXPECT_NE(0, testsupport::RunCommand("ldapsearch -LLL -x -H '" + slapd.uri() +
                                                 "' -b dc=test,dc=local '(cn=alice)' cn | grep -q '^dn'",
                                             &out));
    }
    struct stat st;
    EXPECT_NE(0, stat(folder.c_str(), &st)) << folder << " still exists";
}

TEST_F(Directory, RegistrationAndServerName) {
    Create();
    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(S_OK, link->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)));
    EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(IID_IDirectoryLink));
    // The object declares rich error information for IDirectoryLink alone, so asking about another
    // interface must give S_FALSE rather than an error.
    EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(IID_IDispatch));
    // The variable already holds text, so a call that succeeds without replacing it fails the
    // comparison.
    CComBSTR name(L"old text");
    ASSERT_EQ(S_OK, link->GetGCServerName(&name));
    EXPECT_EQ(kHost, Str(name));
}

// A missing server name is not an error: the call succeeds with an empty string. The empty answer
// must not be kept either, since the same object has to find the name once the setting appears.
TEST_F(Directory, ServerNameIsLookedUpAgainWhileEmpty) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::directory::SettingsKey, 0, KEY_ALL_ACCESS, &k));
    RegDeleteValueW(k, L"DomainController");
    RegCloseKey(k);
    Create();
    CComBSTR name(L"x");
    ASSERT_EQ(S_OK, link->GetGCServerName(&name));
    EXPECT_EQ(L"", Str(name));
    // The name is stored in the "\\server" form; the answer must come back without the two leading
    // backslashes.
    SetText(platform::directory::SettingsKey, L"DomainController", L"\\\\" + kHost);
    ASSERT_EQ(S_OK, link->GetGCServerName(&name));
    EXPECT_EQ(kHost, Str(name));
    EXPECT_EQ(L"alice@test.local", Resolve(L"alice", L"mail"));
}

TEST_F(Directory, SimpleResolveObjectByEveryName) {
    Create();
    // An unknown object ("nobody") and a known one without the attribute ("eve") both give S_OK
    // with a null result, so a caller can't tell them apart. "*" and "al*" must find nothing:
    // unescaped, they would match as wildcards and return somebody's address.
    struct Case {
        const wchar_t* key;
        const wchar_t* attribute;
        const wchar_t* result;
    } cases[] = {
        {L"a.archer@test.local", L"mail", L"alice@test.local"}, // a secondary smtp proxy
        {L"ALICE@test.local", L"mail", L"alice@test.local"},    // SMTP: matched as smtp:
        {L"Alice Archer", L"mail", L"alice@test.local"},        // display name
        {L"bob", L"distinguishedName", L"CN=bob,OU=Users,DC=test,DC=local"},
        {L"carol@test.local", L"sAMAccountName", L"carol"}, // principal name
        {L"alice", L"name", L"alice"},
        {L"odd (x)*", L"mail", L"odd@test.local"}, // filter syntax taken literally
        {L"*", L"mail", L"<null>"},
        {L"al*", L"mail", L"<null>"},
        {L"nobody", L"mail", L"<null>"},
        {L"alice", L"msExchHomeServerName", L"/o=Test/ou=AG/cn=Configuration/cn=Servers/cn=MAIL1"},
        {L"eve", L"msExchHomeServerName", L"<null>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, Resolve(c.key, c.attribute)) << platform::ToUtf8(c.key);
    // A filter longer than the first-hit searches allow is refused by the directory.
    EXPECT_EQ(L"<failed>", Resolve(std::wstring(200, L'a'), L"mail", static_cast<HRESULT>(0x8007203E)));
}

TEST_F(Directory, LegacyNamesToMail) {
    Create();
    // The forms a legacy name may arrive in: bare, with an "EX:" prefix, with brackets on either
    // side of that prefix, and with further addresses after a semicolon. The third case also shows
    // that matching ignores letter case. An asterisk is a literal character here too, and an
    // unknown name gives null with S_OK.
    struct Case {
        const wchar_t* ledn;
        const wchar_t* mail;
    } cases[] = {
        {L"/o=Test/ou=AG/cn=Recipients/cn=alice", L"alice@test.local"},
        {L"EX:[/o=Test/ou=AG/cn=Recipients/cn=bob];SMTP:bob@test.local", L"bob@test.local"},
        {L"[EX:/O=TEST/OU=AG/CN=RECIPIENTS/CN=CAROL]", L"carol@test.local"},
        {L"/o=Test/ou=AG/cn=Recipients/cn=*", L"<null>"},
        {L"/o=Test/ou=AG/cn=Recipients/cn=zed", L"<null>"},
    };
    for (const auto& c : cases) {
        BSTR mail = reinterpret_cast<BSTR>(1);
        ASSERT_EQ(S_OK, link->GetEmailByLEDN(CComBSTR(c.ledn), &mail)) << platform::ToUtf8(c.ledn);
        EXPECT_EQ(c.mail, Str(mail)) << platform::ToUtf8(c.ledn);
        SysFreeString(mail);
    }
}

TEST_F(Directory, AttributesByGuid) {
    Create();
    // Braces are optional around both GUID forms. Malformed text, including 31 digits instead of
    // 32, is rejected with E_INVALIDARG. Unlike SimpleResolveObject, this method fails with an
    // error code both for an unknown object and for an attribute the object doesn't have.
    struct Case {
        std::wstring guid;
        const wchar_t* attribute;
        HRESULT hr;
        const wchar_t* text;
    } cases[] = {
        {kAliceGuid, L"mail", S_OK, L"alice@test.local"},
        {L"{" + kAliceGuid + L"}", L"mail", S_OK, L"alice@test.local"},
        {kAliceGuidText, L"mail", S_OK, L"alice@test.local"},
        {L"{" + kAliceGuidText + L"}", L"distinguishedName", S_OK, L"CN=alice,OU=Users,DC=test,DC=local"},
        {L"{not-a-guid}", L"mail", E_INVALIDARG, nullptr},
        {kAliceGuid.substr(1), L"mail", E_INVALIDARG, nullptr},
        {L"ffffffffffffffffffffffffffffffff", L"mail", static_cast<HRESULT>(0x80072030), nullptr},
        {kAliceGuid, L"description", static_cast<HRESULT>(0x8000500D), nullptr},
    };
    for (const auto& c : cases) {
        CComVariant v;
        ASSERT_EQ(c.hr, link->GetAttrByGUID(CComBSTR(c.guid.c_str()), CComBSTR(c.attribute), &v))
            << platform::ToUtf8(c.guid);
        if (c.text) {
            ASSERT_EQ(VT_BSTR, v.vt);
            EXPECT_EQ(c.text, Str(v.bstrVal));
        }
    }
    // Several values: an array of variants.
    CComVariant proxies;
    ASSERT_EQ(S_OK, link->GetAttrByGUID(CComBSTR(kAliceGuid.c_str()), CComBSTR(L"proxyAddresses"), &proxies));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, proxies.vt);
    // Starts at -1 so that a failed bound query can't look like a result. The array starts at 0,
    // so an upper bound of 1 means two values.
    LONG hi = -1;
    SafeArrayGetUBound(proxies.parray, 1, &hi);
    EXPECT_EQ(1, hi);
    // The security id, an octet string.
    CComVariant sid;
    ASSERT_EQ(S_OK, link->GetSIDByGUID(CComBSTR(kAliceGuid.c_str()), &sid));
    ASSERT_EQ(VT_ARRAY | VT_UI1, sid.vt);
    LONG sidHi = -1;
    SafeArrayGetUBound(sid.parray, 1, &sidHi);
    // Upper bound 27 means 28 bytes, the size of a SID with five sub-authorities: 8 bytes of
    // header plus 5 times 4.
    EXPECT_EQ(27, sidHi);
    // And back from a name to the GUID text.
    BSTR guid = nullptr;
    ASSERT_EQ(S_OK, link->GetObjectGUID(CComBSTR(L"alice@test.local"), &guid));
    EXPECT_EQ(kAliceGuid, Str(guid));
    SysFreeString(guid);
    // For an unknown name the method must write null itself; the bogus start value exposes an
    // output that was left alone.
    guid = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(S_OK, link->GetObjectGUID(CComBSTR(L"nobody"), &guid));
    EXPECT_EQ(nullptr, guid);
}

TEST_F(Directory, GroupMembersDirectOnly) {
    Create();
    // Nested groups are listed as members and not expanded: AllStaff yields Engineering, not alice
    // and bob. Quotes around the name are dropped, and a name made of a lone quote counts as not
    // found. An existing group without members gives S_OK and empty text, while an unknown group
    // gives S_FALSE.
    struct Case {
        const wchar_t* group;
        HRESULT hr;
        std::set<std::wstring> members;
    } cases[] = {
        {L"Engineering", S_OK, {L"alice", L"bob"}},
        {L"'Engineering'", S_OK, {L"alice", L"bob"}},
        {L"engineering@test.local", S_OK, {L"alice", L"bob"}},
        {L"AllStaff", S_OK, {L"Engineering", L"carol"}},
        {L"Sales (EU)*", S_OK, {L"carol"}},
        {L"Lonely", S_OK, {}},
        {L"Nowhere", S_FALSE, {L"untouched"}},
        {L"'", S_FALSE, {L"untouched"}},
    };
    for (const auto& c : cases) {
        // S_FALSE must leave the caller's string as it was, so the text put in here is what the
        // last two cases expect back.
        BSTR text = SysAllocString(L"untouched");
        ASSERT_EQ(c.hr, link->GetGroupMembers(CComBSTR(c.group), &text)) << platform::ToUtf8(c.group);
        EXPECT_EQ(c.members, Split(Str(text))) << platform::ToUtf8(c.group);
        SysFreeString(text);
    }
}

TEST_F(Directory, LargeGroupComesBackWhole) {
    Create();
    BSTR text = nullptr;
    ASSERT_EQ(S_OK, link->GetGroupMembers(CComBSTR(L"Big"), &text));
    std::set<std::wstring> members = Split(Str(text));
    SysFreeString(text);
    // Split returns a set, so 600 means 600 different names; repeated names can't make up for lost
    // ones. The two lookups below check the first and last of the numbered users.
    EXPECT_EQ(600u, members.size());
    EXPECT_EQ(1u, members.count(L"user0000"));
    EXPECT_EQ(1u, members.count(L"user0599"));
}

TEST_F(Directory, NestedAndCyclicMembership) {
    Create();
    // Membership counts through nested groups, unlike the listing by GetGroupMembers. For dave in
    // CycleB the walk goes from CycleB to CycleA and finds him. For eve it would go round the two
    // groups forever if groups already visited were not remembered.
    struct Case {
        const wchar_t* object;
        const wchar_t* group;
        int result;
    } cases[] = {
        {L"alice@test.local", L"Engineering", 1},
        {L"alice@test.local", L"AllStaff", 1}, // one level down
        {L"Alice Archer", L"Top", 1},          // two levels down
        {L"carol", L"Engineering", 0},
        {L"carol", L"Top", 1},
        {L"dave", L"CycleB", 1}, // CycleB holds CycleA, which holds dave
        {L"dave", L"CycleA", 1},
        {L"eve", L"CycleA", 0}, // the cycle ends the walk
        {L"eve", L"CycleB", 0},
        {L"user0599", L"Big", 1},
        {L"*", L"Big", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, InGroup(c.object, c.group))
            << platform::ToUtf8(c.object) << " in " << platform::ToUtf8(c.group);
}

// The answer is the last part of msExchHomeServerName: for alice, ".../cn=Servers/cn=MAIL1" gives
// "MAIL1". A user without a usable value gets S_OK and null, whereas a null output pointer is
// refused with E_INVALIDARG.
TEST_F(Directory, HomeServer) {
    Create();
    BSTR server = SysAllocString(L"previous");
    ASSERT_EQ(S_OK, link->GetHomeServer(CComBSTR(L"alice"), &server));
    EXPECT_EQ(L"MAIL1", Str(server));
    // No marker: null, and the passed text is freed (the leak check sees it otherwise).
    ASSERT_EQ(S_OK, link->GetHomeServer(CComBSTR(L"bob"), &server));
    EXPECT_EQ(nullptr, server);
    server = SysAllocString(L"previous");
    ASSERT_EQ(S_OK, link->GetHomeServer(CComBSTR(L"eve"), &server));
    EXPECT_EQ(nullptr, server);
    EXPECT_EQ(E_INVALIDARG, link->GetHomeServer(CComBSTR(L"alice"), nullptr));
}

TEST_F(Directory, StoreNamesFromTheConfiguration) {
    Create();
    // Each item is a label, a dash and a GUID. The GUID may contain dashes itself, so only the
    // first dash separates the two. The second item is 5b0b0c0d-0e0f-4011-9213-141516171819 in
    // stored byte order.
    const wchar_t* input[] = {
        L"First-5a0b0c0d-0e0f-4011-9213-141516171819", // dashed GUID text
        L"Public-0d0c0b5b0f0e11409213141516171819",    // GUID as stored
        L"Bad-not a guid",
        L"Half-5c0b0c0d-0e0f-4011-9213-141516171819",   // its name lacks the group part
        L"Orphan-5d0b0c0d-0e0f-4011-9213-141516171819", // and this one both parts
        L"Gone-0f0b0c0d-0e0f-4011-9213-141516171819",   // no such object
    };
    // The output keeps the positions of the input. An item that can't be turned into
    // "<group>\<store>", for whatever reason, comes back unchanged, and the call as a whole still
    // succeeds.
    const wchar_t* expected[] = {
        L"First Storage Group\\Mailbox Store (MAIL1)",
        L"First Storage Group\\Public Store (MAIL1)",
        L"Bad-not a guid",
        L"Half-5c0b0c0d-0e0f-4011-9213-141516171819",
        L"Orphan-5d0b0c0d-0e0f-4011-9213-141516171819",
        L"Gone-0f0b0c0d-0e0f-4011-9213-141516171819",
    };
    SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, 6);
    for (LONG i = 0; i < 6; ++i) {
        CComBSTR item(input[i]);
        // The array stores its own copy of the string, so the CComBSTR may free its text at the
        // end of each pass. Reading an element back also makes a copy, which is why the loop below
        // frees every item.
        SafeArrayPutElement(names, &i, item.m_str);
    }
    SAFEARRAY* out = nullptr;
    ASSERT_EQ(S_OK, link->GetExchangeStoreNames(names, &out));
    ASSERT_NE(nullptr, out);
    for (LONG i = 0; i < 6; ++i) {
        BSTR item = nullptr;
        SafeArrayGetElement(out, &i, &item);
        EXPECT_EQ(expected[i], Str(item)) << i;
        SysFreeString(item);
    }
    SafeArrayDestroy(out);
    SafeArrayDestroy(names);
    // A null input array is accepted and must give a null output array, overwriting the bogus
    // pointer set here.
    out = reinterpret_cast<SAFEARRAY*>(1);
    ASSERT_EQ(S_OK, link->GetExchangeStoreNames(nullptr, &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(Directory, GroupListAndTokenGroups) {
    Create();
    CComBSTR groups(L"old");
    ASSERT_EQ(S_OK, link->GetGroupList(&groups));
    EXPECT_EQ((std::set<std::wstring>{L"AllStaff", L"Big", L"CycleA", L"CycleB", L"Engineering", L"Lonely",
                                      L"Sales (EU)*", L"Top"}),
              Split(Str(groups)));

    // Counts cover nested membership: alice is directly in Engineering and through it in AllStaff
    // and Top. An empty array means a known user without groups; a null array means no such user.
    // An address whose "<" has no ">" after it is the one case that fails.
    struct Case {
        const wchar_t* address;
        HRESULT hr;
        LONG count; // -1: null array
    } cases[] = {
        {L"Alice Archer <alice@test.local>", S_OK, 3}, // Engineering, AllStaff, Top
        {L"alice@test.local", S_OK, 3},
        {L"dave@test.local", S_OK, 2}, // the cycle counts each group once
        {L"eve@test.local", S_OK, 0},
        {L"nobody@test.local", S_OK, -1},
        {L"x>y<z", E_FAIL, -1},
    };
    for (const auto& c : cases) {
        SAFEARRAY* sids = nullptr;
        ASSERT_EQ(c.hr, link->GetTokenGroupsByEmail(CComBSTR(c.address), &sids))
            << platform::ToUtf8(c.address);
        if (c.count < 0) {
            EXPECT_EQ(nullptr, sids);
            continue;
        }
        ASSERT_NE(nullptr, sids);
        LONG hi = -1;
        SafeArrayGetUBound(sids, 1, &hi);
        // An empty array has the upper bound -1, so adding one gives 0 for eve.
        EXPECT_EQ(c.count, hi + 1) << platform::ToUtf8(c.address);
        SafeArrayDestroy(sids);
    }
}

TEST_F(Directory, WrongAccountFailsEveryQuestion) {
    // Stored before the object is created, so it can't already hold a catalog search opened with
    // the right password.
    SettingsHelpers::PutProtectedText(kSuite, L"ServiceAccount\\Password", L"wrong");
    Create();
    BSTR result = nullptr;
    EXPECT_EQ(static_cast<HRESULT>(0x8007052E),
              link->SimpleResolveObject(CComBSTR(L"alice"), CComBSTR(L"mail"), &result));
    // A server reached over TCP must offer StartTLS before a password is sent.
    SettingsHelpers::PutProtectedText(kSuite, L"ServiceAccount\\Password", L"Sv3-secret!");
    SetText(std::wstring(platform::directory::SettingsKey) + L"\\Servers\\" + kHost, L"Uri",
            L"ldap://127.0.0.1:1");
    EXPECT_TRUE(FAILED(link->SimpleResolveObject(CComBSTR(L"alice"), CComBSTR(L"mail"), &result)));
    EXPECT_EQ(nullptr, result);
}

TEST_F(Directory, ALookupAsAGivenAccountBindsWithItAndStoresNothing) {
    // The stored service account is wrong: only the account handed in can bind.
    SettingsHelpers::PutProtectedText(kSuite, L"ServiceAccount\\Password", L"wrong");
    Create();
    CComPtr<IDirectoryLinkAccountCheck> check;
    ASSERT_EQ(S_OK, link->QueryInterface(IID_IDirectoryLinkAccountCheck, reinterpret_cast<void**>(&check.p)));
    // The same account name as the configured one, so the two calls and the stored account differ
    // in the password alone.
    const CComBSTR svc(L"cn=svc-strata,ou=Users,dc=test,dc=local");
    BSTR result = nullptr;
    ASSERT_EQ(S_OK, check->ResolveAsAccount(svc, CComBSTR(L"Sv3-secret!"), CComBSTR(L"bob"),
                                            CComBSTR(L"sAMAccountName"), &result));
    EXPECT_EQ(L"bob", Str(result));
    SysFreeString(result);
    result = nullptr;
    EXPECT_EQ(static_cast<HRESULT>(0x8007052E),
              check->ResolveAsAccount(svc, CComBSTR(L"guess"), CComBSTR(L"bob"), CComBSTR(L"sAMAccountName"),
                                      &result));
    EXPECT_EQ(nullptr, result);
    // Neither call may write the given password to the settings. The check after it makes sure
    // that the search opened with the given account isn't kept and reused for ordinary lookups,
    // which would then succeed.
    EXPECT_EQ(L"wrong", SettingsHelpers::GetProtectedText(kSuite, L"ServiceAccount\\Password"));
    EXPECT_EQ(static_cast<HRESULT>(0x8007052E),
              link->SimpleResolveObject(CComBSTR(L"alice"), CComBSTR(L"mail"), &result))
        << "the service's own lookups still bind as the stored account";
}

// Follows the lookup from the other side: the settings component maps an address to a profile by
// asking whether it belongs to a directory group. The group is named by its GUID, and nested
// membership counts.
TEST_F(Directory, ProfileByDirectoryGroupThroughTheSettings) {
    const std::wstring app = SettingNames::AppRoot;
    SetNumber(app + L"\\Groups\\Staff", L"Type", 3);
    SetText(app + L"\\Groups\\Staff", L"ObjectGUID", L"{a1112233-4455-6677-8899-aabbccddeeff}");
    SetText(app + L"\\Groups\\Staff", L"Profile", L"StaffProfile");
    SetNumber(app + L"\\Profiles\\StaffProfile", L"Priority", 5);
    CComPtr<IConfStore> store;
    ASSERT_EQ(S_OK, SettingsHelpers::GetSettingsInterface(&store.p));
    // The values above were written straight to the registry, so the store has to reload before it
    // can be expected to know them.
    ASSERT_EQ(S_OK, store->ReloadInternalCache());
    struct Case {
        const wchar_t* email;
        const wchar_t* profile;
    } cases[] = {
        {L"alice@test.local", L"StaffProfile"}, // through Engineering, a member of AllStaff
        {L"carol@test.local", L"StaffProfile"},
        {L"allstaff@test.local", L"StaffProfile"}, // the group's own address
        {L"eve@test.local", L"Default"},
    };
    for (const auto& c : cases) {
        CComBSTR profile;
        ULONG priority = 0;
        ASSERT_EQ(S_OK,
                  store->ResolveEmailToProfile(CComBSTR(app.c_str()), CComBSTR(c.email), &profile, &priority))
            << platform::ToUtf8(c.email);
        EXPECT_EQ(c.profile, Str(profile)) << platform::ToUtf8(c.email);
    }
}

TEST(DirectoryLinkHelpers, LongNamesGuidTextsAddresses) {
    std::wstring longName = L"kept";
    EXPECT_TRUE(CDirectoryLinkObj::DistinguishedNameToLongName(L"CN=Store A,CN=Group B,CN=X,DC=y", longName));
    EXPECT_EQ(L"Group B\\Store A", longName);
    // Two name parts aren't enough: "CN=A,CN=B" fails because nothing follows the group. A failed
    // conversion must leave the output text as it was.
    for (const wchar_t* dn : {L"CN=Only,DC=y", L"CN=A,CN=B", L"", L"CN=", L"CN=CN=CN="}) {
        longName = L"kept";
        EXPECT_FALSE(CDirectoryLinkObj::DistinguishedNameToLongName(dn, longName)) << platform::ToUtf8(dn);
        EXPECT_EQ(L"kept", longName);
    }
    EXPECT_TRUE(CDirectoryLinkObj::IsGuidText(L"00112233445566778899AABBCCDDEEFF"));
    EXPECT_TRUE(CDirectoryLinkObj::IsGuidText(L"00112233-4455-6677-8899-aabbccddeeff"));
    // This text has the right length of 32 but ends in a character that isn't hexadecimal. The
    // next one has the right 36 characters with its first dash one place too late.
    EXPECT_FALSE(CDirectoryLinkObj::IsGuidText(L"0011223344556677889AABBCCDDEEFFG"));
    EXPECT_FALSE(CDirectoryLinkObj::IsGuidText(L"001122334-455-6677-8899-aabbccddeeff"));
    EXPECT_EQ(L"a@b.c", CDirectoryLinkObj::ExtractAddress(L"Name <a@b.c> trailing"));
    EXPECT_EQ(L"plain@b.c", CDirectoryLinkObj::ExtractAddress(L"plain@b.c"));
    // The ">" before the "<" is ignored, because the closing sign is looked for after the opening
    // one. With the order reversed and no later ">", as in the next line, the call throws.
    EXPECT_EQ(L"x", CDirectoryLinkObj::ExtractAddress(L">a<x>"));
    EXPECT_ANY_THROW(CDirectoryLinkObj::ExtractAddress(L"a>b<c"));
    EXPECT_EQ(L"/o=X/cn=y", CDirectoryLinkObj::CleanLegacyDN(L"EX:[/o=X/cn=y];more"));
    // "EX:" is removed at the start of the text only; inside a name it belongs to the name.
    EXPECT_EQ(L"/o=X/cn=ex:y", CDirectoryLinkObj::CleanLegacyDN(L"/o=X/cn=ex:y"));
    // Each special character becomes a backslash and two hexadecimal digits, including the
    // backslash itself. The null is appended separately because a wide literal converted to a
    // string would end at it.
    EXPECT_EQ(L"a\\2a\\28b\\29\\5c\\00",
              platform::directory::EscapeFilterValue(std::wstring(L"a*(b)\\") + L'\0'));
}

} // namespace

namespace {

TEST_F(Directory, DeadCatalogSearchIsReplaced) {
    Create();
    EXPECT_EQ(L"alice@test.local", Resolve(L"alice", L"mail"));
    // The server goes away and comes back elsewhere: the cached search no longer
    // answers its probe, so the next question opens a new one.
    slapd = std::make_unique<testsupport::SlapdFixture>("dc=test,dc=local", DataFile("schema.ldif"),
                                                        DataFile("data.ldif"));
    ASSERT_TRUE(slapd->ok()) << slapd->error();
    SetText(std::wstring(platform::directory::SettingsKey) + L"\\Servers\\" + kHost, L"Uri",
            platform::FromUtf8(slapd->uri()));
    EXPECT_EQ(L"bob@test.local", Resolve(L"bob", L"mail"));
}

} // namespace

namespace {

// The object itself, so its log lines reach this process's sink.
TEST_F(Directory, ErrorLinesAndNoPasswordInThem) {
    std::vector<std::wstring> lines;
    // The sink refers to the local vector, so it has to be cleared before the test returns.
    settings_log::SetSink([&](int, const std::wstring& text) { lines.push_back(text); });
    CComObject<CDirectoryLinkObj>* object = nullptr;
    ASSERT_EQ(S_OK, CComObject<CDirectoryLinkObj>::CreateInstance(&object));
    // CreateInstance hands back an object with a reference count of zero. This pointer takes the
    // first reference, and releasing it below destroys the object while the sink still listens.
    CComPtr<IDirectoryLink> direct(static_cast<IDirectoryLink*>(object));
    SAFEARRAY* sids = nullptr;
    EXPECT_EQ(E_FAIL, direct->GetTokenGroupsByEmail(CComBSTR(L"a>b<c"), &sids));
    CComVariant v;
    EXPECT_EQ(E_INVALIDARG, direct->GetAttrByGUID(CComBSTR(L"{nope}"), CComBSTR(L"mail"), &v));
    BSTR mail = nullptr;
    // A successful lookup binds with the real password, so the search for it in the log lines
    // below has something to catch; the two calls before it fail on their input.
    ASSERT_EQ(S_OK, direct->SimpleResolveObject(CComBSTR(L"alice"), CComBSTR(L"mail"), &mail));
    SysFreeString(mail);
    direct.Release();
    settings_log::SetSink(nullptr);
    auto has = [&](const std::wstring& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has(L"FATAL ERROR!"));
    // The code is logged as a signed decimal number: -2147024809 is 0x80070057, E_INVALIDARG.
    EXPECT_TRUE(has(L"Error in CDirectoryLinkObj::GetAttrByGUID: -2147024809"));
    EXPECT_TRUE(has(L"Entering CDirectoryLinkObj::SimpleResolveObject"));
    EXPECT_TRUE(has(L"Exiting CDirectoryLinkObj::SimpleResolveObject"));
    for (const auto& line : lines)
        EXPECT_EQ(std::wstring::npos, line.find(L"Sv3-secret!")) << platform::ToUtf8(line);
}

} // namespace
