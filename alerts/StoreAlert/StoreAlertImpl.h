// CStoreAlertImpl: the sends of one mailbox notifier. Every send reads the global
// mailbox account (NotificationProtocol\MAPI of the suite root: MailBox, Password,
// Server) and submits the alert from that mailbox. The session, its default store
// and its Outbox are opened once per (server, mailbox) under the mailbox account's
// identity and kept for the object's life; a send through a kept session that fails
// drops it and is tried once more on a new one, unless the message itself was refused.
// An account written name@domain whose logon fails fails the send with the logon's
// code: no session is opened under the service's own identity in its place. The
// password is never logged and not kept beyond the send.
#pragma once

#include "Common/MAPI/mapihelpers.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace MAPI {

// A session with its default store and the store's Outbox, each counted.
class SessionObjects {
public:
    SessionObjects() = default;
    // Takes over one reference of each.
    SessionObjects(IMAPISession* session, IMsgStore* store, IMAPIFolder* outbox);
    SessionObjects(const SessionObjects& other);
    SessionObjects& operator=(const SessionObjects& other);
    ~SessionObjects();

    IMAPISession* session() const { return m_session; }
    IMsgStore* store() const { return m_store; }
    IMAPIFolder* outbox() const { return m_outbox; }

private:
    void Release();
    IMAPISession* m_session = nullptr;
    IMsgStore* m_store = nullptr;
    IMAPIFolder* m_outbox = nullptr;
};

} // namespace MAPI

class CStoreAlertImpl {
public:
    CStoreAlertImpl();
    virtual ~CStoreAlertImpl();
    CStoreAlertImpl(const CStoreAlertImpl&) = delete;
    CStoreAlertImpl& operator=(const CStoreAlertImpl&) = delete;

    // The whole send; files null: no attachment list. Throws HRXEx.
    void SendSimpleAttachMessage(const std::wstring& to, const std::wstring& subject,
                                 const std::wstring& body, const std::vector<std::wstring>* files);

private:
    using Key = std::pair<std::wstring, std::wstring>; // (server, mailbox), compared case-sensitively
    MAPI::SessionObjects Open(const std::wstring& server, const std::wstring& mailBox,
                              const std::wstring& password);

    MAPI::mapi_thread_init_holder m_init;
    std::map<Key, MAPI::SessionObjects> m_sessions;
};
