/*
 * Sends a mail through MAPI. The thread builds a mapi_thread_init_holder, OpenSession gives a
 * session, GetDefaultStore and OpenOutBox lead from it to the Outbox, and
 * CreateAndSubmitMAPIMessage fills and submits one SimpleMessage whose file contents AddAttachment
 * loaded beforehand. Results are assigned to a local HRXEx, which throws on a failure code, so the
 * MAPI routines read as straight runs of calls. Of their catch blocks, only the one in
 * SetIgnoreNoPublicFolder does not rethrow.
 */
#include "Common/MAPI/mapihelpers.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Singleton.h"
#include "platform/base/Guid.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

// The level is tested before the message is built, so expr is not evaluated when that level is
// off. The do/while wrapper makes the macro a single statement that can stand as an unbraced if
// body.
#define MAPI_LOG(level, expr)                                                                                \
    do {                                                                                                     \
        CFileLogger& mapiLogger_ = stdex::singleton<CFileLogger>::Instance();                                \
        if (mapiLogger_.IsEnabled(level))                                                                    \
            mapiLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                        \
    } while (0)

namespace MAPI {
namespace {

// The code is printed as a signed decimal: MAPI_E_NOT_FOUND, 0x8004010F, appears as -2147221233.
// The file and line logged are those of this function whoever calls it, so the text in where tells
// the routines apart.
void LogError(const char* where, HRESULT hr) {
    MAPI_LOG(3, "Error in " << where << ": " << int(hr));
}

// 8-bit text of the calling thread's ANSI code page (UTF-8 here).
std::string Ansi(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// For calls made without MAPI_UNICODE, which read an LPTSTR as 8-bit text. The result points into
// the string, so the string has to outlive the call and stay unchanged.
LPTSTR Narrow(const std::string& text) {
    return reinterpret_cast<LPTSTR>(const_cast<char*>(text.c_str()));
}

// Does nothing on null, so a catch block can pass each interface pointer of its routine whether or
// not it had been acquired when the failure came.
template <class T> void ReleaseRef(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

// When MAPIInitialize fails the constructor throws, and C++ then does not run the destructor, so
// MAPIUninitialize is called only after an initialisation that succeeded.
mapi_thread_init_holder::mapi_thread_init_holder() {
    try {
        HRXEx hr;
        MAPIINIT_0 init = {MAPI_INIT_VERSION, MAPI_NT_SERVICE};
        hr = MAPIInitialize(&init);
    } catch (const HRXEx& e) {
        LogError("MAPI::mapi_thread_init_holder::mapi_thread_init_holder", e.GetHr());
        throw;
    }
}

// Interfaces obtained on this thread have to be released before the holder goes, because MAPI must
// stay initialised while they are in use.
mapi_thread_init_holder::~mapi_thread_init_holder() {
    MAPIUninitialize();
}

std::wstring ResolveServerAddress(const std::wstring& server) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    std::string name = Ansi(server);
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::wstring();
    std::wstring result;
    for (addrinfo* a = found; a && result.empty(); a = a->ai_next) {
        if (a->ai_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text))
            result = platform::FromUtf8(text);
    }
    ::freeaddrinfo(found);
    return result;
}

// Only the key's existence counts, no value is read. Any failure to open it, missing rights
// included, gives false.
bool IsExchange2007Installed() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Exchange\\v8.0", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Reads the connect flags, ORs in one bit and writes them back, so bits already set survive.
// Errors end here, and OpenSession goes on to the logon without the flag.
void SetIgnoreNoPublicFolder(IMsgServiceAdmin* serviceAdmin) {
    IProfSect* section = nullptr;
    LPSPropValue flags = nullptr;
    try {
        HRXEx hr;
        LPMAPIUID global = reinterpret_cast<LPMAPIUID>(const_cast<char*>(pbGlobalProfileSectionGuid));
        // This first result is tested with FAILED and not assigned to hr, because a refusal must
        // lead to the second try with MAPI_FORCE_ACCESS and not to the catch block.
        if (FAILED(serviceAdmin->OpenProfileSection(global, nullptr, MAPI_MODIFY, &section)))
            hr = serviceAdmin->OpenProfileSection(global, nullptr, MAPI_MODIFY | MAPI_FORCE_ACCESS, &section);
        hr = HrGetOneProp(section, PR_PROFILE_CONNECT_FLAGS, &flags);
        flags->Value.l |= CONNECT_IGNORE_NO_PF;
        hr = HrSetOneProp(section, flags);
        hr = section->SaveChanges(FORCE_SAVE);
    } catch (const HRXEx& e) {
        MAPI_LOG(3, "IgnoreNoPublicFolder is not supported. Code: " << int(e.GetHr()));
    }
    ReleaseRef(section);
    MAPIFreeBuffer(flags);
}

// Creates a profile named by a fresh GUID, adds the Exchange service, points it at the mailbox and
// server, logs on, and deletes the profile while the session stays open. An unresolved server is
// not rejected here: its address is written as empty text and the logon fails.
IMAPISession* OpenSession(const std::wstring& server, const std::wstring& mailbox) {
    CFunctionTracer trace("MAPI::OpenSession", __FILE__, __LINE__);
    IProfAdmin* profiles = nullptr;
    IMsgServiceAdmin* services = nullptr;
    IMAPITable* table = nullptr;
    LPSRowSet rows = nullptr;
    IMAPISession* session = nullptr;
    std::string profileName;
    bool profileMade = false;
    // The session is left out because on success it goes to the caller; the catch block releases
    // it separately.
    auto cleanup = [&] {
        FreeProws(rows);
        rows = nullptr;
        ReleaseRef(table);
        ReleaseRef(services);
        ReleaseRef(profiles);
    };
    try {
        HRXEx hr;
        hr = MAPIAdminProfiles(0, &profiles);
        GUID guid;
        hr = CoCreateGuid(&guid);
        std::wstring wideName = platform::GuidToString(guid);
        profileName = Ansi(wideName);
        std::string password;
        // FAILED keeps the first refusal from throwing. A profile of that name is then deleted and
        // created once more; a failure of either step ends the call.
        if (FAILED(profiles->CreateProfile(Narrow(profileName), Narrow(password), 0, 0))) {
            hr = profiles->DeleteProfile(Narrow(profileName), 0);
            hr = profiles->CreateProfile(Narrow(profileName), Narrow(password), 0, 0);
        }
        profileMade = true;
        hr = profiles->AdminServices(Narrow(profileName), Narrow(password), 0, 0, &services);
        std::string service = "MSEMS", display = "Microsoft Exchange Server";
        hr = services->CreateMsgService(Narrow(service), Narrow(display), 0, 0);
        hr = services->GetMsgServiceTable(0, &table);
        SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_NAME_W, PR_SERVICE_UID}};
        hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows);
        // The new profile was given one service, so exactly one row is expected.
        if (!rows || rows->cRows != 1)
            hr = E_UNEXPECTED;
        // MAPI puts an error tag in place of a column it cannot supply, so the tag is compared
        // before the binary value is read. The length check keeps ConfigureMsgService from reading
        // past a short UID.
        if (rows->aRow[0].cValues < 2 || rows->aRow[0].lpProps[1].ulPropTag != PR_SERVICE_UID ||
            rows->aRow[0].lpProps[1].Value.bin.cb < sizeof(MAPIUID))
            hr = E_UNEXPECTED;
        // This refers into rows, and the properties below point into mailbox8 and server8, so none
        // of them may be freed before ConfigureMsgService returns.
        const SPropValue& uid = rows->aRow[0].lpProps[1];
        std::string mailbox8 = Ansi(mailbox), server8 = Ansi(ResolveServerAddress(server));
        SPropValue props[2] = {};
        props[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
        props[0].Value.lpszA = const_cast<char*>(mailbox8.c_str());
        props[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
        props[1].Value.lpszA = const_cast<char*>(server8.c_str());
        hr = services->ConfigureMsgService(reinterpret_cast<LPMAPIUID>(uid.Value.bin.lpb), 0, 0, 2, props);
        if (IsExchange2007Installed())
            SetIgnoreNoPublicFolder(services);
        hr = MAPILogonEx(0, wideName.data(), nullptr,
                         MAPI_UNICODE | MAPI_NT_SERVICE | MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION,
                         &session);
        // Cleared before the deletion, so a failing DeleteProfile is not repeated by the catch
        // block, which then releases the session and the rest.
        profileMade = false;
        hr = profiles->DeleteProfile(Narrow(profileName), 0);
        cleanup();
        return session;
    } catch (const HRXEx& e) {
        // Once made, the temporary profile goes on every way out.
        if (profileMade && profiles)
            profiles->DeleteProfile(Narrow(profileName), 0);
        ReleaseRef(session);
        cleanup();
        LogError("MAPI::OpenSession", e.GetHr());
        throw;
    }
}

// Filters the session's store table on PR_DEFAULT_STORE being true and opens the row that is left.
// No row, or more than one, ends as MAPI_E_NOT_FOUND.
IMsgStore* GetDefaultStore(IMAPISession* session) {
    CFunctionTracer trace("MAPI::GetDefaultStore", __FILE__, __LINE__);
    IMAPITable* table = nullptr;
    LPSRowSet rows = nullptr;
    IMsgStore* store = nullptr;
    try {
        HRXEx hr;
        hr = session->GetMsgStoresTable(0, &table);
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
        SPropValue yes = {};
        yes.ulPropTag = PR_DEFAULT_STORE;
        yes.Value.b = 1;
        SRestriction restriction = {};
        restriction.rt = RES_PROPERTY;
        restriction.res.resProperty.relop = RELOP_EQ;
        restriction.res.resProperty.ulPropTag = PR_DEFAULT_STORE;
        restriction.res.resProperty.lpProp = &yes;
        hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), &restriction, nullptr, 0,
                            &rows);
        if (!rows || rows->cRows != 1 || rows->aRow[0].cValues == 0 || !rows->aRow[0].lpProps ||
            rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID)
            hr = MAPI_E_NOT_FOUND;
        // The entry ID points into rows, so the rows are freed only after OpenMsgStore has used
        // it.
        const SBinary& eid = rows->aRow[0].lpProps[0].Value.bin;
        hr = session->OpenMsgStore(0, eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), &IID_IMsgStore, MDB_WRITE,
                                   &store);
        FreeProws(rows);
        ReleaseRef(table);
        return store;
    } catch (const HRXEx& e) {
        FreeProws(rows);
        ReleaseRef(table);
        ReleaseRef(store);
        LogError("MAPI::GetDefaultStore", e.GetHr());
        throw;
    }
}

// The store holds the Outbox's entry ID as a property, and the session opens the folder from it.
// With MAPI_DEFERRED_ERRORS a failure to open may surface only at a later call on the folder.
IMAPIFolder* OpenOutBox(IMAPISession* session, IMsgStore* store) {
    CFunctionTracer trace("MAPI::OpenOutBox", __FILE__, __LINE__);
    LPSPropValue eid = nullptr;
    IMAPIFolder* outbox = nullptr;
    try {
        HRXEx hr;
        hr = HrGetOneProp(store, PR_IPM_OUTBOX_ENTRYID, &eid);
        ULONG type = 0;
        hr = session->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb),
                                &IID_IMAPIFolder, MAPI_MODIFY | MAPI_DEFERRED_ERRORS, &type,
                                reinterpret_cast<IUnknown**>(&outbox));
        MAPIFreeBuffer(eid);
        return outbox;
    } catch (const HRXEx& e) {
        MAPIFreeBuffer(eid);
        ReleaseRef(outbox);
        LogError("MAPI::OpenOutBox", e.GetHr());
        throw;
    }
}

// Sets the text properties and writes the recipients but does not save or submit;
// CreateAndSubmitMAPIMessage does both afterwards.
void FillSimpleMessage(IMAPISession* session, IMessage* message, const std::wstring& to,
                       const std::wstring& subject, const std::wstring& body,
                       const std::wstring& addressType) {
    CFunctionTracer trace("MAPI::FillSimpleMessage", __FILE__, __LINE__);
    LPADRLIST list = nullptr;
    IAddrBook* book = nullptr;
    try {
        HRXEx hr;
        SPropValue props[4] = {};
        props[0].ulPropTag = PR_SUBJECT_W;
        props[0].Value.lpszW = const_cast<wchar_t*>(subject.c_str());
        props[1].ulPropTag = PR_BODY_W;
        props[1].Value.lpszW = const_cast<wchar_t*>(body.c_str());
        props[2].ulPropTag = PR_DELETE_AFTER_SUBMIT;
        props[2].Value.b = 1;
        props[3].ulPropTag = PR_INTERNET_CPID;
        props[3].Value.l = 65001;
        hr = message->SetProps(4, props, nullptr);

        std::vector<std::wstring> addresses;
        SplitString(to, L";", addresses);
        // The texts the list points to live until the recipients are written.
        std::vector<std::wstring> displays;
        displays.reserve(addresses.size());
        for (const std::wstring& address : addresses)
            displays.push_back(L"[" + addressType + L":" + address + L"]");
        void* block = nullptr;
        hr = MAPIAllocateBuffer(ULONG(CbNewADRLIST(addresses.size())), &block);
        list = static_cast<LPADRLIST>(block);
        for (size_t i = 0; i < addresses.size(); ++i) {
            void* values = nullptr;
            hr = MAPIAllocateBuffer(4 * sizeof(SPropValue), &values);
            ADRENTRY& entry = list->aEntries[i];
            entry.rgPropVals = static_cast<LPSPropValue>(values);
            entry.cValues = 4;
            // Raised entry by entry, so FreePadrlist does not touch an entry without values: if
            // the allocation for index 2 fails, the count is 2 and entries 0 and 1 are freed.
            list->cEntries = ULONG(i + 1);
            entry.rgPropVals[0].ulPropTag = PR_DISPLAY_NAME_W;
            entry.rgPropVals[0].Value.lpszW = const_cast<wchar_t*>(displays[i].c_str());
            entry.rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
            entry.rgPropVals[1].Value.l = MAPI_TO;
            entry.rgPropVals[2].ulPropTag = PR_ADDRTYPE_W;
            entry.rgPropVals[2].Value.lpszW = const_cast<wchar_t*>(addressType.c_str());
            entry.rgPropVals[3].ulPropTag = PR_EMAIL_ADDRESS_W;
            entry.rgPropVals[3].Value.lpszW = const_cast<wchar_t*>(addresses[i].c_str());
        }
        hr = session->OpenAddressBook(0, nullptr, 0, &book);
        book->ResolveName(0, MAPI_UNICODE, nullptr, list); // unresolved entries stay one-off SMTP entries
        // With flags of 0 the list replaces the message's whole recipient table.
        hr = message->ModifyRecipients(0, list);
        ReleaseRef(book);
        FreePadrlist(list);
    } catch (const HRXEx& e) {
        ReleaseRef(book);
        FreePadrlist(list);
        LogError("MAPI::FillSimpleMessage", e.GetHr());
        throw;
    }
}

// An empty file name is skipped without an error. Otherwise the content is streamed into
// PR_ATTACH_DATA_BIN, and the attachment is saved here because the later save of the message does
// not include unsaved attachments.
void CreateAttach(IMessage* message, const std::wstring& fileName, const std::vector<BYTE>& content) {
    CFunctionTracer trace("MAPI::CreateAttach", __FILE__, __LINE__);
    if (fileName.empty())
        return;
    IAttach* attach = nullptr;
    IStream* stream = nullptr;
    try {
        HRXEx hr;
        ULONG number = 0;
        hr = message->CreateAttach(nullptr, MAPI_DEFERRED_ERRORS, &number, &attach);
        SPropValue props[3] = {};
        props[0].ulPropTag = PR_ATTACH_FILENAME_W;
        props[0].Value.lpszW = const_cast<wchar_t*>(fileName.c_str());
        props[1].ulPropTag = PR_ATTACH_METHOD;
        props[1].Value.l = ATTACH_BY_VALUE;
        props[2].ulPropTag = PR_RENDERING_POSITION;
        props[2].Value.l = -1;
        hr = attach->SetProps(3, props, nullptr);
        hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                  reinterpret_cast<IUnknown**>(&stream));
        ULONG written = 0;
        hr = stream->Write(content.data(), ULONG(content.size()), &written);
        hr = attach->SaveChanges(FORCE_SAVE);
        ReleaseRef(stream);
        ReleaseRef(attach);
    } catch (const HRXEx& e) {
        ReleaseRef(stream);
        ReleaseRef(attach);
        LogError("MAPI::CreateAttach", e.GetHr());
        throw;
    }
}

// A failure inside FillSimpleMessage or CreateAttach is already logged there and is logged again
// here under this routine's name.
void CreateAndSubmitMAPIMessage(IMAPISession* session, IMAPIFolder* outbox, const SimpleMessage& record) {
    CFunctionTracer trace("MAPI::CreateAndSubmitMAPIMessage", __FILE__, __LINE__);
    IMessage* message = nullptr;
    try {
        HRXEx hr;
        hr = outbox->CreateMessage(&IID_IMessage, MAPI_DEFERRED_ERRORS, &message);
        FillSimpleMessage(session, message, record.To, record.Subject, record.Body, L"SMTP");
        for (const auto& attachment : record.Attachments)
            CreateAttach(message, attachment.first, attachment.second);
        // KEEP_OPEN_READWRITE leaves the message object usable after the save, which SubmitMessage
        // needs.
        hr = message->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE);
        hr = message->SubmitMessage(0);
        ReleaseRef(message);
    } catch (const HRXEx& e) {
        ReleaseRef(message);
        LogError("MAPI::CreateAndSubmitMAPIMessage", e.GetHr());
        throw;
    }
}

void SimpleMessage::AddAttachments(const std::vector<std::wstring>& paths) {
    for (const std::wstring& path : paths)
        AddAttachment(path);
}

// Adds the entry first and loads the bytes straight into it, then removes the entry when the load
// fails, so no partly read file stays in the list.
void SimpleMessage::AddAttachment(const std::wstring& path) {
    size_t cut = path.find_last_of(L"/\\");
    Attachments.emplace_back(cut == std::wstring::npos ? path : path.substr(cut + 1), std::vector<BYTE>());
    std::vector<BYTE>& content = Attachments.back().second;
    // Only a regular file is read; anything else leaves the attachment out.
    bool read = false;
    // Not blocking: a FIFO would hold the send until some writer came.
    int fd = ::open(platform::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 0x7FFFFFFF) {
        content.resize(size_t(info.st_size));
        size_t done = 0;
        // One read may return fewer bytes than asked, hence the loop. A file that shrank after
        // fstat ends it early and is left out; an empty file skips it and counts as read, since 0
        // equals 0.
        while (done < content.size()) {
            ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        read = done == content.size();
    }
    if (fd >= 0)
        ::close(fd);
    if (!read)
        Attachments.pop_back();
}

} // namespace MAPI
