/*
 * Sends one alert through MAPI sessions kept in a map under (server, mailbox). A send reads the
 * account from the settings, builds the message record, finds or opens a session and submits
 * through its Outbox. SessionObjects carries the counted pointers between the map and the running
 * send, so either side can let go first. The map has no lock of its own: calls on one object must
 * come one at a time, which CStoreAlertObj ensures with its object lock.
 */
#include "alerts/StoreAlert/StoreAlertImpl.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Impersonation.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"

#include <algorithm>

// expr is a chain of << operands and is evaluated only when the level is enabled, so it must have
// no side effects the caller relies on.
#define STORE_LOG(level, expr)                                                                               \
    do {                                                                                                     \
        CFileLogger& storeLogger_ = stdex::singleton<CFileLogger>::Instance();                               \
        if (storeLogger_.IsEnabled(level))                                                                   \
            storeLogger_.Write(__FILE__, __LINE__, MakeLogMessage() << expr, nullptr);                       \
    } while (0)

namespace MAPI {

SessionObjects::SessionObjects(IMAPISession* session, IMsgStore* store, IMAPIFolder* outbox)
    : m_session(session), m_store(store), m_outbox(outbox) {}

// The copy takes its own reference on each pointer that is not null, so it and the original are
// released independently.
SessionObjects::SessionObjects(const SessionObjects& other)
    : m_session(other.m_session), m_store(other.m_store), m_outbox(other.m_outbox) {
    if (m_session)
        m_session->AddRef();
    if (m_store)
        m_store->AddRef();
    if (m_outbox)
        m_outbox->AddRef();
}

SessionObjects& SessionObjects::operator=(const SessionObjects& other) {
    if (this != &other) {
        // The new references are taken before the old ones are dropped. Release() leaves the
        // members null, so after the swaps copy holds only nulls and its destructor releases
        // nothing.
        SessionObjects copy(other);
        Release();
        std::swap(m_session, copy.m_session);
        std::swap(m_store, copy.m_store);
        std::swap(m_outbox, copy.m_outbox);
    }
    return *this;
}

SessionObjects::~SessionObjects() {
    Release();
}

// Lets go in the reverse order of opening, then nulls the members so that a second call or the
// destructor does nothing.
void SessionObjects::Release() {
    if (m_outbox)
        m_outbox->Release();
    if (m_store)
        m_store->Release();
    if (m_session)
        m_session->Release();
    m_outbox = nullptr;
    m_store = nullptr;
    m_session = nullptr;
}

} // namespace MAPI

namespace {

const char kSend[] = "CStoreAlertImpl::SendSimpleAttachMessage";

void Wipe(std::wstring& secret) {
    // clear() by itself only sets the length to zero; the characters have to be overwritten first.
    std::fill(secret.begin(), secret.end(), L'\0');
    secret.clear();
}

// Refusals of the message itself: a new session would refuse it the same way.
bool IsMessageRefusal(HRESULT hr) {
    // MAPI_E_INVALID_PARAMETER has the same value as E_INVALIDARG, so a refusal thrown as
    // E_INVALIDARG counts here too.
    return hr == MAPI_E_INVALID_PARAMETER || hr == MAPI_E_TOO_BIG || hr == MAPI_E_NO_RECIPIENTS;
}

} // namespace

CStoreAlertImpl::CStoreAlertImpl() = default;

CStoreAlertImpl::~CStoreAlertImpl() {
    // The kept sessions go while m_init is still alive.
    m_sessions.clear();
}

MAPI::SessionObjects CStoreAlertImpl::Open(const std::wstring& server, const std::wstring& mailBox,
                                           const std::wstring& password) {
    // Only the opening runs as the mailbox account.
    CImpersonation impersonation(mailBox, password, nullptr);
    // The Win32 code becomes the send's result: 1326, a wrong password, turns into 0x8007052E.
    if (impersonation.LogonError() != 0)
        throw HRXEx(HRESULT_FROM_WIN32(impersonation.LogonError()));
    IMAPISession* session = MAPI::OpenSession(server, mailBox);
    if (!session)
        throw HRXEx(E_FAIL);
    // Owns the session's one reference from here on, so the throws below release it; storeHeld
    // does the same for the store.
    MAPI::SessionObjects sessionHeld(session, nullptr, nullptr);
    IMsgStore* store = MAPI::GetDefaultStore(session);
    if (!store)
        throw HRXEx(E_FAIL);
    MAPI::SessionObjects storeHeld(nullptr, store, nullptr);
    IMAPIFolder* outbox = MAPI::OpenOutBox(session, store);
    if (!outbox)
        throw HRXEx(E_FAIL);
    // Both holders release their reference on return, so the result needs one more of each. The
    // Outbox has no holder and its reference passes straight on.
    session->AddRef();
    store->AddRef();
    return MAPI::SessionObjects(session, store, outbox);
}

void CStoreAlertImpl::SendSimpleAttachMessage(const std::wstring& to, const std::wstring& subject,
                                              const std::wstring& body,
                                              const std::vector<std::wstring>* files) {
    CFunctionTracer trace(kSend, __FILE__, __LINE__);
    std::wstring password;
    try {
        const std::wstring root = SettingNames::SuiteRoot;
        CComPtr<IConfStore> settings;
        ServiceUtils::GetInterface<IConfStore>(CID_SETTINGS, settings);
        // All three settings are read before a session is looked up, so a missing one ends the
        // send without touching the store.
        std::wstring mailBox = SettingsHelpers::GetStringSetting(root, SettingNames::MAPIMailBox, settings);
        password = SettingsHelpers::GetProtectedText(root, SettingNames::MAPIPassword, settings);
        std::wstring server = SettingsHelpers::GetStringSetting(root, SettingNames::MAPIServer, settings);

        MAPI::SimpleMessage record;
        record.To = to;
        record.Subject = subject;
        record.Body = body;
        if (files)
            record.AddAttachments(*files);
        // The password is not part of the key: a changed password has no effect on a session
        // already kept.
        Key key(server, mailBox);
        MAPI::mapi_thread_init_holder init;
        auto found = m_sessions.find(key);
        bool cached = found != m_sessions.end();
        // When Open throws, nothing is inserted, and the next send starts from a fresh opening.
        if (!cached)
            found = m_sessions.emplace(key, Open(server, mailBox, password)).first;
        MAPI::SessionObjects objects = found->second;
        try {
            MAPI::CreateAndSubmitMAPIMessage(objects.session(), objects.outbox(), record);
        } catch (const HRXEx& e) {
            // A session opened by this very send gets no second try; only one found in the map
            // does.
            if (!cached || IsMessageRefusal(e.GetHr()))
                throw;
            // A kept session can die with its server: a new one gets one more try.
            STORE_LOG(3, "Error in " << kSend << ": " << int(e.GetHr()));
            STORE_LOG(1, "The kept session failed; sending through a new one");
            // The map and objects each hold references to the dead session, and both must let go
            // before the new one opens. With the entry erased first, a failing Open leaves no dead
            // session behind for the next send.
            m_sessions.erase(key);
            objects = MAPI::SessionObjects();
            found = m_sessions.emplace(key, Open(server, mailBox, password)).first;
            objects = found->second;
            MAPI::CreateAndSubmitMAPIMessage(objects.session(), objects.outbox(), record);
        }
        Wipe(password);
    } catch (const HRXEx& e) {
        Wipe(password);
        // The code is logged as a signed decimal: E_INVALIDARG, 0x80070057, appears as
        // -2147024809.
        STORE_LOG(3, "Error in " << kSend << ": " << int(e.GetHr()));
        throw;
    }
}
