// krx-spamcheck: asks the engine's anti-spam part about one message file and prints the
// verdict, the score and the reason.
//
//   krx-spamcheck [--text] [--list BWLFILE] [--timeout MS] MESSAGE.eml
//
// By default the engine reads the file by its path; --text sends the message as text.
// Exit status: 0 not spam, 1 spam, 2 usage, 3 the check failed.
#include "scanbridge/engineclient/sp_client.h"

#include "platform/base/Text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Success means that the file could be opened, so an empty file gives an empty string with ok set.
// When the open failed the iterators end at once, and the caller has to look at ok to tell the two
// apart.
std::string ReadAll(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = bool(in);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int Usage() {
    std::fprintf(stderr, "usage: krx-spamcheck [--text] [--list BWLFILE] [--timeout MS] MESSAGE.eml\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool asText = false;
    std::string listFile, message;
    uint64_t timeout = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--text") {
            asText = true;
        } else if ((a == "--list" || a == "--timeout") && i + 1 < argc) {
            // An option without a value does not get here: it falls through to the last branch,
            // because it starts with '-', and ends in the usage text.
            std::string v = argv[++i];
            if (a == "--list")
                listFile = v;
            else
                timeout = std::strtoull(v.c_str(), nullptr, 10);
        } else if (!a.empty() && a[0] != '-' && message.empty()) {
            // The first plain argument is the message; a second one finds message filled and is a
            // usage error.
            message = a;
        } else {
            return Usage();
        }
    }
    if (message.empty())
        return Usage();
    std::wstring list;
    if (!listFile.empty()) {
        bool ok = false;
        list = platform::FromUtf8(ReadAll(listFile, &ok));
        if (!ok) {
            std::fprintf(stderr, "krx-spamcheck: cannot read %s\n", listFile.c_str());
            return 3;
        }
    }
    kyrix::sp_client_t client(timeout);
    LONG verdict = 0, score = 0;
    LONGLONG value = 0;
    // The size must match the 10000 passed to both check calls below.
    std::vector<wchar_t> reason(10000, 0);
    bool done;
    if (asText) {
        bool ok = false;
        std::wstring text = platform::FromUtf8(ReadAll(message, &ok));
        if (!ok) {
            std::fprintf(stderr, "krx-spamcheck: cannot read %s\n", message.c_str());
            return 3;
        }
        done =
            client.check_text(0, list.c_str(), nullptr, 1200, -1200, 0, LONG(text.size()), text.c_str(),
                              nullptr, &verdict, &score, 10000, reason.data(), nullptr, 0, nullptr, &value);
    } else {
        char full[4096];
        // The engine opens the file itself, so it gets an absolute path that does not depend on
        // this tool's working directory. When realpath fails, the argument is passed on as typed.
        std::string path = realpath(message.c_str(), full) ? full : message;
        done =
            client.check_file(0, list.c_str(), nullptr, 1200, -1200, 0, platform::FromUtf8(path).c_str(),
                              nullptr, &verdict, &score, 10000, reason.data(), nullptr, 0, nullptr, &value);
    }
    if (!done) {
        std::printf("check failed: status %ld\n", long(client.status));
        return 3;
    }
    // Ends the text inside the buffer even if the reason filled it to the last character, since
    // the conversion below reads up to a terminator.
    reason.back() = 0;
    std::printf("verdict: %s (%ld)\n", verdict >= 1 ? "spam" : "not spam", long(verdict));
    std::printf("score: %ld\n", long(score));
    std::printf("reason: %s\n", platform::ToUtf8(reason.data()).c_str());
    // The same threshold as in the printed line, so text and exit status agree.
    return verdict >= 1 ? 1 : 0;
}
