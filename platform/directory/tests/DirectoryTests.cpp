// The directory layer against a private directory server: binds, paths, paged
// searches and the size limit, built values, the liveness probe and the
// domain-controller lookup.
#include "platform/directory/ADs.h"

#include "platform/automation/AtlTypes.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "testsupport/SlapdFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

// SecureBind spells the same DN and password again in its ldapsearch command, so a change here has
// to be made there as well.
const wchar_t* kUser = L"cn=svc-strata,ou=Users,dc=test,dc=local";
const wchar_t* kPassword = L"Sv3-secret!";

// A failed ASSERT leaves this helper but not the calling test, which then runs on without the
// setting.
void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    // The byte count takes in the terminating null: a value of 4 characters is stored as 5 wide
    // characters.
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
}

std::string DataFile(const char* name) {
    return testsupport::SourceDir() + "/directorylink/tests/data/" + name;
}

// GoogleTest builds a new fixture object for each test, so every test here has its own server, and
// a server setting changed by one does not carry over to the next.
class Layer : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on slapd
    // being up. The host "dc1" in their paths is no real machine: the Uri value written here maps
    // it to this fixture's server.
    void SetUp() override {
        slapd = std::make_unique<testsupport::SlapdFixture>("dc=test,dc=local", DataFile("schema.ldif"),
                                                            DataFile("data.ldif"));
        ASSERT_TRUE(slapd->ok()) << slapd->error();
        SetText(std::wstring(platform::directory::SettingsKey) + L"\\Servers\\dc1", L"Uri",
                platform::FromUtf8(slapd->uri()));
    }
    HRESULT Open(const std::wstring& path, REFIID iid, void** out, const wchar_t* password = kPassword) {
        return ADsOpenObject(path.c_str(), kUser, password, ADS_SECURE_AUTHENTICATION, iid, out);
    }
    // EXPECT is used because ASSERT needs a function returning void. After a failure the result is
    // null, so the tests check it before use; on success the caller owns the reference and
    // releases it.
    IDirectorySearch* Catalog() {
        IDirectorySearch* search = nullptr;
        EXPECT_EQ(S_OK, Open(L"GC://dc1", IID_IDirectorySearch, reinterpret_cast<void**>(&search)));
        return search;
    }
    // Number of rows, or the failure of the search.
    HRESULT Count(IDirectorySearch* search, const wchar_t* filter, LONG* rows) {
        // ExecuteSearch takes writable strings, so the filter and the attribute name are copied
        // into local buffers that live until the search handle is closed.
        std::wstring f = filter, a = L"name";
        LPWSTR attrs[] = {a.data()};
        ADS_SEARCH_HANDLE h = nullptr;
        // When the search fails, *rows keeps the caller's value, and
        // ASizeLimitIsAnErrorNotAShortList depends on that.
        HRESULT hr = search->ExecuteSearch(f.data(), attrs, 1, &h);
        if (FAILED(hr))
            return hr;
        *rows = 0;
        while (search->GetNextRow(h) == S_OK)
            ++*rows;
        // The loop stops on any result but S_OK. This further call checks that the rows have
        // really run out and that asking again past the end gives the same answer.
        EXPECT_EQ(S_ADS_NOMORE_ROWS, search->GetNextRow(h));
        search->CloseSearchHandle(h);
        return S_OK;
    }
    // Held by pointer so that LivenessProbe can destroy the server in the middle of a test while a
    // search object is still alive.
    std::unique_ptr<testsupport::SlapdFixture> slapd;
};

TEST_F(Layer, PathsAndBinds) {
    // The undashed GUID form lists the bytes in stored order, while the dashed form writes its
    // first three groups as little-endian numbers. So 00112233-4455-6677 stands for the bytes
    // 33221100 5544 7766 and finds the same object as the third case. The dashed digits without
    // their dashes name other bytes, and nothing is found.
    struct Case {
        const wchar_t* path;
        const wchar_t* password;
        HRESULT hr;
    } cases[] = {
        {L"GC://dc1", kPassword, S_OK},
        {L"LDAP://dc1/cn=alice,ou=Users,dc=test,dc=local", kPassword, S_OK},
        {L"LDAP://dc1/<GUID=33221100554477668899aabbccddeeff>", kPassword, S_OK},
        {L"LDAP://dc1/<GUID=00112233-4455-6677-8899-aabbccddeeff>", kPassword, S_OK},
        {L"LDAP://dc1/<GUID=00112233445566778899aabbccddeeff>", kPassword, HRESULT_DS_NO_SUCH_OBJECT},
        {L"LDAP://dc1/<GUID=xyz>", kPassword, E_ADS_BAD_PATHNAME},
        {L"LDAP://dc1/cn=nobody,ou=Users,dc=test,dc=local", kPassword, HRESULT_DS_NO_SUCH_OBJECT},
        {L"LDAP://dc1", kPassword, E_ADS_BAD_PATHNAME},
        {L"WinNT://dc1", kPassword, E_ADS_BAD_PATHNAME},
        {L"GC://dc1", L"wrong", HRESULT_LOGON_FAILURE},
        {L"GC://dc1", L"", HRESULT_LOGON_FAILURE},
        // Over TCP only after StartTLS; nothing answers here at all.
        {L"GC://127.0.0.1", kPassword, HRESULT_DS_SERVER_DOWN},
    };
    // This host name is mapped to port 1 of the local machine, where no server is expected to
    // listen, so the bind fails on connecting and not on the credentials.
    SetText(std::wstring(platform::directory::SettingsKey) + L"\\Servers\\127.0.0.1", L"Uri",
            L"ldap://127.0.0.1:1");
    for (const auto& c : cases) {
        IUnknown* object = nullptr;
        EXPECT_EQ(c.hr, Open(c.path, IID_IUnknown, reinterpret_cast<void**>(&object), c.password))
            << platform::ToUtf8(c.path);
        if (object)
            object->Release();
        // The pointer starts as null for each case, so this shows that a failed open hands out no
        // object and a successful one does.
        EXPECT_EQ(c.hr == S_OK, object != nullptr);
    }
}

TEST_F(Layer, ObjectValues) {
    IADs* ads = nullptr;
    ASSERT_EQ(S_OK, Open(L"LDAP://dc1/cn=alice,ou=Users,dc=test,dc=local", IID_IADs,
                         reinterpret_cast<void**>(&ads)));
    BSTR text = nullptr;
    ASSERT_EQ(S_OK, ads->get_GUID(&text));
    // The GUID comes back as lower-case hex in stored byte order, the same text that PathsAndBinds
    // puts into a <GUID=...> path.
    EXPECT_EQ(std::wstring(L"33221100554477668899aabbccddeeff"), text);
    SysFreeString(text);
    // The name is the value of the RDN alone, without its "CN=" prefix.
    ASSERT_EQ(S_OK, ads->get_Name(&text));
    EXPECT_EQ(std::wstring(L"alice"), text);
    SysFreeString(text);
    // The expected types fix the shape callers see: one string is a bare BSTR, binary data a byte
    // array, several values an array of VARIANTs. memberOf is expected as a bare string here, not
    // as an array of one.
    struct Case {
        const wchar_t* name;
        HRESULT hr;
        VARTYPE vt;
    } cases[] = {
        {L"mail", S_OK, VT_BSTR},
        {L"distinguishedName", S_OK, VT_BSTR},
        {L"objectSid", S_OK, VT_ARRAY | VT_UI1},
        {L"objectGUID", S_OK, VT_ARRAY | VT_UI1},
        {L"proxyAddresses", S_OK, VT_ARRAY | VT_VARIANT},
        {L"memberOf", S_OK, VT_BSTR},
        {L"tokenGroups", E_ADS_PROPERTY_NOT_FOUND, VT_EMPTY}, // built only on request
        {L"userPassword", E_ADS_PROPERTY_NOT_FOUND, VT_EMPTY},
    };
    for (const auto& c : cases) {
        VARIANT v;
        // Starting from VT_EMPTY lets the type check below also cover the failing cases, where Get
        // must leave the VARIANT empty.
        VariantInit(&v);
        EXPECT_EQ(c.hr, ads->Get(CComBSTR(c.name), &v)) << platform::ToUtf8(c.name);
        EXPECT_EQ(c.vt, v.vt) << platform::ToUtf8(c.name);
        VariantClear(&v);
    }
    CComVariant dn;
    ASSERT_EQ(S_OK, ads->Get(CComBSTR(L"distinguishedName"), &dn));
    // The path was opened with lower-case attribute types, but the value comes back with CN, OU
    // and DC in capitals.
    EXPECT_EQ(std::wstring(L"CN=alice,OU=Users,DC=test,DC=local"), dn.bstrVal);
    // Get failed for tokenGroups in the table above. It succeeds once GetInfoEx has asked for the
    // property by name, so the order of these steps matters.
    ASSERT_EQ(S_OK, ads->GetInfoEx(CComVariant(L"tokenGroups"), 0));
    CComVariant groups;
    ASSERT_EQ(S_OK, ads->Get(CComBSTR(L"tokenGroups"), &groups));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, groups.vt);
    // The bound is inclusive and counts from 0, so 2 means three groups. Starting at -1 keeps a
    // failed call from passing as a result.
    LONG hi = -1;
    SafeArrayGetUBound(groups.parray, 1, &hi);
    EXPECT_EQ(2, hi); // Engineering, AllStaff, Top
    ads->Release();
}

TEST_F(Layer, SearchesPageThroughEverything) {
    IDirectorySearch* search = Catalog();
    ASSERT_NE(nullptr, search);
    LONG rows = -1;
    ASSERT_EQ(S_OK, Count(search, L"(memberOf=CN=Big,OU=Groups,DC=test,DC=local)", &rows));
    EXPECT_EQ(600, rows);
    ASSERT_EQ(S_OK, Count(search, L"objectCategory=group", &rows)); // without parentheses
    EXPECT_EQ(8, rows);
    ASSERT_EQ(S_OK, Count(search, L"(name=Engineering)", &rows)); // the RDN, not every name-like value
    EXPECT_EQ(1, rows);
    ASSERT_EQ(S_OK, Count(search, L"(name=Archer)", &rows)); // a surname is not a name here
    EXPECT_EQ(0, rows);
    // The missing parenthesis makes ExecuteSearch itself fail, so Count returns its error without
    // reading a row.
    EXPECT_EQ(HRESULT_DS_FILTER_UNKNOWN, Count(search, L"(cn=alice", &rows));

    // A column the row lacks, and the first value of one it has.
    std::wstring f = L"(cn=alice)", a = L"msExchHomeServerName", b = L"description";
    LPWSTR attrs[] = {a.data(), b.data()};
    ADS_SEARCH_HANDLE h = nullptr;
    ASSERT_EQ(S_OK, search->ExecuteSearch(f.data(), attrs, 2, &h));
    ADS_SEARCH_COLUMN column;
    EXPECT_EQ(E_ADS_COLUMN_NOT_SET, search->GetColumn(h, a.data(), &column)); // before the first row
    ASSERT_EQ(S_OK, search->GetNextRow(h));
    ASSERT_EQ(S_OK, search->GetColumn(h, a.data(), &column));
    EXPECT_EQ(1u, column.dwNumValues);
    EXPECT_EQ(std::wstring(L"/o=Test/ou=AG/cn=Configuration/cn=Servers/cn=MAIL1"),
              column.pADsValues[0].CaseIgnoreString);
    // The column's values are released before the same variable is used for the next request.
    search->FreeColumn(&column);
    // This row has no description, so GetColumn fails and there is no second column to free.
    EXPECT_EQ(E_ADS_COLUMN_NOT_SET, search->GetColumn(h, b.data(), &column));
    search->CloseSearchHandle(h);
    search->Release();
}

TEST_F(Layer, ASizeLimitIsAnErrorNotAShortList) {
    const std::string ldif = slapd->folder() + "/limit.ldif";
    {
        // The inner block closes the file, and so flushes it, before ldapmodify reads it.
        std::ofstream file(ldif);
        // One search may return 500 entries and a paged search 550 in total. The 600 members of
        // Big exceed both, while the 8 groups stay well below.
        file << "dn: olcDatabase={-1}frontend,cn=config\nchangetype: modify\nreplace: olcSizeLimit\n"
                "olcSizeLimit: size.soft=500 size.hard=500 size.prtotal=550\n-\n";
    }
    std::string out;
    ASSERT_EQ(0, slapd->Tool("ldapmodify", "-f '" + ldif + "'", &out)) << out;
    IDirectorySearch* search = Catalog();
    ASSERT_NE(nullptr, search);
    LONG rows = -1;
    EXPECT_EQ(HRESULT_DS_SIZELIMIT_EXCEEDED,
              Count(search, L"(memberOf=CN=Big,OU=Groups,DC=test,DC=local)", &rows));
    // Still -1 because ExecuteSearch reported the limit before Count set its counter to 0. A limit
    // noticed only while reading rows would have left a partial count here.
    EXPECT_EQ(-1, rows);
    // The same search object has to stay usable after the failed search.
    ASSERT_EQ(S_OK, Count(search, L"(objectCategory=Group)", &rows));
    EXPECT_EQ(8, rows);
    search->Release();
}

TEST_F(Layer, LivenessProbe) {
    IDirectorySearch* search = Catalog();
    ASSERT_NE(nullptr, search);
    void* none = nullptr;
    // IID_NULL names no interface, so the answer is a failure either way and its code carries the
    // news: E_NOINTERFACE while the server is up, something else once it is gone.
    EXPECT_EQ(E_NOINTERFACE, search->QueryInterface(IID_NULL, &none));
    slapd.reset();
    EXPECT_NE(E_NOINTERFACE, search->QueryInterface(IID_NULL, &none));
    EXPECT_EQ(nullptr, none);
    search->Release();
}

TEST(ControllerLookup, FromTheMachineSettings) {
    // A junk non-null pointer, so the check below proves that a failed lookup sets the result to
    // null.
    PDOMAIN_CONTROLLER_INFOW info = reinterpret_cast<PDOMAIN_CONTROLLER_INFOW>(1);
    // This lookup has to come before the SetText calls: it tests the state in which no controller
    // is configured.
    EXPECT_EQ(1355u, DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info));
    EXPECT_EQ(nullptr, info);
    SetText(platform::directory::SettingsKey, L"DomainController", L"dc1.test.local");
    // With no GlobalCatalog value set, a request for a global catalogue falls back to
    // DomainController.
    ASSERT_EQ(0u, DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info));
    EXPECT_EQ(std::wstring(L"\\\\dc1.test.local"), info->DomainControllerName);
    NetApiBufferFree(info);
    SetText(platform::directory::SettingsKey, L"GlobalCatalog", L"gc1.test.local");
    ASSERT_EQ(0u, DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info));
    EXPECT_EQ(std::wstring(L"\\\\gc1.test.local"), info->DomainControllerName);
    NetApiBufferFree(info);
    // Without the global catalogue flag the DomainController value is used, even though
    // GlobalCatalog is now set.
    ASSERT_EQ(0u, DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, 0, &info));
    EXPECT_EQ(std::wstring(L"\\\\dc1.test.local"), info->DomainControllerName);
    NetApiBufferFree(info);
}

TEST(FilterValues, EscapedByRfc4515) {
    // A special character becomes a backslash and its two-digit hex code, so "*" (0x2A) turns into
    // \2a, while letters outside ASCII pass unchanged. The null case is joined from parts because
    // a wstring built from a plain literal would end at the null.
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"plain@x.test", L"plain@x.test"},
        {L"a*b", L"a\\2ab"},
        {L"(x)", L"\\28x\\29"},
        {L"back\\slash", L"back\\5cslash"},
        {std::wstring(L"nul") + L'\0' + L"!", L"nul\\00!"},
        {L"\u00e9t\u00e9", L"\u00e9t\u00e9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, platform::directory::EscapeFilterValue(c.in));
}

} // namespace

namespace {

TEST(SecureBind, NoPasswordInClearOverTcp) {
    testsupport::SlapdFixture slapd("dc=test,dc=local", DataFile("schema.ldif"), DataFile("data.ldif"), true);
    ASSERT_TRUE(slapd.ok()) << slapd.error();
    // The server itself would take a clear bind over TCP ...
    std::string out;
    // This control run shows that the account, the password and the TCP port work, so the refusal
    // below comes from the layer and not from the server.
    ASSERT_EQ(0,
              testsupport::RunCommand("ldapsearch -LLL -x -H '" + slapd.tcpUri() +
                                          "' -D cn=svc-strata,ou=Users,dc=test,dc=local -w 'Sv3-secret!' -b "
                                          "dc=test,dc=local '(cn=alice)' cn",
                                      &out))
        << out;
    // ... but the layer asks for StartTLS first, which this server cannot give.
    SetText(std::wstring(platform::directory::SettingsKey) + L"\\Servers\\plain", L"Uri",
            platform::FromUtf8(slapd.tcpUri()));
    IUnknown* object = nullptr;
    EXPECT_EQ(HRESULT_DS_STRONG_AUTH_REQUIRED,
              ADsOpenObject(L"GC://plain", kUser, kPassword, ADS_SECURE_AUTHENTICATION, IID_IUnknown,
                            reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);
    // The same server over its local socket is fine.
    SetText(std::wstring(platform::directory::SettingsKey) + L"\\Servers\\plain", L"Uri",
            platform::FromUtf8(slapd.uri()));
    // The host name is the same and only its Uri value has changed, so the setting must be read
    // anew on each open.
    ASSERT_EQ(S_OK, ADsOpenObject(L"GC://plain", kUser, kPassword, ADS_SECURE_AUTHENTICATION, IID_IUnknown,
                                  reinterpret_cast<void**>(&object)));
    object->Release();
}

} // namespace
