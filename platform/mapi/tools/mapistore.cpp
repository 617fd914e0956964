// mapistore: the administration of the machine's message store.
//   mapistore add-server <server> [--relay <host>:<port>]
//   mapistore add-mailbox <server> <mailbox> --owner <account> [--address <smtp address>]
//   mapistore reset-sessions <server>
//   mapistore list <server> <mailbox> [Outbox|Submitted]
//   mapistore log
#include "platform/mapi/MessageStore.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Returns 2 so that a call in the wrong form can be told from a store operation that failed, which
// exits with 1.
int Usage() {
    std::fprintf(stderr, "usage: mapistore add-server <server> [--relay <host>:<port>]\n"
                         "       mapistore add-mailbox <server> <mailbox> --owner <account> [--address <a>]\n"
                         "       mapistore reset-sessions <server>\n"
                         "       mapistore list <server> <mailbox> [Outbox|Submitted]\n"
                         "       mapistore log\n");
    return 2;
}

// The value after a switch, or empty.
std::string Option(const std::vector<std::string>& args, const char* name) {
    // Stopping one short of the end keeps args[i + 1] in range, so a switch that is the last word
    // counts as absent. The first match wins.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return std::string();
}

} // namespace

// Each branch tests the command word and its minimum argument count together, so a known command
// with too few arguments falls through to the usage text, just as an unknown one does.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return Usage();
    const std::string& command = args[0];
    if (command == "add-server" && args.size() >= 2) {
        if (!platform::mapi::AddServer(args[1], Option(args, "--relay"))) {
            std::fprintf(stderr, "mapistore: cannot add the server\n");
            return 1;
        }
        return 0;
    }
    if (command == "add-mailbox" && args.size() >= 3) {
        // The owner is the one switch a mailbox cannot do without. A missing --address is passed
        // on as an empty string.
        std::string owner = Option(args, "--owner");
        if (owner.empty())
            return Usage();
        if (!platform::mapi::AddMailbox(args[1], args[2], owner, Option(args, "--address"))) {
            std::fprintf(stderr, "mapistore: cannot add the mailbox (is the server there?)\n");
            return 1;
        }
        return 0;
    }
    if (command == "reset-sessions" && args.size() >= 2)
        return platform::mapi::ResetSessions(args[1]) ? 0 : 1;
    if (command == "list" && args.size() >= 3) {
        // Without a folder argument both folders are listed, Outbox first. A given name replaces
        // the pair and is passed on as typed.
        std::vector<std::string> folders = {"Outbox", "Submitted"};
        if (args.size() >= 4)
            folders = {args[3]};
        for (const std::string& folder : folders)
            for (const std::string& file : platform::mapi::FolderFiles(args[1], args[2], folder))
                std::printf("%s\n", file.c_str());
        return 0;
    }
    if (command == "log") {
        for (const std::string& line : platform::mapi::StoreLog())
            std::printf("%s\n", line.c_str());
        return 0;
    }
    return Usage();
}
