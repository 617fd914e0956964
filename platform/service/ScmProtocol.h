// The manager's wire protocol, shared by the client API, the service side, the event
// log and the daemon.
//
// A message is a list of fields: a 32-bit little-endian count, then for each field a
// 32-bit length and that many bytes (UTF-8 text). A message holds at most 4096 fields
// and 1 MiB, so a hostile peer cannot make the other side allocate without bound.
// A request's first field is its verb; an answer's first field is a decimal Win32
// code. Verbs:
//   create name display type start errctl image group deps account
//   exists name                           -> code canonical-name
//   delete name
//   config name (flag value)x8            flag "1" changes the field, "0" keeps it:
//                                          type start errctl image group deps account display
//   describe name text
//   qc name                               -> code type start errctl image group deps account display
//   qc2 name                              -> code description
//   failure name reset change actions     change "1" sets reset and actions (a list of
//                                          "type/delay"; empty removes them)
//   qfailure name                         -> code reset actions
//   event type category id source strings...  (any account: recorded as the peer)
//   start name args...
//   control name code                     -> code status...
//   status name                           -> code status...
//   wait name state milliseconds          -> code status...
//   enum                                  -> code (name display status...)*
//   shutdown
//   dispatch token name                   -> code args...  (the connection stays for controls)
// status... is: type state accepted win32 specific checkpoint waithint pid flags.
// On a dispatch connection the daemon sends "control code" and the service answers
// "ack"; the service sends "status" status-fields (type state accepted win32 specific
// checkpoint waithint) at any time.
#pragma once

#include <string>
#include <vector>

namespace platform::service::detail {

using Message = std::vector<std::string>;

// Sends or receives one message; false on a broken or hostile stream.
bool SendMessage(int fd, const Message& message);
bool ReceiveMessage(int fd, Message* message);
// Receives one message that must arrive whole within the time.
bool ReceiveMessageWithin(int fd, Message* message, int milliseconds);
// Decodes one message from the front of bytes; false when it is incomplete or breaks
// the limits. *used receives the bytes it took.
bool DecodeMessage(const std::string& bytes, Message* message, size_t* used);

// The socket and lock paths of this machine's manager.
std::string SocketPath();
std::string LockPath();
// Connects to the manager; when startIfNeeded, starts it when it does not run.
// Returns the socket or -1 with a Win32 code in *error.
int ConnectManager(bool startIfNeeded, unsigned long* error);
// One request, one answer on a new connection.
bool Call(const Message& request, Message* answer, unsigned long* error);

// Splits and joins REG_MULTI_SZ-like lists on the wire (fields joined by '\x01').
std::string JoinList(const std::vector<std::string>& items);
std::vector<std::string> SplitList(const std::string& text);

} // namespace platform::service::detail
