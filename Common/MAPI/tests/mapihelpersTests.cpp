// The message-store routines against the platform's store: the temporary profile of a
// session, the recipients and attachments they write, and the attachment files they
// load or leave out.
#include "Common/HRX.h"
#include "Common/MAPI/mapihelpers.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/mapi/MessageStore.h"
#include "platform/registry/Registry.h"
#include "platform/security/ThreadAccount.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::FromUtf8;
using platform::ToUtf8;

// Name of the account the tests run under, or its numeric ID when there is no password entry.
// SetUp passes it to AddMailbox.
std::string Me() {
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

// Counts the store's log lines that begin with start; rfind from position 0 can match only at the
// front of a line. Totals cover the whole log, so tests compare them after all their calls.
size_t Count(const std::string& start) {
    std::vector<std::string> log = platform::mapi::StoreLog();
    return size_t(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

// Turns a thrown HRXEx into its code and a normal return into S_OK, so that outcomes can be
// compared as values. Other exceptions pass through.
HRESULT Failure(const std::function<void()>& work) {
    try {
        work();
        return S_OK;
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
}

// The rows of a table for the columns.
std::vector<std::vector<SPropValue>> Rows(IMAPITable* table, std::vector<ULONG> tags, LPSRowSet* keep) {
    // Lays the tags out as an SPropTagArray, the count first and the tags after it: four tags make
    // a block of five ULONGs with 4 in front.
    std::vector<ULONG> block(tags.size() + 1);
    block[0] = ULONG(tags.size());
    std::copy(tags.begin(), tags.end(), block.begin() + 1);
    EXPECT_EQ(S_OK, HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(block.data()), nullptr, nullptr,
                                   0, keep));
    // The copies are shallow: their strings still lie in *keep, so the caller may call FreeProws
    // only when it has finished with the returned rows.
    std::vector<std::vector<SPropValue>> rows;
    for (ULONG i = 0; *keep && i < (*keep)->cRows; ++i)
        rows.emplace_back((*keep)->aRow[i].lpProps, (*keep)->aRow[i].lpProps + (*keep)->aRow[i].cValues);
    return rows;
}

// Members are built in order and destroyed in reverse, so MAPI is initialised after the test
// machine exists and uninitialised before it goes. SetUp then registers the server by address,
// which localhost also reaches because OpenSession resolves names first.
class MapiHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::mapi::AddServer("127.0.0.1", ""));
        ASSERT_TRUE(platform::mapi::AddMailbox("127.0.0.1", "notifier", Me(), "notifier@example.test"));
    }
    // The temporary stream closes at the end of its statement, so the content is in the file
    // before the path is returned. The folder in name has to exist already.
    std::string File(const std::string& name, const std::string& content) {
        std::string path = platform::MachinePath(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    testsupport::TestMachine machine;
    MAPI::mapi_thread_init_holder init;
};

TEST_F(MapiHelpers, ASessionComesThroughATemporaryProfileThatIsDeletedOnEveryWayOut) {
    struct Case {
        const wchar_t* server;
        const wchar_t* mailbox;
        HRESULT expected;
    } cases[] = {
        {L"localhost", L"notifier", S_OK},
        {L"127.0.0.1", L"notifier", S_OK},
        {L"no-such-host.invalid", L"notifier", MAPI_E_NETWORK_ERROR}, // an empty server address
        {L"localhost", L"unknown", MAPI_E_LOGON_FAILED},
    };
    for (const Case& c : cases) {
        IMAPISession* session = nullptr;
        EXPECT_EQ(c.expected, Failure([&] { session = MAPI::OpenSession(c.server, c.mailbox); }))
            << ToUtf8(c.server);
        // When OpenSession throws, the assignment in the lambda is not reached and session stays
        // null.
        EXPECT_EQ(c.expected == S_OK, session != nullptr);
        if (session)
            session->Release();
    }
    // Four cases give four creations and four deletions: the two that log on delete the profile
    // after the logon, the two that fail delete it in the catch block.
    EXPECT_EQ(std::size(cases), Count("CreateProfile {"));
    EXPECT_EQ(std::size(cases), Count("DeleteProfile {"));
    EXPECT_EQ(1u, Count("Logon - notifier")); // the unresolved server reached the logon as empty text
    std::error_code error;
    // With an error code argument is_empty returns false for a missing folder, so this also
    // requires that the profiles folder exists.
    EXPECT_TRUE(std::filesystem::is_empty(platform::MachinePath("mapi/profiles"), error));
}

TEST_F(MapiHelpers, ServerAddressesAreTheFirstIPv4AddressOrEmpty) {
    EXPECT_EQ(L"127.0.0.1", MAPI::ResolveServerAddress(L"localhost"));
    EXPECT_EQ(L"10.1.2.3", MAPI::ResolveServerAddress(L"10.1.2.3"));
    // The .invalid top-level domain is reserved and does not resolve, so the result does not
    // depend on the network.
    EXPECT_EQ(L"", MAPI::ResolveServerAddress(L"no-such-host.invalid"));
    EXPECT_EQ(L"", MAPI::ResolveServerAddress(L""));
}

TEST_F(MapiHelpers, ThePublicFolderFlagFollowsTheMailServersKey) {
    EXPECT_FALSE(MAPI::IsExchange2007Installed());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Exchange\\v8.0", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegCloseKey(key);
    EXPECT_TRUE(MAPI::IsExchange2007Installed());
    // The flag lands in the profile's global section.
    IProfAdmin* profiles = nullptr;
    // The profile steps are repeated here by hand because OpenSession deletes its own profile
    // before it returns, which would leave no section to inspect.
    ASSERT_EQ(S_OK, MAPIAdminProfiles(0, &profiles));
    // A writable array, since LPTSTR is not const; with flags of 0 the profile calls read it as
    // 8-bit text.
    char name[] = "flags";
    ASSERT_EQ(S_OK, profiles->CreateProfile(reinterpret_cast<LPTSTR>(name), nullptr, 0, 0));
    IMsgServiceAdmin* services = nullptr;
    ASSERT_EQ(S_OK, profiles->AdminServices(reinterpret_cast<LPTSTR>(name), nullptr, 0, 0, &services));
    char service[] = "MSEMS";
    ASSERT_EQ(S_OK, services->CreateMsgService(reinterpret_cast<LPTSTR>(service), nullptr, 0, 0));
    MAPI::SetIgnoreNoPublicFolder(services);
    IProfSect* section = nullptr;
    ASSERT_EQ(S_OK, services->OpenProfileSection(
                        reinterpret_cast<LPMAPIUID>(const_cast<char*>(pbGlobalProfileSectionGuid)), nullptr,
                        0, &section));
    LPSPropValue flags = nullptr;
    ASSERT_EQ(S_OK, HrGetOneProp(section, PR_PROFILE_CONNECT_FLAGS, &flags));
    // Only the one bit is compared, because the routine keeps whatever other flags the profile
    // already had.
    EXPECT_EQ(LONG(CONNECT_IGNORE_NO_PF), flags->Value.l & LONG(CONNECT_IGNORE_NO_PF));
    MAPIFreeBuffer(flags);
    section->Release();
    services->Release();
    EXPECT_EQ(S_OK, profiles->DeleteProfile(reinterpret_cast<LPTSTR>(name), 0));
    profiles->Release();
}

// Empty pieces between separators are dropped and spaces are kept, so the second case expects an
// address that begins with a space. An empty To gives no recipients and no error.
TEST_F(MapiHelpers, RecipientsAreTheNonEmptyPiecesOfToAsOneOffSmtpEntries) {
    IMAPISession* session = MAPI::OpenSession(L"localhost", L"notifier");
    IMsgStore* store = MAPI::GetDefaultStore(session);
    IMAPIFolder* outbox = MAPI::OpenOutBox(session, store);
    struct Case {
        const wchar_t* to;
        std::vector<std::wstring> addresses;
    } cases[] = {
        {L";;a@example.test;", {L"a@example.test"}},
        {L"a@example.test; b@example.test", {L"a@example.test", L" b@example.test"}},
        {L"", {}},
    };
    for (const Case& c : cases) {
        IMessage* message = nullptr;
        ASSERT_EQ(S_OK, outbox->CreateMessage(&IID_IMessage, 0, &message));
        MAPI::FillSimpleMessage(session, message, c.to, L"Subject", L"Body", L"SMTP");
        IMAPITable* table = nullptr;
        ASSERT_EQ(S_OK, message->GetRecipientTable(0, &table));
        LPSRowSet keep = nullptr;
        auto rows =
            Rows(table, {PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W}, &keep);
        // Stops the test on a wrong count, since the loop below indexes the expected addresses by
        // row.
        ASSERT_EQ(c.addresses.size(), rows.size()) << ToUtf8(c.to);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(L"[SMTP:" + c.addresses[i] + L"]", std::wstring(rows[i][0].Value.lpszW));
            EXPECT_EQ(MAPI_TO, rows[i][1].Value.l);
            EXPECT_EQ(L"SMTP", std::wstring(rows[i][2].Value.lpszW));
            EXPECT_EQ(c.addresses[i], std::wstring(rows[i][3].Value.lpszW));
        }
        // The strings compared above belong to these rows, so they are freed only now.
        FreeProws(keep);
        table->Release();
        LPSPropValue cpid = nullptr;
        ASSERT_EQ(S_OK, HrGetOneProp(message, PR_INTERNET_CPID, &cpid));
        EXPECT_EQ(65001, cpid->Value.l);
        MAPIFreeBuffer(cpid);
        message->Release();
    }
    outbox->Release();
    store->Release();
    session->Release();
}

// Of the eight paths given, three are loaded. The missing file, the folder with and without a
// trailing separator, the FIFO and the device are left out without an error.
TEST_F(MapiHelpers, AttachmentFilesThatCannotBeReadAreLeftOut) {
    // The explicit length is needed because the text starts with a NUL. The z ends the hex escape,
    // so the four bytes are 00, 01, FF and 7A.
    std::string binary("\0\x01\xFFz", 4);
    std::string folder = platform::EnsureMachineFolder("files");
    // No writer opens this FIFO, so a blocking open in AddAttachment would hang the test here.
    ASSERT_EQ(0, ::mkfifo((folder + "/fifo").c_str(), 0600));
    MAPI::SimpleMessage record;
    record.AddAttachments({FromUtf8(File("files/a.bin", binary)), FromUtf8(folder + "/missing.txt"),
                           FromUtf8(folder), FromUtf8(folder + "/"), FromUtf8(folder + "/fifo"),
                           FromUtf8("/dev/zero"), FromUtf8(File("files/empty.txt", "")),
                           FromUtf8(File("files/back\\slash.txt", "b"))});
    ASSERT_EQ(3u, record.Attachments.size());
    EXPECT_EQ(L"a.bin", record.Attachments[0].first);
    EXPECT_EQ(binary, std::string(record.Attachments[0].second.begin(), record.Attachments[0].second.end()));
    EXPECT_EQ(L"empty.txt", record.Attachments[1].first);
    EXPECT_TRUE(record.Attachments[1].second.empty());
    EXPECT_EQ(L"slash.txt", record.Attachments[2].first); // cut at the last "\" as well

    // The message gets them in record order; an empty name adds nothing.
    record.Attachments.emplace_back(L"", std::vector<BYTE>{'x'});
    record.To = L"admin@example.test";
    IMAPISession* session = MAPI::OpenSession(L"localhost", L"notifier");
    IMsgStore* store = MAPI::GetDefaultStore(session);
    IMAPIFolder* outbox = MAPI::OpenOutBox(session, store);
    MAPI::CreateAndSubmitMAPIMessage(session, outbox, record);
    // A submitted message is looked for in the Submitted folder; the check further down shows that
    // none stays in the Outbox.
    std::vector<std::string> spool = platform::mapi::FolderFiles("127.0.0.1", "notifier", "Submitted");
    ASSERT_EQ(1u, spool.size());
    std::ifstream in(spool[0], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A name that is not found gives npos, the largest size_t, so the ascending order together
    // with the test of the last position proves that all three names are present.
    size_t a = text.find("a.bin"), e = text.find("empty.txt"), s = text.find("slash.txt");
    EXPECT_TRUE(a != std::string::npos && a < e && e < s && s != std::string::npos) << text;
    EXPECT_TRUE(platform::mapi::FolderFiles("127.0.0.1", "notifier", "Outbox").empty());
    outbox->Release();
    store->Release();
    session->Release();
}

} // namespace
