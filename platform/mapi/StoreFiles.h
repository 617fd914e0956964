// The files of the message store (see MessageStore.h), for the MAPI objects.
#pragma once

#include <string>
#include <vector>

namespace platform::mapi {

// The store's files are the store's, whoever calls: for its scope the calling thread
// uses the process's own file-system identity, also when it acts for an account
// (the caller's identity is checked at logon instead).
class StoreAccess {
public:
    StoreAccess();
    ~StoreAccess();
    StoreAccess(const StoreAccess&) = delete;
    StoreAccess& operator=(const StoreAccess&) = delete;

private:
    int uid_, gid_;
};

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
