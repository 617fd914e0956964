// JournalUnpack: lists and extracts the log compressor's ".kvla" archives.
//   JournalUnpack [-x] [-xc] [-l] ["Archive name"] [-r] [-d <value>] [-f <value>]... [-s]
// Listing is the default; -x extracts (every entry, or the first entry starting with
// each -f name), -xc recovers what it can of a damaged archive, -r treats the
// archive argument as a folder to search, -d names the destination, -s asks first.
#include "logs/tools/JournalUnpack/ArchiveUnpacker.h"

#include "Common/HRX.h"
#include "platform/base/Message.h"
#include "platform/base/Text.h"

#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "JournalUnpack [-v] [-x] [-xc] [-l] [\"Archive name\"] [-r] [-d <value>] [-f <value>]... [-s]\n"
    "  -x        Extract files from archive\n"
    "  -xc       Extract all files from corrupted archive\n"
    "  -l        List archive contents\n"
    "  \"Archive name\"  Archive name or path for recursive archives search if key /r is specified\n"
    "  -r        Recursive archives search\n"
    "  -d value  Destination path\n"
    "  -f value  Files to extract\n"
    "  -s        Confirm extraction\n";

// Names are held without their prefix and matched whole, so "xc" is one switch, not "x" plus "c".
// SwitchName uses the set to tell a '/' switch from a path and Parse uses it to reject unknown '-'
// words, so a new switch must be added here too.
const std::set<std::string> kSwitches = {"v", "x", "xc", "l", "r", "d", "f", "s"};

struct Options {
    std::set<std::string> flags;
    std::string archive;
    std::string destination;
    std::vector<std::string> files;
};

// '-' introduces a switch; '/' only when a switch name follows, so absolute paths
// stay arguments.
bool SwitchName(const std::string& word, std::string* name) {
    if (word.size() < 2)
        return false;
    // "/x" gives "x", while "/var/a.kvla" stays an argument because "var/a.kvla" is not in
    // kSwitches. A '-' word passes even when unknown; Parse then rejects it.
    if (word[0] == '-' || (word[0] == '/' && kSwitches.count(word.substr(1)))) {
        *name = word.substr(1);
        return true;
    }
    return false;
}

// Stops at the first error with options filled only up to that point, so they must not be used
// after a false return.
bool Parse(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i], name;
        if (!SwitchName(word, &name)) {
            if (!options->archive.empty()) {
                *error = "unexpected argument " + word;
                return false;
            }
            options->archive = word;
            continue;
        }
        if (!kSwitches.count(name)) {
            *error = "unknown switch " + word;
            return false;
        }
        // The next word is taken as it stands, even with a leading '-': "-d -x" sets the
        // destination to "-x" and does not turn on extraction. A repeated -d overwrites the
        // earlier value, while each -f adds an entry.
        if (name == "d" || name == "f") {
            if (i + 1 >= argc) {
                *error = "missing value for " + word;
                return false;
            }
            (name == "d" ? options->destination : (options->files.emplace_back(), options->files.back())) =
                argv[++i];
        }
        options->flags.insert(name);
    }
    return true;
}

bool Confirm(const std::wstring& folder) {
    std::string prompt = "Extract logs from archive to folder:\n" + platform::ToUtf8(folder) +
                         "?\r\nPress Enter to continue or Esc to cancel.";
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    termios saved{};
    // This fails when input is a pipe or a file; the terminal setup is then skipped and the answer
    // is read from the stream.
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        // Without ICANON a key arrives at once instead of after Enter, which a bare Esc needs.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    int answer = -1;
    for (;;) {
        int c = std::getchar();
        // 27 is Esc. End of input counts as No, so a closed stdin neither loops forever nor starts
        // an extraction.
        if (c == EOF || c == 27 || c == 'N' || c == 'n') {
            answer = 0;
            break;
        }
        if (c == '\n' || c == '\r' || c == 'Y' || c == 'y') {
            answer = 1;
            break;
        }
    }
    // Terminal settings outlive the process, so the shell would otherwise be left without echo.
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs(answer ? " Yes\n" : " No\n", stdout);
    return answer == 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!Parse(argc, argv, &options, &error)) {
        std::printf("%s\n%s", error.c_str(), kUsage);
        return 0;
    }
    if (options.archive.empty()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    auto has = [&](const char* name) { return options.flags.count(name) != 0; };
    try {
        using ArchiveUnpacker::Operation;
        // -l wins over -x, and -x over -xc. The -f names select ExtractNamed only together with
        // -x.
        Operation operation = Operation::List;
        if (!has("l") && has("x"))
            operation = options.files.empty() ? Operation::ExtractAll : Operation::ExtractNamed;
        else if (!has("l") && has("xc"))
            operation = Operation::Recover;
        std::wstring archive = platform::FromUtf8(options.archive);
        std::wstring destination = platform::FromUtf8(options.destination);
        std::vector<std::wstring> names;
        for (const std::string& f : options.files)
            names.push_back(platform::FromUtf8(f));
        if (operation != Operation::List && has("s")) {
            // Used only in the prompt: "out" is shown as "out/" and an empty destination as the
            // archive's stem. The calls below get destination unchanged.
            std::wstring folder = destination.empty()
                                      ? ArchiveUnpacker::ArchiveStem(archive)
                                      : destination + (destination.back() == L'/' ? L"" : L"/");
            if (!Confirm(folder))
                return 0;
        }
        if (has("r"))
            ArchiveUnpacker::WalkArchives(stdout, operation, archive, destination, names);
        else
            ArchiveUnpacker::Run(stdout, operation, archive, destination, names, false);
    } catch (const HRXEx& e) {
        HRESULT hr = e.GetHr();
        const wchar_t* text = platform::SystemMessageText(static_cast<DWORD>(hr));
        std::string line = text ? platform::ToUtf8(text) : std::string();
        size_t star = line.find('*');
        if (star != std::string::npos)
            line.resize(star);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::printf("%s 0x%X\n", line.c_str(), static_cast<unsigned>(hr));
        // A POSIX exit status keeps eight bits, so the low byte is returned: 0x80070002 gives 2.
        // If that byte is zero, as in 0x80070100, the result is 1 so that the failure does not
        // read as success.
        return static_cast<int>(hr) & 0xFF ? static_cast<int>(hr) & 0xFF : 1;
    } catch (...) {
        return 5;
    }
    return 0;
}
