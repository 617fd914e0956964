// The files of the message store (see MessageStore.h), for the MAPI objects.
#pragma once

#include <string>
#include <vector>

namespace platform::mapi {

std::string StoreRoot();
std::string ServerFolder(const std::string& server);
std::string MailboxPath(const std::string& server, const std::string& mailbox);
// "key=value" lines of a configuration file; false when it cannot be read.
bool ReadConf(const std::string& path, std::vector<std::pair<std::string, std::string>>& entries);
std::string ConfValue(const std::vector<std::pair<std::string, std::string>>& entries,
                      const std::string& key);
// The generation of a server's sessions (0 before the first reset).
unsigned long long SessionGeneration(const std::string& server);
// Writes a new private file in one piece (through a temporary file in the same
// folder, renamed over the target).
bool WriteFileAtomic(const std::string& path, const std::string& content);
// Appends one line to the store's log; control characters in it become "?".
void LogLine(const std::string& line);
// Text for the log of something outside input named.
std::string Printable(const std::string& text);

} // namespace platform::mapi
