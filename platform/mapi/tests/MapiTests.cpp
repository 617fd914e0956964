// The MAPI subset over the machine's message store: buffers, profiles, the checks of
// a logon, the life of a session, and what submitting a message leaves in the store
// and delivers to an SMTP server (smtpsink).
#include "platform/mapi/MAPIX.h"
#include "platform/mapi/MessageStore.h"

#include "platform/base/Guid.h"
#include "platform/base/Text.h"
#include "platform/security/ThreadAccount.h"
#include "testsupport/ParsedMail.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

namespace {

using platform::FromUtf8;
using platform::ToUtf8;

const char kServer[] = "127.0.0.1";

// Gives the local user name that SetUp stores as the owner of the "service" mailbox. Without a
// password entry the numeric id stands in for it.
std::string Me() {
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as empty text.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// rfind with position 0 looks at the start of the line alone, so this counts prefixes. The callers
// end the prefix with a blank, which makes it match the whole first word.
size_t Count(const std::vector<std::string>& lines, const std::string& start) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

// Releases an interface at the end of a scope.
template <class T> struct Ref {
    // Owns one reference. The & operator exposes the pointer as an out parameter without releasing
    // what it holds, so pass it while it is still null.
    T* p = nullptr;
    ~Ref() {
        if (p)
            p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

// A machine with a server and mailboxes, and MAPI initialised on the test's thread.
class Mapi : public ::testing::Test {
protected:
    void SetUp() override {
        // MAPI is initialised before anything else because the tests' profile and logon calls need
        // it. An ASSERT that fails here stops the set-up, and the test body does not run.
        ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
        // The server comes first, since AddMailbox fails until server.conf exists.
        ASSERT_TRUE(platform::mapi::AddServer(kServer, ""));
        ASSERT_TRUE(platform::mapi::AddMailbox(kServer, "alerts@example.test", "alerts@example.test"));
        // This mailbox belongs to the process's own user and has an address unlike its name; the
        // one above belongs to a name@domain account.
        ASSERT_TRUE(platform::mapi::AddMailbox(kServer, "service", Me(), "service@example.test"));
    }
    // Resets the account a test may have set on the thread and balances the MAPIInitialize of
    // SetUp, so that the next test on this thread does not inherit either.
    void TearDown() override {
        platform::security::SetThreadAccount(L"");
        MAPIUninitialize();
    }

    // A profile for the mailbox on the server, as the notifier makes one.
    std::string MakeProfile(const std::string& server, const std::string& mailbox) {
        Ref<IProfAdmin> admin;
        EXPECT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
        // A fresh GUID as the name keeps profiles apart, because CreateProfile refuses a name that
        // is already in use.
        GUID guid;
        CoCreateGuid(&guid);
        std::string name = ToUtf8(platform::GuidToString(guid));
        EXPECT_EQ(S_OK, admin->CreateProfile(Narrow(name), Narrow(""), 0, 0));
        Ref<IMsgServiceAdmin> services;
        EXPECT_EQ(S_OK, admin->AdminServices(Narrow(name), Narrow(""), 0, 0, &services));
        EXPECT_EQ(S_OK,
                  services->CreateMsgService(Narrow("MSEMS"), Narrow("Microsoft Exchange Server"), 0, 0));
        Ref<IMAPITable> table;
        EXPECT_EQ(S_OK, services->GetMsgServiceTable(0, &table));
        // The order of the columns fixes the order of the values in the row: the service name is
        // lpProps[0] and its UID lpProps[1].
        SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_NAME_W, PR_SERVICE_UID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(S_OK, HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                                       0, &rows));
        // The profile is new and has had one service added, so exactly one row is expected.
        EXPECT_EQ(1u, rows->cRows);
        // The values point into the caller's strings, which outlive the configure call. They are
        // 8-bit text, hence lpszA.
        SPropValue props[2] = {};
        props[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
        props[0].Value.lpszA = const_cast<char*>(mailbox.c_str());
        props[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
        props[1].Value.lpszA = const_cast<char*>(server.c_str());
        // The UID passed here points into the row set, so the rows are freed after this call and
        // not before.
        EXPECT_EQ(S_OK,
                  services->ConfigureMsgService(
                      reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[1].Value.bin.lpb), 0, 0, 2, props));
        FreeProws(rows);
        return name;
    }
    void DeleteProfile(const std::string& name) {
        Ref<IProfAdmin> admin;
        ASSERT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
        EXPECT_EQ(S_OK, admin->DeleteProfile(Narrow(name), 0));
    }
    // Makes a profile, logs on with it and deletes it whether or not the logon worked. A session
    // returned here therefore already lives without its profile.
    HRESULT Logon(const std::string& server, const std::string& mailbox, IMAPISession** session) {
        std::string profile = MakeProfile(server, mailbox);
        // The profile was created under 8-bit text and is named here in wide text; both forms must
        // lead to the same profile. The string is a local because the call takes a pointer to
        // writable text.
        std::wstring wide = FromUtf8(profile);
        HRESULT hr = MAPILogonEx(0, wide.data(), nullptr, 0x80018022, session);
        DeleteProfile(profile);
        return hr;
    }
    // The session's Outbox through its default store.
    HRESULT OpenOutbox(IMAPISession* session, IMAPIFolder** outbox) {
        // The way to the folder has four steps: the stores table gives the entry id of the default
        // store, the store gives the entry id of its Outbox, and the session opens that. The first
        // failing result is returned, which lets a test see an ended session here.
        Ref<IMAPITable> table;
        HRESULT hr = session->GetMsgStoresTable(0, &table);
        if (FAILED(hr))
            return hr;
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
        SPropValue yes = {};
        yes.ulPropTag = PR_DEFAULT_STORE;
        yes.Value.b = 1;
        // Limits the rows to those whose PR_DEFAULT_STORE equals true, so the one row left is the
        // store to open. The restriction points at the local value above it, which must live until
        // the query returns.
        SRestriction only = {};
        only.rt = RES_PROPERTY;
        only.res.resProperty = {RELOP_EQ, PR_DEFAULT_STORE, &yes};
        LPSRowSet rows = nullptr;
        if (FAILED(hr = HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&columns), &only, nullptr,
                                       0, &rows)))
            return hr;
        EXPECT_EQ(1u, rows->cRows);
        Ref<IMsgStore> store;
        // The entry id is still memory of the row set, so the rows are freed after this call, and
        // before its result is checked, so that a failure frees them too.
        hr = session->OpenMsgStore(0, rows->aRow[0].lpProps[0].Value.bin.cb,
                                   reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                                   &IID_IMsgStore, MDB_WRITE, &store);
        FreeProws(rows);
        if (FAILED(hr))
            return hr;
        LPSPropValue eid = nullptr;
        // The property comes back in a MAPI buffer of its own. OpenEntry reads the id from it, and
        // MAPIFreeBuffer releases it afterwards on success and failure alike.
        if (FAILED(hr = HrGetOneProp(store.p, PR_IPM_OUTBOX_ENTRYID, &eid)))
            return hr;
        ULONG type = 0;
        hr = session->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb),
                                &IID_IMAPIFolder, MAPI_MODIFY | MAPI_DEFERRED_ERRORS, &type,
                                reinterpret_cast<IUnknown**>(outbox));
        MAPIFreeBuffer(eid);
        return hr;
    }

    // The default members make Mail() a complete message with one recipient and no attachment; a
    // test changes just what it is about.
    struct Mail {
        std::wstring subject = L"Alert", body = L"Body";
        std::vector<std::wstring> to = {L"admin@example.test"};
        std::vector<std::pair<std::wstring, std::string>> attachments;
    };
    // Fills and submits a message; returns the first failing result.
    HRESULT Send(IMAPIFolder* outbox, const Mail& mail) {
        Ref<IMessage> message;
        HRESULT hr = outbox->CreateMessage(&IID_IMessage, MAPI_DEFERRED_ERRORS, &message);
        if (FAILED(hr))
            return hr;
        // The text values are pointers into the caller's Mail, which stays alive for the whole
        // call.
        SPropValue props[4] = {};
        props[0].ulPropTag = PR_SUBJECT_W;
        props[0].Value.lpszW = const_cast<wchar_t*>(mail.subject.c_str());
        props[1].ulPropTag = PR_BODY_W;
        props[1].Value.lpszW = const_cast<wchar_t*>(mail.body.c_str());
        // With this set, a relayed message leaves no copy in the spool. Without a relay the
        // message stays there, which is why some tests count spool files after sending.
        props[2].ulPropTag = PR_DELETE_AFTER_SUBMIT;
        props[2].Value.b = 1;
        props[3].ulPropTag = PR_INTERNET_CPID;
        props[3].Value.l = 65001;
        if (FAILED(hr = message->SetProps(4, props, nullptr)))
            return hr;
        // Three values per recipient in one array: recipient 0 uses values 0 to 2, recipient 1
        // uses 3 to 5. The array gets its full size up front, because growing it would move values
        // the list already points to.
        std::vector<SPropValue> values(mail.to.size() * 3);
        // An ADRLIST has a variable length, so it is laid out in a byte block. With no recipients
        // the block still has room for one entry, while cEntries stays 0.
        std::vector<char> block(CbNewADRLIST(mail.to.size() ? mail.to.size() : 1));
        auto* list = reinterpret_cast<LPADRLIST>(block.data());
        list->cEntries = ULONG(mail.to.size());
        for (size_t i = 0; i < mail.to.size(); ++i) {
            SPropValue* v = &values[i * 3];
            v[0].ulPropTag = PR_RECIPIENT_TYPE;
            v[0].Value.l = MAPI_TO;
            v[1].ulPropTag = PR_ADDRTYPE_W;
            v[1].Value.lpszW = const_cast<wchar_t*>(L"SMTP");
            v[2].ulPropTag = PR_EMAIL_ADDRESS_W;
            v[2].Value.lpszW = const_cast<wchar_t*>(mail.to[i].c_str());
            // The entry holds a reserved zero, the number of values and a pointer to them. The
            // list does not own the values.
            list->aEntries[i] = {0, 3, v};
        }
        if (FAILED(hr = message->ModifyRecipients(0, list)))
            return hr;
        // An attachment is created, described, filled through a stream and then saved, in that
        // order. This comes before the message itself is saved below.
        for (const auto& a : mail.attachments) {
            Ref<IAttach> attach;
            ULONG number = 0;
            if (FAILED(hr = message->CreateAttach(nullptr, MAPI_DEFERRED_ERRORS, &number, &attach)))
                return hr;
            SPropValue ap[3] = {};
            ap[0].ulPropTag = PR_ATTACH_FILENAME_W;
            ap[0].Value.lpszW = const_cast<wchar_t*>(a.first.c_str());
            ap[1].ulPropTag = PR_ATTACH_METHOD;
            ap[1].Value.l = ATTACH_BY_VALUE;
            ap[2].ulPropTag = PR_RENDERING_POSITION;
            ap[2].Value.l = -1;
            if (FAILED(hr = attach->SetProps(3, ap, nullptr)))
                return hr;
            // Declared after the attachment and so released before it, at the end of each pass.
            Ref<IStream> stream;
            if (FAILED(hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0,
                                                 MAPI_CREATE | MAPI_MODIFY,
                                                 reinterpret_cast<IUnknown**>(&stream))))
                return hr;
            ULONG written = 0;
            if (FAILED(hr = stream->Write(a.second.data(), ULONG(a.second.size()), &written)) ||
                FAILED(hr = attach->SaveChanges(FORCE_SAVE)))
                return hr;
        }
        // KEEP_OPEN_READWRITE leaves the message usable after the save, which the submit below
        // needs.
        if (FAILED(hr = message->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE)))
            return hr;
        return message->SubmitMessage(0);
    }
    // Lists the files on disk instead of asking MAPI, so a test sees what the store really holds.
    std::vector<std::string> Outbox(const std::string& mailbox = "alerts@example.test") {
        return platform::mapi::FolderFiles(kServer, mailbox, "Outbox");
    }
    std::vector<std::string> Spool(const std::string& mailbox = "alerts@example.test") {
        return platform::mapi::FolderFiles(kServer, mailbox, "Submitted");
    }

    // Passes 8-bit text where the type says LPTSTR, which is right for calls without MAPI_UNICODE
    // in their flags. The pointer belongs to the string, so a temporary is good just for the call
    // it is written in.
    static LPTSTR Narrow(const std::string& text) {
        return reinterpret_cast<LPTSTR>(const_cast<char*>(text.c_str()));
    }

    // As a member it exists before SetUp runs and goes after TearDown, so the store calls of both
    // happen while the test machine is there.
    testsupport::TestMachine machine;
};

// Runs without the fixture and without MAPIInitialize: the buffer functions are expected to work
// before it.
TEST(MapiBuffers, MoreBlocksAreFreedWithTheirRootAndOnlyRootsAreFreed) {
    void* root = nullptr;
    ASSERT_EQ(S_OK, MAPIAllocateBuffer(64, &root));
    void* more[3] = {};
    for (void*& block : more)
        ASSERT_EQ(S_OK, MAPIAllocateMore(32, root, &block));
    // A chained block is not a root: neither freed on its own nor a root for more.
    EXPECT_EQ(ULONG(MAPI_E_INVALID_PARAMETER), MAPIFreeBuffer(more[1]));
    void* nested = nullptr;
    EXPECT_EQ(MAPI_E_INVALID_PARAMETER, MAPIAllocateMore(8, more[0], &nested));
    // The refused call must leave the out pointer null.
    EXPECT_EQ(nullptr, nested);
    EXPECT_EQ(S_OK, HRESULT(MAPIFreeBuffer(root))); // the leak check sees the chain go
    EXPECT_EQ(S_OK, HRESULT(MAPIFreeBuffer(nullptr)));
}

TEST(MapiBuffers, CallsBeforeInitialisationFail) {
    // Starts from a value that is not null, so the check below proves that a failing call clears
    // the out parameter.
    IProfAdmin* admin = reinterpret_cast<IProfAdmin*>(1);
    EXPECT_EQ(MAPI_E_NOT_INITIALIZED, MAPIAdminProfiles(0, &admin));
    EXPECT_EQ(nullptr, admin);
    // Nested initialisations need as many ends.
    MAPIInitialize(nullptr);
    MAPIInitialize(nullptr);
    // Two starts and one end leave one initialisation in force, so the next call works; the second
    // end below takes the count to zero.
    MAPIUninitialize();
    EXPECT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
    admin->Release();
    MAPIUninitialize();
    EXPECT_EQ(MAPI_E_NOT_INITIALIZED, MAPIAdminProfiles(0, &admin));
}

TEST_F(Mapi, ProfilesAreUniqueByNameAndOfferOnlyTheStoreService) {
    Ref<IProfAdmin> admin;
    ASSERT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
    EXPECT_EQ(S_OK, admin->CreateProfile(Narrow("p1"), Narrow(""), 0, 0));
    EXPECT_EQ(MAPI_E_NO_ACCESS, admin->CreateProfile(Narrow("p1"), Narrow(""), 0, 0));
    // The wide form names the same profile.
    EXPECT_EQ(MAPI_E_NO_ACCESS, admin->CreateProfile(const_cast<wchar_t*>(L"p1"), nullptr, 0, MAPI_UNICODE));
    // Names are file names only through their hex form: a path is just a name.
    EXPECT_EQ(S_OK, admin->CreateProfile(Narrow("../../registry.db"), Narrow(""), 0, 0));
    EXPECT_EQ(S_OK, admin->DeleteProfile(Narrow("../../registry.db"), 0));
    Ref<IMsgServiceAdmin> services;
    ASSERT_EQ(S_OK, admin->AdminServices(Narrow("p1"), Narrow(""), 0, 0, &services));
    // An unknown service is refused, and the profile has no service at this point, so the made-up
    // UID below cannot match one.
    EXPECT_EQ(MAPI_E_NOT_FOUND, services->CreateMsgService(Narrow("MSPST MS"), Narrow("x"), 0, 0));
    MAPIUID stranger = {{1, 2, 3}};
    SPropValue value = {};
    value.ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    value.Value.lpszA = const_cast<char*>("x");
    EXPECT_EQ(MAPI_E_NOT_FOUND, services->ConfigureMsgService(&stranger, 0, 0, 1, &value));
    // The global section keeps the connection flags a caller sets.
    ASSERT_EQ(S_OK, services->CreateMsgService(Narrow("MSEMS"), Narrow("Microsoft Exchange Server"), 0, 0));
    {
        // The inner scope releases the section before it is opened again, so the second look reads
        // what SaveChanges stored and not the state of the same object.
        Ref<IProfSect> global;
        ASSERT_EQ(S_OK, services->OpenProfileSection(
                            reinterpret_cast<LPMAPIUID>(const_cast<char*>(pbGlobalProfileSectionGuid)),
                            nullptr, MAPI_MODIFY, &global));
        LPSPropValue flags = nullptr;
        ASSERT_EQ(S_OK, HrGetOneProp(global.p, PR_PROFILE_CONNECT_FLAGS, &flags));
        // The flag is added to the value read. The later check expects exactly this flag, so the
        // value must start as zero.
        flags->Value.l |= CONNECT_IGNORE_NO_PF;
        EXPECT_EQ(S_OK, HrSetOneProp(global.p, flags));
        MAPIFreeBuffer(flags);
        EXPECT_EQ(S_OK, global->SaveChanges(FORCE_SAVE));
    }
    Ref<IProfSect> again;
    ASSERT_EQ(S_OK, services->OpenProfileSection(
                        reinterpret_cast<LPMAPIUID>(const_cast<char*>(pbGlobalProfileSectionGuid)), nullptr,
                        0, &again));
    LPSPropValue flags = nullptr;
    ASSERT_EQ(S_OK, HrGetOneProp(again.p, PR_PROFILE_CONNECT_FLAGS, &flags));
    EXPECT_EQ(LONG(CONNECT_IGNORE_NO_PF), flags->Value.l);
    MAPIFreeBuffer(flags);
    EXPECT_EQ(MAPI_E_NO_ACCESS, again->SaveChanges(FORCE_SAVE)); // opened without MAPI_MODIFY
    EXPECT_EQ(S_OK, admin->DeleteProfile(Narrow("p1"), 0));
    EXPECT_EQ(MAPI_E_NOT_FOUND, admin->DeleteProfile(Narrow("p1"), 0));
    std::vector<std::string> log = platform::mapi::StoreLog();
    // Two of the four create calls and two of the three delete calls succeed. The counts are 2 and
    // 2, so refused calls write no such line.
    EXPECT_EQ(2u, Count(log, "CreateProfile "));
    EXPECT_EQ(2u, Count(log, "DeleteProfile "));
}

TEST_F(Mapi, LogonChecksServerMailboxAndTheCallersIdentity) {
    struct Case {
        const char* server;
        const char* mailbox;
        const wchar_t* threadAccount; // empty: the process's own user
        HRESULT expected;
    } cases[] = {
        {kServer, "alerts@example.test", L"alerts@example.test", S_OK},
        {kServer, "alerts@example.test", L"alerts@EXAMPLE.Test", S_OK}, // the domain's case does not matter
        {kServer, "alerts@example.test", L"Alerts@example.test", MAPI_E_LOGON_FAILED},
        {kServer, "alerts@example.test", L"", MAPI_E_LOGON_FAILED}, // never as the service itself
        {kServer, "alerts@example.test", L"other@example.test", MAPI_E_LOGON_FAILED},
        {kServer, "service", L"", S_OK},
        {kServer, "service", L"service@example.test", MAPI_E_LOGON_FAILED},
        {kServer, "nobody@example.test", L"nobody@example.test", MAPI_E_LOGON_FAILED},
        {kServer, "..", L"", MAPI_E_LOGON_FAILED},
        {kServer, "../127.0.0.1/service", L"", MAPI_E_LOGON_FAILED},
        {kServer, "", L"", MAPI_E_LOGON_FAILED},
        {"", "service", L"", MAPI_E_NETWORK_ERROR},
        {"10.9.8.7", "service", L"", MAPI_E_NETWORK_ERROR},
        {"..", "127.0.0.1/service", L"", MAPI_E_NETWORK_ERROR},
    };
    for (const Case& c : cases) {
        // Set anew for each case, because the account stays on the thread until it is changed.
        platform::security::SetThreadAccount(c.threadAccount);
        IMAPISession* session = nullptr;
        EXPECT_EQ(c.expected, Logon(c.server, c.mailbox, &session))
            << c.server << " " << c.mailbox << " " << ToUtf8(c.threadAccount);
        // The session pointer is set exactly when the logon succeeds.
        EXPECT_EQ(c.expected == S_OK, session != nullptr);
        if (session)
            session->Release();
    }
    std::vector<std::string> log = platform::mapi::StoreLog();
    // One line per case, so a refused logon is logged as well as a successful one.
    EXPECT_EQ(std::size(cases), Count(log, "Logon "));
    // Every profile made for a logon is gone again.
    EXPECT_EQ(Count(log, "CreateProfile "), Count(log, "DeleteProfile "));
}

TEST_F(Mapi, ASessionOutlivesItsProfileButNotAServerRestart) {
    platform::security::SetThreadAccount(L"alerts@example.test");
    Ref<IMAPISession> session;
    ASSERT_EQ(S_OK, Logon(kServer, "alerts@example.test", &session)); // the profile is deleted already
    Ref<IMAPIFolder> outbox;
    ASSERT_EQ(S_OK, OpenOutbox(session.p, &outbox));
    EXPECT_EQ(S_OK, Send(outbox.p, Mail()));
    // Raises the stored generation from 0 to 1. The session and folder opened before must both
    // fail from here on, though nothing has released them.
    ASSERT_TRUE(platform::mapi::ResetSessions(kServer));
    EXPECT_EQ(MAPI_E_END_OF_SESSION, Send(outbox.p, Mail()));
    Ref<IMAPIFolder> other;
    EXPECT_EQ(MAPI_E_END_OF_SESSION, OpenOutbox(session.p, &other));
    // A new logon works at once.
    Ref<IMAPISession> fresh;
    ASSERT_EQ(S_OK, Logon(kServer, "alerts@example.test", &fresh));
    Ref<IMAPIFolder> outbox2;
    ASSERT_EQ(S_OK, OpenOutbox(fresh.p, &outbox2));
    EXPECT_EQ(S_OK, Send(outbox2.p, Mail()));
    // The first and the last message are there; the one refused after the reset left no file.
    EXPECT_EQ(2u, Spool().size());
}

// The entry ids are built by hand: four zero bytes, a tag that ends in S for a store or O for an
// Outbox, then server and mailbox. The mailbox they name exists, so the refusal comes from the
// session's own limits and not from a missing target.
TEST_F(Mapi, EntryIdsOpenOnlyTheSessionsOwnMailbox) {
    Ref<IMAPISession> session;
    ASSERT_EQ(S_OK, Logon(kServer, "service", &session));
    // The entry id another mailbox's store would have.
    std::string foreign = std::string(4, '\0') + "STRATAS" + kServer + "/alerts@example.test";
    std::string foreignOutbox = std::string(4, '\0') + "STRATAO" + kServer + "/alerts@example.test";
    Ref<IMsgStore> store;
    EXPECT_EQ(MAPI_E_NOT_FOUND,
              session->OpenMsgStore(0, ULONG(foreign.size()), reinterpret_cast<LPENTRYID>(foreign.data()),
                                    &IID_IMsgStore, MDB_WRITE, &store));
    IUnknown* folder = nullptr;
    ULONG type = 0;
    EXPECT_EQ(MAPI_E_NOT_FOUND, session->OpenEntry(ULONG(foreignOutbox.size()),
                                                   reinterpret_cast<LPENTRYID>(foreignOutbox.data()),
                                                   &IID_IMAPIFolder, MAPI_MODIFY, &type, &folder));
    EXPECT_EQ(nullptr, folder);
    // A null entry id of length 0 is refused too and does not fall back to a default object.
    EXPECT_EQ(MAPI_E_NOT_FOUND,
              session->OpenEntry(0, nullptr, &IID_IMAPIFolder, MAPI_MODIFY, &type, &folder));
}

using Parsed = testsupport::ParsedMail;

TEST_F(Mapi, SubmitRelaysTheMessageAndKeepsNoCopyOfIt) {
    testsupport::SmtpSinkFixture sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    // Adding the server again rewrites its server.conf with the relay and leaves its mailboxes in
    // place. The port is known once the sink runs, so this cannot be part of SetUp.
    ASSERT_TRUE(platform::mapi::AddServer(kServer, "127.0.0.1:" + std::to_string(sink.port())));
    platform::security::SetThreadAccount(L"alerts@example.test");
    Ref<IMAPISession> session;
    ASSERT_EQ(S_OK, Logon(kServer, "alerts@example.test", &session));
    Ref<IMAPIFolder> outbox;
    ASSERT_EQ(S_OK, OpenOutbox(session.p, &outbox));
    Mail mail;
    mail.subject = L"Virus gefunden – ✓ Größe";
    mail.body = L"Zeile 1\r\nÄrger mit €\r\n";
    // The blank before the second address is deliberate; the check of the envelope below expects
    // it to be gone.
    mail.to = {L"admin@example.test", L" second@example.test"};
    // The length is given because the data starts with a NUL, which would end a plain literal at
    // once. The ten bytes include a line break and bytes above 0x7F, which a text conversion on
    // the way would change.
    std::string binary("\0\x01\xFF\r\n\x80 end", 10);
    mail.attachments = {{L"report.bin", binary}, {L"empty.txt", ""}, {L"notiz ü.txt", "text\n"}};
    ASSERT_EQ(S_OK, Send(outbox.p, mail));

    std::vector<std::string> received = sink.Messages();
    // Two recipients still make one message, sent with both names in its envelope.
    ASSERT_EQ(1u, received.size());
    Parsed parsed(received[0]);
    ASSERT_NE(nullptr, parsed.message);
    EXPECT_NE(std::string::npos, parsed.Header("From").find("alerts@example.test"));
    std::string to = parsed.Header("To");
    EXPECT_NE(std::string::npos, to.find("admin@example.test"));
    EXPECT_NE(std::string::npos, to.find("second@example.test"));
    EXPECT_EQ(ToUtf8(mail.subject), g_mime_message_get_subject(parsed.message));
    std::vector<GMimeObject*> parts = parsed.Parts();
    // The body and three attachments make four parts, so attachment i is parts[i + 1].
    ASSERT_EQ(4u, parts.size());
    EXPECT_EQ(ToUtf8(mail.body), Parsed::Content(parts[0]));
    for (size_t i = 0; i < mail.attachments.size(); ++i) {
        EXPECT_EQ(ToUtf8(mail.attachments[i].first), g_mime_part_get_filename(GMIME_PART(parts[i + 1])));
        EXPECT_EQ(mail.attachments[i].second, Parsed::Content(parts[i + 1])) << i;
    }
    std::vector<std::string> events = sink.Events();
    EXPECT_NE(events.end(),
              std::find_if(
                  events.begin(), events.end(),
                  [](const std::string& e) {
                      return e.find(" from alerts@example.test to admin@example.test,second@example.test") !=
                             std::string::npos;
                  }))
        << "the envelope, without the blank";
    // Deleted after submit: a store that relays does not grow with its mail.
    EXPECT_TRUE(Outbox().empty());
    // Unlike the tests without a relay, nothing stays in the spool, since the relay took the
    // message and Send asks for deletion after submit.
    EXPECT_TRUE(Spool().empty());
}

TEST_F(Mapi, HostileMessagesFailClearlyAndLeaveNothingBehind) {
    platform::security::SetThreadAccount(L"alerts@example.test");
    Ref<IMAPISession> session;
    ASSERT_EQ(S_OK, Logon(kServer, "alerts@example.test", &session));
    Ref<IMAPIFolder> outbox;
    ASSERT_EQ(S_OK, OpenOutbox(session.p, &outbox));
    std::vector<std::wstring> many;
    // Twice kMaxRecipients, so the count is refused even though each address is well formed.
    for (int i = 0; i < 10000; ++i)
        many.push_back(L"r" + std::to_wstring(i) + L"@example.test");
    struct Case {
        const char* what;
        Mail mail;
        HRESULT expected;
    } cases[] = {
        {"CR LF in an address",
         {L"s", L"b", {L"a@example.test\r\nBcc: evil@example.test"}, {}},
         MAPI_E_INVALID_PARAMETER},
        {"LF alone", {L"s", L"b", {L"a@example.test\nx"}, {}}, MAPI_E_INVALID_PARAMETER},
        {"comma list in one address",
         {L"s", L"b", {L"a@example.test, b@example.test"}, {}},
         MAPI_E_INVALID_PARAMETER},
        {"blank address", {L"s", L"b", {L"  "}, {}}, MAPI_E_INVALID_PARAMETER},
        {"10 000 recipients", {L"s", L"b", many, {}}, MAPI_E_TOO_BIG},
        {"100 000 character subject",
         {std::wstring(100000, L'x'), L"b", {L"a@example.test"}, {}},
         MAPI_E_TOO_BIG},
        {"CR LF in the subject",
         {L"s\r\nBcc: evil@example.test", L"b", {L"a@example.test"}, {}},
         MAPI_E_INVALID_PARAMETER},
        {"no recipient", {L"s", L"b", {}, {}}, MAPI_E_NO_RECIPIENTS},
    };
    // The cases share one open Outbox, so a refused message must not spoil the folder for the
    // next. Send returns the first failure of its steps, so the test does not fix which call
    // refuses.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Send(outbox.p, c.mail)) << c.what;
        EXPECT_TRUE(Outbox().empty()) << c.what;
        EXPECT_TRUE(Spool().empty()) << c.what;
    }
    // The limits themselves pass.
    Mail edge;
    // Exactly 16384 characters and 5000 recipients, so the limits are inclusive. The recipients
    // are one address repeated, which must not be refused either.
    edge.subject = std::wstring(platform::mapi::kMaxSubject, L'y');
    edge.to = std::vector<std::wstring>(platform::mapi::kMaxRecipients, L"a@example.test");
    EXPECT_EQ(S_OK, Send(outbox.p, edge));
    ASSERT_EQ(1u, Spool().size());
    // The long subject is folded within the line limit of Internet mail.
    std::string text = Read(Spool()[0]);
    size_t longest = 0;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Counts the characters before the line feed, including a carriage return if there is one.
        // A last line without a line feed is measured too.
        longest = std::max(longest, end - start);
    }
    EXPECT_LE(longest, 998u);
}

TEST_F(Mapi, ARelayThatRefusesFailsTheSubmitAndKeepsNoCopy) {
    // A port where nothing listens any more.
    int port = 0;
    {
        // The sink lends a port that was free a moment ago, and the end of the scope shuts it down
        // before the port is used as the relay.
        testsupport::SmtpSinkFixture gone;
        ASSERT_TRUE(gone.ok()) << gone.error();
        port = gone.port();
    }
    ASSERT_TRUE(platform::mapi::AddServer(kServer, "127.0.0.1:" + std::to_string(port)));
    Ref<IMAPISession> session;
    ASSERT_EQ(S_OK, Logon(kServer, "service", &session));
    Ref<IMAPIFolder> outbox;
    ASSERT_EQ(S_OK, OpenOutbox(session.p, &outbox));
    // The network error reaches the caller from the submit itself and is not left for a later
    // delivery. The message must then be in neither folder.
    EXPECT_EQ(MAPI_E_NETWORK_ERROR, Send(outbox.p, Mail()));
    EXPECT_TRUE(Outbox("service").empty());
    EXPECT_TRUE(Spool("service").empty());
    // The failed submit is still logged, once.
    EXPECT_EQ(1u, Count(platform::mapi::StoreLog(), "Submit "));
}

TEST_F(Mapi, AThreadWithTheFileIdentityOfAnotherAccountStillReachesTheStore) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change the thread's file-system identity";
    // What an impersonation of a local account does to the thread.
    platform::security::SetThreadAccount(L"alerts@example.test");
    // Both calls return the previous ids, which are put back before the results are checked, so
    // the checks and the clean-up run under the usual identity.
    int uid = ::setfsuid(65534), gid = ::setfsgid(65534);
    Ref<IMAPISession> session;
    HRESULT logon = Logon(kServer, "alerts@example.test", &session);
    Ref<IMAPIFolder> outbox;
    // Each step runs only after the one before it worked and otherwise carries its failure on, so
    // nothing is called on a null session or folder.
    HRESULT open = logon == S_OK ? OpenOutbox(session.p, &outbox) : logon;
    HRESULT sent = open == S_OK ? Send(outbox.p, Mail()) : open;
    // An id of -1 is not valid, so the call changes nothing and returns the current id, which is
    // the way to read it.
    EXPECT_EQ(65534u, unsigned(::setfsuid(uid_t(-1)))) << "the thread's identity is back after each call";
    ::setfsgid(gid_t(gid));
    ::setfsuid(uid_t(uid));
    EXPECT_EQ(S_OK, logon);
    EXPECT_EQ(S_OK, open);
    EXPECT_EQ(S_OK, sent);
    EXPECT_EQ(1u, Spool().size());
}

} // namespace
