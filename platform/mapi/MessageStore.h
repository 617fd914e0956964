// The machine's message store behind the MAPI subset: servers, mailboxes owned by
// accounts, their Outbox and the spool of submitted mail, all files under the
// machine root:
//
//   mapi/profiles/<hex of the profile name>   temporary and other profiles
//   mapi/<server>/server.conf                 Relay=<host>:<port> (optional)
//   mapi/<server>/sessions                    generation of the server's sessions
//   mapi/<server>/<mailbox>/mailbox.conf      Owner=<account>, Address=<smtp address>
//   mapi/<server>/<mailbox>/Outbox/<id>.eml   saved, not yet submitted messages
//   mapi/<server>/<mailbox>/Submitted/<id>.eml the spool of submitted messages
//   mapi/store.log                            one line per profile, logon and submit
//
// A submitted message goes into the spool and, when the server has a relay, to the
// relay at once; a message relayed with PR_DELETE_AFTER_SUBMIT leaves no copy, so a
// store that relays does not grow with its mail. Without a relay the spool is where
// the mail is delivered.
// <server> is the server's address as a profile names it (the dotted IPv4 text).
// A mailbox's owner is "name@domain" (a checked logon that a thread acts for; the
// domain compares without regard to case) or a local user name (the process's own
// identity). Names that could leave their folder (a "/", "\", NUL or control
// character, "." or "..") name no server or mailbox. Everything is created for its
// owner only. The log never holds a password or message content.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

namespace platform::mapi {

// Limits of one message.
inline constexpr size_t kMaxRecipients = 5000;
inline constexpr size_t kMaxSubject = 16384;

// Creates (or updates) a server; relay is "host:port" or empty for no relay (the
// spool alone). False for a name that is not a server name.
bool AddServer(const std::string& server, const std::string& relay);
// Creates (or updates) a mailbox of a server that exists; address empty: the mailbox
// name. False for a bad name or an unknown server.
bool AddMailbox(const std::string& server, const std::string& mailbox, const std::string& owner,
                const std::string& address = std::string());
// Drops every session of the server, as its restart would.
bool ResetSessions(const std::string& server);

// The folder of a mailbox's Outbox or Submitted spool (for readers of the store).
std::string MailboxFolder(const std::string& server, const std::string& mailbox, const std::string& folder);
// The files of a mailbox folder, in name order.
std::vector<std::string> FolderFiles(const std::string& server, const std::string& mailbox,
                                     const std::string& folder);
// Path of the store's log.
std::string StoreLogPath();
// The store's log lines, in order.
std::vector<std::string> StoreLog();

// True for a text that may name a server or mailbox folder.
bool IsStoreName(const std::string& name);

} // namespace platform::mapi
