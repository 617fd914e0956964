// The message-store routines of the mailbox notifier: per-thread MAPI
// initialisation, a session for a mailbox on a server through a temporary profile,
// its default store and Outbox, and a plain-text message with SMTP recipients and
// file attachments created in the Outbox and submitted.
//
// Every routine with a name of its own traces, passes each MAPI result through HRX
// and, on failure, writes "Error in <name>: <code>" at level 3 and throws the HRXEx
// on. Interfaces returned carry one reference that the caller owns. Nothing here
// keeps state between calls.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/mapi/MAPIX.h"

#include <string>
#include <utility>
#include <vector>

namespace MAPI {

struct SimpleMessage {
    std::wstring To; // addresses separated by ";"
    std::wstring Subject;
    std::wstring Body;
    std::vector<std::pair<std::wstring, std::vector<BYTE>>> Attachments; // (file name, content)

    // Loads each file in list order; files that cannot be read are left out.
    void AddAttachments(const std::vector<std::wstring>& paths);
    // The file name is the path's part after its last "/" or "\".
    void AddAttachment(const std::wstring& path);
};

// Brackets one MAPI initialisation of the thread that builds it (for a service).
class mapi_thread_init_holder {
public:
    mapi_thread_init_holder();
    ~mapi_thread_init_holder();
    mapi_thread_init_holder(const mapi_thread_init_holder&) = delete;
    mapi_thread_init_holder& operator=(const mapi_thread_init_holder&) = delete;
};

IMAPISession* OpenSession(const std::wstring& server, const std::wstring& mailbox);
IMsgStore* GetDefaultStore(IMAPISession* session);
IMAPIFolder* OpenOutBox(IMAPISession* session, IMsgStore* store);
void CreateAndSubmitMAPIMessage(IMAPISession* session, IMAPIFolder* outbox, const SimpleMessage& message);
void FillSimpleMessage(IMAPISession* session, IMessage* message, const std::wstring& to,
                       const std::wstring& subject, const std::wstring& body,
                       const std::wstring& addressType);
void CreateAttach(IMessage* message, const std::wstring& fileName, const std::vector<BYTE>& content);

// The server's first IPv4 address in dotted text; empty when it does not resolve.
std::wstring ResolveServerAddress(const std::wstring& server);
// Whether the mail server's 2007-generation key exists.
bool IsExchange2007Installed();
// Sets the profile's "ignore no public folders" flag; failures are only logged.
void SetIgnoreNoPublicFolder(IMsgServiceAdmin* serviceAdmin);

} // namespace MAPI
