// Directory lookups: SimpleResolveObject and the 600-member GetGroupMembers through
// the DirectoryLink component (catalog search cached, settings through ConfStore)
// against the same searches made straight with the LDAP client library over the
// same connection kind; the private server's start time against one ldapsearch
// run; IsFilter through AttachRules against the bare rule matcher. Outside the main
// service no component host caches the settings component, so every IsFilter
// creates one: that cost is what the third row shows.
#include "bench/BuiltPrograms.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "attachrules/AttachRules.h"
#include "attachrules/CFileFiltering.h"
#include "directorylink/DirectoryLink.h"
#include "platform/automation/AtlTypes.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/directory/ADs.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/SlapdFixture.h"
#include "testsupport/TestMachine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Has to stand before the include, where it keeps the deprecated OpenLDAP prototypes hidden.
#define LDAP_DEPRECATED 0
#include <ldap.h>

STRATA_EXE_MODULE(_AtlModule)

namespace {

typedef std::chrono::steady_clock Clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes one string value under HKEY_LOCAL_MACHINE, creating the key path if needed. The byte
// count includes the terminating null.
void SetText(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
}

// The reference: one bound connection, one paged search per question.
class Direct {
public:
    // Connects and binds once, so the searches timed later carry no connection cost. The protocol
    // version is set before the bind because SASL binds and controls belong to LDAPv3.
    explicit Direct(const std::string& uri) {
        ldap_initialize(&m_ld, uri.c_str());
        int v = LDAP_VERSION3;
        ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &v);
        std::string secret = "Sv3-secret!";
        // The berval only points into the string, which therefore has to live until the
        // synchronous bind returns.
        berval cred{static_cast<ber_len_t>(secret.size()), secret.data()};
        ldap_sasl_bind_s(m_ld, "cn=svc-strata,ou=Users,dc=test,dc=local", LDAP_SASL_SIMPLE, &cred, nullptr,
                         nullptr, nullptr);
    }
    ~Direct() { ldap_unbind_ext_s(m_ld, nullptr, nullptr); }
    // Returns the number of entries over all pages. Each request asks for up to 200 entries and
    // hands back the cookie of the previous answer, so 600 members need at least three round
    // trips. The loop ends when an answer brings no cookie.
    int Search(const char* filter, const char* attribute) {
        char* attrs[] = {const_cast<char*>(attribute), nullptr};
        int rows = 0;
        berval* cookie = nullptr;
        for (;;) {
            LDAPControl* page = nullptr;
            // A null cookie starts a new paged search. The cookie is encoded into the control
            // here, so the caller's copy can be freed straight away.
            ldap_create_page_control(m_ld, 200, cookie, 0, &page);
            ber_bvfree(cookie);
            // Cleared so that an answer without a page response ends the loop instead of leaving a
            // freed pointer for the next request.
            cookie = nullptr;
            LDAPControl* controls[] = {page, nullptr};
            LDAPMessage* res = nullptr;
            ldap_search_ext_s(m_ld, "dc=test,dc=local", LDAP_SCOPE_SUBTREE, filter, attrs, 0, controls,
                              nullptr, nullptr, 0, &res);
            ldap_control_free(page);
            // Counting has to come before ldap_parse_result, whose last argument of 1 frees the
            // message.
            rows += ldap_count_entries(m_ld, res);
            LDAPControl** returned = nullptr;
            int code = 0;
            ldap_parse_result(m_ld, res, &code, nullptr, nullptr, nullptr, &returned, 1);
            LDAPControl* response =
                returned ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr) : nullptr;
            berval next{0, nullptr};
            ber_int_t estimate = 0;
            // An empty cookie marks the last page. A non-empty one is duplicated, because the
            // buffer of the parsed one is released just below.
            if (response &&
                ldap_parse_pageresponse_control(m_ld, response, &estimate, &next) == LDAP_SUCCESS &&
                next.bv_len)
                cookie = ber_bvdup(&next);
            ber_memfree(next.bv_val);
            ldap_controls_free(returned);
            if (!cookie)
                return rows;
        }
    }

private:
    LDAP* m_ld = nullptr;
};

} // namespace

int main() {
    // Comes first because it sets STRATA_BIN_DIR, which points to the programs started from here
    // on.
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string output;
    if (!testsupport::InstallMachine(&output)) {
        std::fprintf(stderr, "directory_bench: installation failed\n%s", output.c_str());
        return 1;
    }
    // The two modules are registered before CoCreateInstance looks up their classes further down.
    for (const char* module : {"AttachRules.so", "DirectoryLink.so"})
        testsupport::RunCommand(testsupport::BinPath("regsvr") + " " + testsupport::BinPath(module), &output);
    const std::string data = testsupport::SourceDir() + "/directorylink/tests/data/";
    Clock::time_point start = Clock::now();
    // The constructor lies inside the timed span, so the start time covers everything it does with
    // the schema and the data file.
    testsupport::SlapdFixture slapd("dc=test,dc=local", data + "schema.ldif", data + "data.ldif");
    double startSeconds = Seconds(start);
    if (!slapd.ok()) {
        std::fprintf(stderr, "directory_bench: %s\n", slapd.error().c_str());
        return 1;
    }
    start = Clock::now();
    // Measures a whole tool run, process start and connection included, as the scale for the
    // server start. The output is discarded so that printing to a terminal does not count.
    slapd.Tool("ldapsearch", "-LLL -b dc=test,dc=local '(cn=alice)' cn >/dev/null");
    double toolSeconds = Seconds(start);

    const std::wstring dir = platform::directory::SettingsKey;
    // The controller name written here is also the name of the Servers subkey whose Uri leads to
    // the private server, so the two have to stay equal.
    SetText(dir, L"DomainController", L"dc1.test.local");
    SetText(dir, L"ForestRoot", L"dc=test,dc=local");
    SetText(dir + L"\\Servers\\dc1.test.local", L"Uri", platform::FromUtf8(slapd.uri()));
    // The same account that Direct binds with, so both sides search with the same rights.
    SetText(std::wstring(SettingNames::SuiteRoot) + L"\\ServiceAccount", L"User",
            L"cn=svc-strata,ou=Users,dc=test,dc=local");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A wrong answer in a loop sets this to 1 but does not stop the run: the table is still
    // printed and the exit code reports the failure.
    int status = 0;
    {
        SettingsHelpers::PutProtectedText(SettingNames::SuiteRoot, L"ServiceAccount\\Password",
                                          L"Sv3-secret!");
        // Both pointers belong to the inner block, so the components are released before
        // CoUninitialize runs.
        CComPtr<IDirectoryLink> link;
        CComPtr<IFileFilteringObject> filter;
        if (FAILED(link.CoCreateInstance(CLSID_DirectoryLink, nullptr, CLSCTX_INPROC_SERVER)) ||
            FAILED(filter.CoCreateInstance(CLSID_FileFilteringObject, nullptr, CLSCTX_INPROC_SERVER))) {
            std::fprintf(stderr, "directory_bench: components cannot be created\n");
            return 1;
        }
        // Created before the clock starts, which keeps the bind out of the per-search figure.
        Direct direct(slapd.uri());
        const int resolves = 300, groups = 20, filters = 50;

        start = Clock::now();
        for (int i = 0; i < resolves; ++i) {
            BSTR mail = nullptr;
            // Only S_OK together with a non-null string counts as an answer; another success code
            // such as S_FALSE also marks the run as failed.
            if (link->SimpleResolveObject(CComBSTR(L"a.archer@test.local"), CComBSTR(L"mail"), &mail) !=
                    S_OK ||
                !mail)
                status = 1;
            SysFreeString(mail);
        }
        double linkResolve = Seconds(start) / resolves;
        start = Clock::now();
        // The filter tries the address in six attributes, and exactly one entry has to match.
        for (int i = 0; i < resolves; ++i)
            if (direct.Search(
                    "(|(proxyAddresses=smtp:a.archer@test.local)(cn=a.archer@test.local)(displayName=a."
                    "archer@test.local)(mailNickname=a.archer@test.local)(sAMAccountName=a.archer@test."
                    "local)(userPrincipalName=a.archer@test.local))",
                    "mail") != 1)
                status = 1;
        double directResolve = Seconds(start) / resolves;

        start = Clock::now();
        for (int i = 0; i < groups; ++i) {
            BSTR members = nullptr;
            if (link->GetGroupMembers(CComBSTR(L"Big"), &members) != S_OK)
                status = 1;
            SysFreeString(members);
        }
        double linkGroup = Seconds(start) / groups;
        start = Clock::now();
        for (int i = 0; i < groups; ++i) {
            // The first search finds the group itself and its count is not used. The second has to
            // return all 600 members, which also proves that the paging reached the end.
            direct.Search("(&(objectCategory=Group)(cn=Big))", "cn");
            if (direct.Search("(memberOf=cn=Big,ou=Groups,dc=test,dc=local)", "cn") != 600)
                status = 1;
        }
        double directGroup = Seconds(start) / groups;

        // Attachment rules: the component (settings read per call) against the matcher.
        SAFEARRAY* props = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        {
            SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
            CComVariant name(L"PR_ATTACH_FILENAME"), value(L"setup.exe");
            LONG i = 0;
            // SafeArrayPutElement copies the variant, so the local name and value can be destroyed
            // at the end of the block.
            SafeArrayPutElement(pair, &i, &name);
            i = 1;
            SafeArrayPutElement(pair, &i, &value);
            CComVariant element;
            element.vt = VT_ARRAY | VT_VARIANT;
            // From here the variant owns the pair and destroys it when it goes out of scope. The
            // put into props stores a deep copy, so the pair needs no destroy call of its own.
            element.parray = pair;
            i = 0;
            SafeArrayPutElement(props, &i, &element);
        }
        CComBSTR profile((std::wstring(SettingNames::AppRoot) + L"$Default").c_str());
        start = Clock::now();
        for (int i = 0; i < filters; ++i) {
            BSTR text = nullptr;
            BOOL res = 0;
            // Only the result code is checked, since the profile has no rules that could decide
            // about the file.
            HRESULT hr = filter->IsFilter(profile, props, &text, &res);
            // The installed profile holds no rules; the settings cache answers that as an error.
            if (FAILED(hr) && hr != E_INVALIDARG)
                status = 1;
            SysFreeString(text);
        }
        double componentFilter = Seconds(start) / filters;
        // Destroying the outer array also clears its variants, and with them the nested pair.
        SafeArrayDestroy(props);
        start = Clock::now();
        for (int i = 0; i < filters; ++i) {
            // The matcher and its one rule are built anew in every pass, so the reference includes
            // that setup. The exe rule has to hit setup.exe, otherwise the run is marked as
            // failed.
            CFileFiltering matcher;
            FilterRule rule;
            rule.Type = 2;
            rule.FileExt = L"exe";
            matcher.AddRule(rule);
            std::vector<size_t> hits;
            if (!matcher.Match(FilterAttachment{L"setup.exe", {}}, hits))
                status = 1;
        }
        double matcherFilter = Seconds(start) / filters;

        std::printf("%-48s %14s %14s %9s\n", "measure", "component", "reference", "ratio");
        std::printf("%-48s %12.1fus %12.1fus %8.1fx\n", "SimpleResolveObject / direct LDAP search",
                    linkResolve * 1e6, directResolve * 1e6, linkResolve / directResolve);
        // Group lookups are shown in milliseconds, the single lookups in microseconds; the ratio
        // has no unit, and above 1 means the component is slower.
        std::printf("%-48s %12.1fms %12.1fms %8.1fx\n", "GetGroupMembers of 600 / two direct searches",
                    linkGroup * 1e3, directGroup * 1e3, linkGroup / directGroup);
        std::printf("%-48s %12.1fus %12.1fus %8.1fx\n", "IsFilter (settings fetched per call) / matcher",
                    componentFilter * 1e6, matcherFilter * 1e6, componentFilter / matcherFilter);
        // This row uses the columns differently: the server start stands under component and the
        // ldapsearch run under reference.
        std::printf("%-48s %12.1fms %12.1fms %8.1fx\n", "test server start (632 entries) / one ldapsearch",
                    startSeconds * 1e3, toolSeconds * 1e3, startSeconds / toolSeconds);
    }
    // Balances CoInitializeEx, after the block above has let go of its interface pointers.
    CoUninitialize();
    return status;
}
