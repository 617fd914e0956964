// The disclaimer sink in process: the append rule on each kind of message, the marker
// that makes a second pass a no-op, the sender's profile from the From header, the
// retry and the retry status after failures, the marker written alone after a Save,
// the restart gate, and the object's interfaces. Settings come from a component of
// the test's own; messages are the transport's message object.
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingNames.h"
#include "exchange/FooterSink/AddDisclaimer.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"
#include "platform/smtp/CMailMsg.h"
#include "platform/smtp/MailMsgProps.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"
#include "testsupport/ParsedMail.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <thread>

STRATA_EXE_MODULE(_AtlModule)

namespace {

namespace fs = std::filesystem;
const std::wstring kApp = SettingNames::AppRoot;
const std::wstring kDefault = kApp + L"$Default";
// The part after "$" has to match the profile name the fake store returns: "Sales" resolves to
// this key, and an unknown address to kDefault.
const std::wstring kSales = kApp + L"$Sales";

// A settings component over a table of values; addresses resolve from a table.
class CFakeStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(CFakeStore)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::map<std::wstring, CComVariant> values;    // "profile key|setting"
    std::map<std::wstring, std::wstring> profiles; // address -> profile name
    std::vector<std::wstring> resolved;            // the addresses asked for

    static std::wstring T(BSTR b) { return b ? std::wstring(b) : std::wstring(); }
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* v) override {
        // Example: the key is the profile key, then "|", then the setting name, the same form that
        // FooterSink::Set writes. A missing entry answers E_INVALIDARG, which the failure test
        // later finds in the log as -2147024809. VariantCopy gives the caller a value of its own.
        auto it = values.find(T(profile) + L"|" + T(name));
        return it == values.end() ? E_INVALIDARG : VariantCopy(v, &it->second);
    }
    // The methods the sink has no need of answer E_NOTIMPL, so code that starts to use one gets a
    // failure code and not a silent success.
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR email, BSTR* profile,
                                                    ULONG* priority) override {
        // Each lookup is recorded, found or not, so a test can show that a call did no profile
        // lookup at all. An address outside the table gets "Default" with priority 0, a listed one
        // its own profile with priority 10.
        resolved.push_back(T(email));
        auto it = profiles.find(T(email));
        *profile = SysAllocString(it == profiles.end() ? L"Default" : it->second.c_str());
        *priority = it == profiles.end() ? 0 : 10;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
};

// Holds one reference, taken in SetUp and given back in TearDown. HostGetInterface reads it
// whenever the settings component is asked for, so it must be set before the sink does any work.
CComObject<CFakeStore>* g_store = nullptr;

void HostGetInterface(const wchar_t* id, IUnknown** answer) {
    *answer = nullptr;
    // Any other component id, or a call outside SetUp and TearDown, is answered like a class that
    // is not registered.
    if (std::wstring(id) != CID_SETTINGS || !g_store)
        throw HRXEx(REGDB_E_CLASSNOTREG);
    CComPtr<IStream> stream;
    // The answer is a stream with the marshaled interface in it, not the store itself, so the
    // receiver has to unmarshal it before use. QueryInterface takes a reference for the receiver,
    // and the local pointer gives its own back.
    HRXEx hr =
        CoMarshalInterThreadInterfaceInStream(IID_IConfStore, static_cast<IConfStore*>(g_store), &stream.p);
    hr = stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(answer));
}

// A message whose marker writes fail a given number of times; everything else goes to
// the transport's message object.
class MarkerFailing : public IMailMsgProperties {
public:
    // The inner message is held without a reference, so the test has to keep it alive for longer
    // than this object.
    MarkerFailing(IMailMsgProperties* inner, int failures) : m_inner(inner), m_failures(failures) {}
    // Counts the attempts on the marker property, failed ones included; writes of other
    // properties, such as the status, are not counted.
    int markerWrites = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // These two interfaces are answered by the wrapper itself; otherwise a caller that queries
        // again would get the inner message and its marker writes would no longer be intercepted.
        // Other interfaces come straight from the inner object.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMailMsgProperties)) {
            *ppv = static_cast<IMailMsgProperties*>(this);
            AddRef();
            return S_OK;
        }
        return m_inner->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing, because the tests place this object on the stack. The count
    // starts at 1 for that owner.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    HRESULT STDMETHODCALLTYPE PutDWORD(DWORD id, DWORD value) override {
        // The number is written out here and in Marked, so a change of Disclaimer_ID in the header
        // makes the marker tests fail instead of passing along with it.
        if (id == 47047) {
            ++markerWrites;
            // Example: with m_failures at 1 the first write sees 1 and fails, and the second sees
            // 0 and reaches the inner message. With 99 the three attempts of Mark fail.
            if (m_failures-- > 0)
                return E_FAIL;
        }
        return m_inner->PutDWORD(id, value);
    }
    HRESULT STDMETHODCALLTYPE PutProperty(DWORD a, DWORD b, BYTE* c) override {
        return m_inner->PutProperty(a, b, c);
    }
    HRESULT STDMETHODCALLTYPE GetProperty(DWORD a, DWORD b, DWORD* c, BYTE* d) override {
        return m_inner->GetProperty(a, b, c, d);
    }
    HRESULT STDMETHODCALLTYPE Commit(IMailMsgNotify* n) override { return m_inner->Commit(n); }
    HRESULT STDMETHODCALLTYPE PutStringA(DWORD a, LPCSTR b) override { return m_inner->PutStringA(a, b); }
    HRESULT STDMETHODCALLTYPE GetStringA(DWORD a, DWORD b, CHAR* c) override {
        return m_inner->GetStringA(a, b, c);
    }
    HRESULT STDMETHODCALLTYPE PutStringW(DWORD a, LPCWSTR b) override { return m_inner->PutStringW(a, b); }
    HRESULT STDMETHODCALLTYPE GetStringW(DWORD a, DWORD b, WCHAR* c) override {
        return m_inner->GetStringW(a, b, c);
    }
    HRESULT STDMETHODCALLTYPE GetDWORD(DWORD a, DWORD* b) override { return m_inner->GetDWORD(a, b); }
    HRESULT STDMETHODCALLTYPE PutBool(DWORD a, DWORD b) override { return m_inner->PutBool(a, b); }
    HRESULT STDMETHODCALLTYPE GetBool(DWORD a, DWORD* b) override { return m_inner->GetBool(a, b); }
    HRESULT STDMETHODCALLTYPE GetContentSize(DWORD* a, IMailMsgNotify* n) override {
        return m_inner->GetContentSize(a, n);
    }
    HRESULT STDMETHODCALLTYPE ReadContent(DWORD a, DWORD b, DWORD* c, BYTE* d, IMailMsgNotify* n) override {
        return m_inner->ReadContent(a, b, c, d, n);
    }
    HRESULT STDMETHODCALLTYPE WriteContent(DWORD a, DWORD b, DWORD* c, BYTE* d, IMailMsgNotify* n) override {
        return m_inner->WriteContent(a, b, c, d, n);
    }
    // Content copies, forks and mapping are not forwarded: a sink that began to use them would
    // fail in the marker test.
    HRESULT STDMETHODCALLTYPE CopyContentToFile(FIO_CONTEXT*, IMailMsgNotify*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyContentToFileEx(FIO_CONTEXT*, BOOL, IMailMsgNotify*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ForkForRecipients(IMailMsgProperties**, IMailMsgRecipientsAdd**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CopyContentToFileAtOffset(FIO_CONTEXT*, DWORD, IMailMsgNotify*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RebindAfterFork(IMailMsgProperties*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetContentSize(DWORD a, IMailMsgNotify* n) override {
        return m_inner->SetContentSize(a, n);
    }
    HRESULT STDMETHODCALLTYPE MapContent(BOOL, BYTE**, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnmapContent(BYTE*) override { return E_NOTIMPL; }

private:
    IMailMsgProperties* m_inner;
    int m_failures;
    ULONG m_refs = 1;
};

using testsupport::Crlf;

// The block ends after its last header line without the blank line that closes the headers, so a
// message can add MIME headers before its body. The tests compare this prefix byte for byte after
// signing.
const std::string kHead = "From: Ann Sender <ann@example.test>\nTo: bob@example.test\nSubject: Report\n"
                          "Message-ID: <m1@example.test>\n";
const std::string kPdf = "Content-Type: application/pdf; name=\"report.pdf\"\n"
                         "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                         "Content-Transfer-Encoding: base64\n\n"
                         "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\n";
// "Hello" has no line break at its end, so signing with "Bye" gives "Hello", CR LF, "Bye", CR LF,
// with no blank line between.
const std::string kPlain = Crlf(kHead + "\n") + "Hello";
// The two bodies sit in an inner multipart/alternative beside a PDF, so the append has to find
// them below the top level and leave the attachment alone. The line break before a boundary
// belongs to the boundary, so the text body reads as "Hello" without one.
const std::string kMixed =
    Crlf(kHead +
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mix\"\n\n"
         "--mix\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
         "--alt\nContent-Type: text/plain; charset=utf-8\n\nHello\n"
         "--alt\nContent-Type: text/html; charset=utf-8\n\n<p>Hello</p>\n--alt--\n--mix\n" +
         kPdf + "--mix--\n");
// =FC and =DF are the ISO-8859-1 bytes of the two non-ASCII letters in the expected text. The body
// ends in a line break of its own, which is why the expected results show a blank line before the
// disclaimer.
const std::string kLatin1 = Crlf(kHead + "MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n"
                                         "Content-Transfer-Encoding: quoted-printable\n\nGr=FC=DFe\n");
// The text lies inside the signed part, where a change would break the signature; both body writes
// are expected to answer S_FALSE for it.
const std::string kSigned = Crlf(
    kHead + "MIME-Version: 1.0\n"
            "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=\"sig\"\n\n"
            "--sig\nContent-Type: text/plain\n\nSigned text\n--sig\n"
            "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\n"
            "Content-Transfer-Encoding: base64\n\nMIAGCSqGSIb3DQEHAqCAMIACAQEx\n--sig--\n");

using Reading = testsupport::MailReading;

void SetRegistryValue(const std::wstring& key, const wchar_t* name, DWORD type, const void* data,
                      DWORD size) {
    HKEY k = nullptr;
    // A failed ASSERT leaves this helper, not its caller, so SetUpTestSuite goes on after it with
    // the failure recorded.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
}

class FooterSink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_logs = platform::EnsureMachineFolder("logs");
        // Several tests look for lines logged at level 3, so the level must be set before the
        // first sink is created and its FinalConstruct initializes the logger.
        DWORD level = 3;
        std::wstring key = std::wstring(SettingNames::SuiteRoot) + L"\\Logging";
        SetRegistryValue(key, L"DumpToLog", REG_DWORD, &level, sizeof level);
        std::wstring path = platform::FromUtf8(s_logs + "/");
        // REG_SZ data is measured in bytes and includes the terminating null: a path of 10
        // characters is passed as 11 times sizeof(wchar_t).
        SetRegistryValue(key, L"DebugLogsPath", REG_SZ, path.c_str(),
                         DWORD((path.size() + 1) * sizeof(wchar_t)));
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
    }
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(S_OK, CComObject<CFakeStore>::CreateInstance(&g_store));
        // CreateInstance returns an ATL object with a reference count of zero, so this reference
        // is what keeps the store alive until TearDown.
        g_store->AddRef();
        // Stored under the application root itself, not under one of the "$" profile keys.
        Set(kApp, SettingNames::SettingsUseMultiplyProfiles, CComVariant(LONG(1)));
        // The starting point for each test is an enabled default profile with the text "Bye" and
        // no HTML disclaimer. Tests that need something else overwrite these entries.
        Profile(kDefault, 1, L"Bye", L"");
        // The host has to be in place before a sink asks for its settings; from here on the sink
        // gets the fake store and not an installed component.
        ServiceUtils::SetInProcessHost(&HostGetInterface, [](const wchar_t*) {});
        CComObject<CAddDisclaimer>* object = nullptr;
        ASSERT_EQ(S_OK, CComObject<CAddDisclaimer>::CreateInstance(&object));
        // The assignment to the smart pointer takes the first reference on the new sink, which
        // CreateInstance left at zero.
        sink = object;
    }
    void TearDown() override {
        // The sink goes first, while the host and the store it may still refer to exist;
        // CoUninitialize comes last, after the COM objects of the fixture are released.
        sink.Release();
        ServiceUtils::SetInProcessHost(nullptr, nullptr);
        g_store->Release();
        g_store = nullptr;
        CoUninitialize();
    }
    static void Set(const std::wstring& profile, const wchar_t* name, const CComVariant& value) {
        // Assigning through the index replaces an earlier value, so Profile can be called again
        // for each case of a table.
        g_store->values[profile + L"|" + name] = value;
    }
    static void Profile(const std::wstring& profile, LONG enabled, const wchar_t* text, const wchar_t* html) {
        Set(profile, SettingNames::DisclaimerEnabled, CComVariant(enabled));
        Set(profile, SettingNames::DisclaimerText, CComVariant(text));
        Set(profile, SettingNames::DisclaimerHTML, CComVariant(html));
    }
    static CComPtr<IMailMsgProperties> Message(const std::string& content) {
        platform::smtp::MailEnvelope envelope;
        envelope.sender = "ann@example.test";
        envelope.recipients = {"bob@example.test"};
        CComPtr<IMailMsgProperties> message;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one.
        EXPECT_EQ(S_OK, platform::smtp::CreateMailMsg(envelope, content, &message.p));
        return message;
    }
    static platform::smtp::MailMsgAccess* Access(IMailMsgProperties* m) {
        return platform::smtp::MailMsgOf(m);
    }
    static bool Marked(IMailMsgProperties* m) {
        DWORD value = 0;
        // Both the presence and the value are checked, which is stricter than the sink, for which
        // presence is enough.
        return SUCCEEDED(m->GetDWORD(47047, &value)) && value == 47047;
    }
    static DWORD Status(IMailMsgProperties* m) {
        DWORD value = 0;
        // A message without a status and one with status 0 both read as 0, which the tests take as
        // "no retry asked for".
        return SUCCEEDED(m->GetDWORD(IMMPID_MP_MESSAGE_STATUS, &value)) ? value : 0;
    }
    std::string LogText() const {
        std::string all;
        std::error_code ec;
        // The error code overload makes a missing folder read as an empty log instead of throwing.
        // Offsets taken from an earlier call fit as long as the files come in the same order and
        // do nothing but grow.
        for (const auto& e : fs::directory_iterator(s_logs, ec)) {
            std::ifstream in(e.path(), std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Dropping the null bytes lets ASCII text written as wide characters be found with a plain
        // narrow search.
        all.erase(std::remove(all.begin(), all.end(), '\0'), all.end());
        return all;
    }
    // The log once it holds the line (the logger writes from its own thread), bounded.
    std::string LogWith(const std::string& line, size_t from = 0) const {
        std::string log = LogText();
        // At most 200 waits of 50 ms, about 10 seconds plus reading time. The text is returned
        // even if the line did not appear, so callers have to check for it themselves. The search
        // starts at from, which keeps an equal line of an earlier test from ending the wait.
        for (int i = 0; i < 200 && log.find(line, from) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log = LogText();
        }
        return log;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search moves on by one character, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    static std::string s_logs;
    CComPtr<IAddDisclaimer> sink;
};
std::string FooterSink::s_logs;

TEST_F(FooterSink, AppendsTheProfilesDisclaimersToBothBodiesAndMarksTheMessage) {
    struct Case {
        const char* name;
        std::string message;
        const wchar_t* text;
        const wchar_t* html;
        std::string textAfter, htmlAfter; // read back by GMime
    } cases[] = {
        {"TextDisclaimerOnPlainText", kPlain, L"Bye", L"", "Hello\nBye\n", "<none>"},
        {"HtmlDisclaimerOnPlainText", kPlain, L"", L"<b>Bye</b>", "Hello", "\n<b>Bye</b>\n"},
        {"BothOnAlternativeWithAttachment", kMixed, L"Bye", L"<i>Bye</i>", "Hello\nBye\n",
         "<p>Hello</p>\n<i>Bye</i>\n"},
        {"Utf8DisclaimerInTheMessagesOwnCharset", kLatin1, L"Sch\u00f6ne Gr\u00fc\u00dfe", L"",
         "Gr\u00fc\u00dfe\n\nSch\u00f6ne Gr\u00fc\u00dfe\n", "<none>"},
        {"DisclaimerTheCharsetCannotHold", kLatin1, L"Vertraulich \u2013 \u20ac", L"",
         "Gr\u00fc\u00dfe\n\nVertraulich \u2013 \u20ac\n", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is shared by the cases, so both texts are written again for each one, with
        // empty strings replacing those of the case before.
        Profile(kDefault, 1, c.text, c.html);
        CComPtr<IMailMsgProperties> message = Message(c.message);
        ASSERT_EQ(S_OK, sink->SignMailMessage(message));
        // The committed content is read, not the working copy, so an append that was not saved
        // would fail here.
        std::string after = Access(message)->CommittedContent();
        Reading read(after), before(c.message);
        EXPECT_EQ(platform::ToUtf8(platform::FromUtf8(c.textAfter)), read.text) << after;
        EXPECT_EQ(c.htmlAfter, read.html) << after;
        EXPECT_EQ(before.attachments, read.attachments);
        // Position 0 means the original header lines still open the message unchanged; MIME
        // headers added after them are allowed.
        EXPECT_EQ(0u, after.find(Crlf(kHead))) << after;
        EXPECT_TRUE(Marked(message));
        EXPECT_EQ(0u, Status(message));
    }
}

// Empty texts and a disabled profile both leave the content alone, but by different roads: the
// first goes through Save and Mark, giving one commit and the marker, the second returns before
// either, giving none.
TEST_F(FooterSink, TheProfileSwitchAndEmptyTextsDecideWhetherTheMessageIsSavedAndMarked) {
    struct Case {
        const char* name;
        LONG enabled;
        bool marked;
        unsigned commits;
    } cases[] = {
        {"EnabledWithBothTextsEmptyIsSavedUnchangedAndMarked", 1, true, 1},
        {"DisabledIsNeitherSavedNorMarked", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile(kDefault, c.enabled, L"", L"");
        CComPtr<IMailMsgProperties> message = Message(kMixed);
        ASSERT_EQ(S_OK, sink->SignMailMessage(message));
        EXPECT_EQ(kMixed, Access(message)->CurrentContent());
        EXPECT_EQ(c.commits, Access(message)->CommitCount());
        EXPECT_EQ(c.marked, Marked(message));
    }
}

// The first pass enters through the inbound event, the next two through the outbound event and the
// direct call, so the marker is shown to hold across the three entry points.
TEST_F(FooterSink, EverySecondPassLeavesTheMessageByteForByte) {
    CComPtr<ISmtpInCommandSink> in;
    CComPtr<ISmtpOutCommandSink> out;
    ASSERT_EQ(S_OK, sink.QueryInterface(&in.p));
    ASSERT_EQ(S_OK, sink.QueryInterface(&out.p));
    Profile(kDefault, 1, L"Bye", L"<i>Bye</i>");
    CComPtr<IMailMsgProperties> message = Message(kMixed);
    ASSERT_EQ(S_OK, in->OnSmtpInCommand(nullptr, nullptr, message, nullptr));
    std::string signedOnce = Access(message)->CommittedContent();
    // Without this check a sink that does nothing would pass the comparison below.
    ASSERT_NE(kMixed, signedOnce);
    ASSERT_EQ(S_OK, out->OnSmtpOutCommand(nullptr, nullptr, message, nullptr));
    ASSERT_EQ(S_OK, sink->SignMailMessage(message));
    EXPECT_EQ(signedOnce, Access(message)->CurrentContent());
    EXPECT_EQ(1u, Access(message)->CommitCount());
    // The count is taken on the text body alone, since the HTML disclaimer contains "Bye" as well.
    EXPECT_EQ(1u, Count(Reading(signedOnce).text, "Bye"));
}

TEST_F(FooterSink, AMarkedMessageWhateverItsMarkerValueAndANullMessageArePassedUntouched) {
    // 0 and 1 are values the sink does not write itself; they show that finding the property is
    // enough to skip the message.
    for (DWORD value : {DWORD(0), DWORD(1), DWORD(47047)}) {
        SCOPED_TRACE(value);
        CComPtr<IMailMsgProperties> message = Message(kPlain);
        ASSERT_EQ(S_OK, message->PutDWORD(47047, value));
        ASSERT_EQ(S_OK, sink->SignMailMessage(message));
        EXPECT_EQ(kPlain, Access(message)->CurrentContent());
        EXPECT_EQ(0u, Access(message)->CommitCount());
    }
    // The lookup count is taken just before the null call and compared after it, so an unchanged
    // count shows that the call returned before it looked for a profile.
    size_t resolved = g_store->resolved.size();
    EXPECT_EQ(S_OK, sink->SignMailMessage(nullptr));
    EXPECT_EQ(resolved, g_store->resolved.size());
}

TEST_F(FooterSink, TheSendersProfileComesFromTheFromHeader) {
    // The default profile is switched off and Sales is on, so whether the message is signed tells
    // which profile was chosen. Bob is not in the table, falls back to the default and stays
    // unsigned.
    Profile(kDefault, 0, L"", L"");
    Profile(kSales, 1, L"Sales says bye", L"");
    g_store->profiles[L"ann@example.test"] = L"Sales";
    struct Case {
        const char* from;
        bool signedBySales;
    } cases[] = {
        {"Ann Sender <ann@example.test>", true},
        {" ann @example.test", true}, // no brackets: every blank removed
        {"Bob <bob@example.test>", false},
        {"Ann <ann@example.test", false}, // a "<" without ">" gives no address
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        std::string content = Crlf(std::string("From: ") + c.from + "\nSubject: x\n\n") + "Hello";
        CComPtr<IMailMsgProperties> message = Message(content);
        ASSERT_EQ(S_OK, sink->SignMailMessage(message));
        EXPECT_EQ(c.signedBySales,
                  Reading(Access(message)->CurrentContent()).text == "Hello\nSales says bye\n");
        EXPECT_EQ(c.signedBySales, Marked(message));
    }
}

TEST_F(FooterSink, AMissingSettingIsTriedOnceMoreThenTheMessageIsSetToRetryUnchanged) {
    // DisclaimerEnabled remains in the store, so the work gets past the switch and fails at the
    // text, before a body is written.
    g_store->values.erase(kDefault + L"|" + SettingNames::DisclaimerText);
    CComPtr<ISmtpInCommandSink> in;
    CComPtr<ISmtpOutCommandSink> out;
    ASSERT_EQ(S_OK, sink.QueryInterface(&in.p));
    ASSERT_EQ(S_OK, sink.QueryInterface(&out.p));
    struct Case {
        const char* entry;
        std::function<HRESULT(IMailMsgProperties*)> call;
        const char* fatal;
    } cases[] = {
        {"SignMailMessage", [&](IMailMsgProperties* m) { return sink->SignMailMessage(m); },
         "Fatal error in SignMailMessage!"},
        {"OnSmtpInCommand",
         [&](IMailMsgProperties* m) { return in->OnSmtpInCommand(nullptr, nullptr, m, nullptr); },
         "Fatal error in OnSmtpInCommand!"},
        {"OnSmtpOutCommand",
         [&](IMailMsgProperties* m) { return out->OnSmtpOutCommand(nullptr, nullptr, m, nullptr); },
         "Fatal error in OnSmtpOutCommand!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // The log is shared by the whole suite. Remembering its length keeps the counts below to
        // the lines of this call, as the three cases produce the same error lines.
        size_t from = LogText().size();
        CComPtr<IMailMsgProperties> message = Message(kPlain);
        ASSERT_EQ(S_OK, c.call(message));
        EXPECT_EQ(kPlain, Access(message)->CurrentContent());
        EXPECT_FALSE(Marked(message));
        EXPECT_EQ(DWORD(MP_STATUS_RETRY), Status(message));
        // The fatal line is the last of the expected ones that the call writes, so waiting for it
        // also waits for the attempts before it.
        std::string log = LogWith(c.fatal, from).substr(from);
        // E_INVALIDARG is 0x80070057, which is -2147024809 as a signed 32-bit number. Two attempts
        // give two worker errors, with one retry notice between them and one fatal line at the
        // end.
        EXPECT_EQ(1u, Count(log, "Error: -2147024809 Trying one more time")) << log;
        EXPECT_EQ(2u,
                  Count(log, "Error in CFooterSinkImpl::SignMailMessage: Runtime error! hrx = -2147024809"));
        EXPECT_EQ(1u, Count(log, c.fatal));
    }
}

// One failure gives two marker writes and a marked message; 99 failures use up the three attempts
// and leave it unmarked. In both cases there is one commit and one "Bye", which shows that the
// append was not run again.
TEST_F(FooterSink, AFailedMarkerWriteAfterSaveIsRetriedAloneAndNeverAppendsTwice) {
    Profile(kDefault, 1, L"Bye", L"");
    struct Case {
        const char* name;
        int failures;
        bool marked;
        int writes;
    } cases[] = {
        {"SecondAttemptSucceeds", 1, true, 2},
        {"EveryAttemptFails", 99, false, CFooterSinkImpl::kMarkerAttempts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<IMailMsgProperties> inner = Message(kPlain);
        MarkerFailing message(inner, c.failures);
        ASSERT_EQ(S_OK, sink->SignMailMessage(&message));
        // Content, commits and properties are read from the inner message, because the wrapper is
        // not the transport's own message object.
        EXPECT_EQ("Hello\nBye\n", Reading(Access(inner)->CommittedContent()).text);
        EXPECT_EQ(1u, Access(inner)->CommitCount());
        EXPECT_EQ(c.marked, Marked(inner));
        EXPECT_EQ(c.writes, message.markerWrites);
        EXPECT_EQ(0u, Status(inner)); // no retry of the whole message either
    }
    EXPECT_NE(std::string::npos,
              LogWith("Disclaimer_ID could not be set").find("Disclaimer_ID could not be set"));
}

TEST_F(FooterSink, BodiesInASignedPartAreLeftUntouchedAndLogged) {
    Profile(kDefault, 1, L"Bye", L"<i>Bye</i>");
    size_t from = LogText().size();
    CComPtr<IMailMsgProperties> message = Message(kSigned);
    ASSERT_EQ(S_OK, sink->SignMailMessage(message));
    // The save still takes place, but it has to give back the same bytes, since a signature does
    // not survive a change to the part it covers.
    EXPECT_EQ(kSigned, Access(message)->CommittedContent());
    // The marker is set although nothing was appended, so later passes skip this message at once.
    EXPECT_TRUE(Marked(message));
    // The worker handles the HTML body first, so once the line for the text body is in the log,
    // the one for the HTML body is there as well.
    std::string log = LogWith("TextBody is in a signed or encrypted part", from).substr(from);
    EXPECT_NE(std::string::npos, log.find("HTMLBody is in a signed or encrypted part: left untouched"));
    EXPECT_NE(std::string::npos, log.find("TextBody is in a signed or encrypted part: left untouched"));
}

TEST_F(FooterSink, TheCallWaitsAtTheRestartGateUntilTheWatchdogOpensIt) {
    // The event is manual-reset and starts closed, and it must exist before the call begins. Being
    // manual-reset, it stays open after SetEvent however many waits pass through it.
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, L"KRXWatchDogRestartEvent");
    ASSERT_NE(nullptr, gate);
    CComPtr<IMailMsgProperties> message = Message(kPlain);
    CComPtr<IAddDisclaimer> object = sink;
    // The call runs on a thread of its own because it blocks at the gate, and that thread has to
    // initialize COM for itself. launch::async forces a real thread; a deferred call would not
    // start until its result was asked for.
    auto call = std::async(std::launch::async, [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = object->SignMailMessage(message);
        CoUninitialize();
        return hr;
    });
    // A timeout is the expected result: after 300 ms the call must still be waiting, with nothing
    // committed.
    EXPECT_EQ(std::future_status::timeout, call.wait_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(0u, Access(message)->CommitCount());
    SetEvent(gate);
    // The limit of 20 seconds turns a call that stays stuck into a failed assertion; a normal run
    // ends much sooner.
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(S_OK, call.get());
    EXPECT_TRUE(Marked(message));
    CloseHandle(gate);
    // The busy marker lives only while a call works.
    HANDLE busy = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, L"KRXOnSmtpOutCommand");
    // A named semaphore disappears with its last handle, so a failed open shows that the finished
    // call has closed its own.
    EXPECT_EQ(nullptr, busy);
    if (busy)
        CloseHandle(busy);
}

TEST_F(FooterSink, TheObjectAnswersItsInterfacesAndSignsThroughItsDispatchInterface) {
    // The last two entries are interfaces that the COM map does not list; they guard against a
    // QueryInterface that answers everything.
    struct {
        const IID* iid;
        bool answered;
    } cases[] = {
        {&IID_IUnknown, true},
        {&IID_IDispatch, true},
        {&IID_IAddDisclaimer, true},
        {&IID_ISmtpOutCommandSink, true},
        {&IID_ISmtpInCommandSink, true},
        {&IID_IEventIsCacheable, true},
        {&IID_IMailTransportSubmission, false},
        {&IID_IStream, false},
    };
    for (const auto& c : cases) {
        CComPtr<IUnknown> p;
        // The result is stored as IUnknown, which fits because COM interfaces derive from it; the
        // smart pointer releases the reference of each successful query.
        EXPECT_EQ(c.answered, SUCCEEDED(sink->QueryInterface(*c.iid, reinterpret_cast<void**>(&p.p))));
    }
    CComPtr<IEventIsCacheable> cacheable;
    ASSERT_EQ(S_OK, sink.QueryInterface(&cacheable.p));
    EXPECT_EQ(S_OK, cacheable->IsCacheable());

    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, sink.QueryInterface(&dispatch.p));
    LPOLESTR name = const_cast<LPOLESTR>(L"SignMailMessage");
    DISPID id = 0;
    ASSERT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    // Clients that store the dispatch id instead of looking it up depend on this number, so adding
    // or reordering methods of IAddDisclaimer must not change it.
    EXPECT_EQ(DISPID(0x60020000), id);
    CComPtr<IMailMsgProperties> message = Message(kPlain);
    // The message travels as a plain IUnknown, so the dispatch call has to query it for
    // IMailMsgProperties before it reaches the typed method.
    CComVariant arg(static_cast<IUnknown*>(message.p));
    // The fields are the arguments, the named argument ids, the argument count and the named
    // count: one positional argument and no named one.
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    CComVariant result;
    ASSERT_EQ(S_OK, dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_TRUE(Marked(message));
    EXPECT_EQ("Hello\nBye\n", Reading(Access(message)->CommittedContent()).text);
}

// The expected texts are searched for in the output of the reg tool, so the test covers what the
// installation wrote and not what the macros in the class declare. The class, program and type
// library ids have to agree with the ones declared for the component.
TEST_F(FooterSink, TheInstallationRegistersTheClassAsAFreeThreadedInProcessServer) {
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{B26E4C1C-6285-423E-B8AA-5C875603807F}", "AddDisclaimer Class"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{B26E4C1C-6285-423E-B8AA-5C875603807F}\\InprocServer32", "Free"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{B26E4C1C-6285-423E-B8AA-5C875603807F}\\InprocServer32",
         "FooterSink"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{B26E4C1C-6285-423E-B8AA-5C875603807F}\\ProgID",
         "FooterSink.AddDisclaimer.1"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{B26E4C1C-6285-423E-B8AA-5C875603807F}\\TypeLib",
         "{25724629-E744-4773-B450-0913A7D63F7B}"},
        {"HKLM\\SOFTWARE\\Classes\\FooterSink.AddDisclaimer\\CurVer", "FooterSink.AddDisclaimer.1"},
    };
    for (const Case& c : cases) {
        std::string out;
        // The single quotes keep the backslashes and braces of the key from being interpreted by
        // the shell.
        EXPECT_EQ(
            0, testsupport::RunCommand("'" + testsupport::BinPath("reg") + "' query '" + c.key + "'", &out))
            << c.key;
        EXPECT_NE(std::string::npos, out.find(c.text)) << c.key << "\n" << out;
    }
    std::string out;
    // No text is looked for under this key; the exit code 0 of the query shows that it exists.
    EXPECT_EQ(0, testsupport::RunCommand(
                     "'" + testsupport::BinPath("reg") +
                         "' query "
                         "'HKLM\\SOFTWARE\\Classes\\CLSID\\{B26E4C1C-6285-423E-B8AA-5C875603807F}"
                         "\\Programmable'",
                     &out))
        << out;
    // Created through the registration, the class is the module's; it can also be
    // made as the inner object of an aggregate.
    CComPtr<IAddDisclaimer> created;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_AddDisclaimer, nullptr, CLSCTX_INPROC_SERVER, IID_IAddDisclaimer,
                                     reinterpret_cast<void**>(&created.p)));
    EXPECT_EQ(S_OK, created->SignMailMessage(nullptr));
    // A minimal outer object for aggregation. Its counts are constants because it lives on the
    // stack, and it offers no interfaces, so an answer to the query below must come from the inner
    // object.
    struct Outer : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } outer;
    CComPtr<IUnknown> inner;
    // COM requires an aggregated object to be asked for IID_IUnknown at creation. What comes back
    // is the inner object's own IUnknown, through which the outer object controls its lifetime.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_AddDisclaimer, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&inner.p)));
    CComPtr<IEventIsCacheable> cacheable;
    // The pointer obtained here sends its reference calls to the outer object. It is declared last
    // and therefore released first, while the inner and outer objects still exist.
    EXPECT_EQ(S_OK, inner->QueryInterface(IID_IEventIsCacheable, reinterpret_cast<void**>(&cacheable.p)));
}

} // namespace
