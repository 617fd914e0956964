// JournalUnpack: lists and extracts the log compressor's ".kvla" archives.
//   JournalUnpack [-v] [-x] [-xc] [-l] ["Archive name"] [-r] [-d <value>] [-f <value>]... [-reg] [-unreg] [-s]
// Listing is the default; -x extracts (every entry, or the first entry starting with
// each -f name), -xc recovers what it can of a damaged archive, -r treats the
// archive argument as a folder to search, -d names the destination, -s asks first.
// -reg and -unreg add and remove the desktop's association of ".kvla" files with this
// program (opening one extracts it beside itself; with -s after asking).
#include "tools/JournalUnpack/ArchiveUnpacker.h"
#include "tools/cmdline/CmdLine.h"

#include "Common/HRX.h"
#include "platform/base/Message.h"
#include "platform/base/Text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <termios.h>
#include <unistd.h>

using namespace cmdline;

namespace {

// The program's texts by their ids.
const std::map<int, std::wstring>& Texts() {
    // Built on the first call and kept until the program ends, so references handed out by Text
    // stay valid.
    static const std::map<int, std::wstring> texts = {
        {102, L"Confirm extraction"},
        {106, L"x"},
        {107, L"Extract files from archive"},
        {108, L"xc"},
        {109, L"Extract all files from corrupted archive"},
        {110, L"l"},
        {111, L"List archive contents"},
        {112, L"\"Archive name\""},
        {113, L"Archive name or path for recursive archives search if key /r is specified"},
        {114, L"r"},
        {115, L"Recursive archives search"},
        {116, L"d"},
        {117, L"Destination path"},
        {118, L"f"},
        {119, L"Files to extract"},
        {120, L"s"},
        {121, L"Register archive file extension"},
        {122, L"reg"},
        {123, L"Extract logs from archive to folder:\n%s?\r\nPress Enter to continue or Esc to cancel."},
        {124, L"Yes"},
        {125, L"No"},
        {126, L"Unregister archive file extension"},
        {127, L"unreg"},
    };
    return texts;
}

// An id that is not in the table throws std::out_of_range, which main turns into a failing exit
// code.
const std::wstring& Text(int id) { return Texts().at(id); }

// The switches and their help texts come from the text table. The usage line shows them in the
// order in which the constructor adds them, so moving an AddArgument call can change that line.
struct CUnpackerCmdLine : StandardCommandLineParser {
    FlagArg extract{Text(106), Text(107)};
    FlagArg recover{Text(108), Text(109)};
    FlagArg list{Text(110), Text(111)};
    ValueArg<CAString> archive{Text(112), Text(113), L"value"};
    FlagArg recursive{Text(114), Text(115)};
    ValueArg<CAString> destination{Text(116), Text(117), L"value"};
    MultiValueArg<CAString, 0, -1> files{Text(118), Text(119), L"value"};
    FlagArg reg{Text(122), Text(121)};
    FlagArg unreg{Text(127), Text(126)};
    FlagArg confirm{Text(120), Text(102)};

    CUnpackerCmdLine() : StandardCommandLineParser(false) {
        AddArgument(Switch, &extract);
        AddArgument(Switch, &recover);
        AddArgument(Switch, &list);
        AddArgument(Positional, &archive);
        // The empty default lets main read the value without asking whether it was given. The
        // destination relies on the same: empty means a folder beside the archive.
        archive.SetDefault(L"");
        AddArgument(Switch, &recursive);
        AddArgument(Switch, &destination);
        destination.SetDefault(L"");
        AddArgument(Switch, &files);
        AddArgument(Switch, &reg);
        AddArgument(Switch, &unreg);
        AddArgument(Switch, &confirm);
    }

    // Needs an archive or one of the registration switches. Without them the usage is printed and
    // false tells main to stop with exit code 0.
    bool Validate() {
        if (archive.IsPresent() || reg.IsPresent() || unreg.IsPresent())
            return HandleStandard();
        Show(GetUsageText(L""));
        return false;
    }
};

// Returns true for Enter or Y and false for Esc, N, end of input or a zero byte. Other keys are
// ignored and the loop keeps waiting.
bool Confirm(const std::wstring& folder) {
    const std::wstring& prompt = Text(123);
    // The prompt is split at its placeholder and printed in pieces, so a percent sign in the
    // folder name is shown as it stands and not read as a format.
    size_t at = prompt.find(L"%s");
    std::string before = platform::ToUtf8(prompt.substr(0, at)), after = platform::ToUtf8(prompt.substr(at + 2));
    std::string path = platform::ToUtf8(folder);
    std::printf("%s%s%s", before.c_str(), path.c_str(), after.c_str());
    // The prompt does not end with a line end, so it has to be pushed out before the program
    // waits.
    std::fflush(stdout);
    termios saved{};
    // Fails when standard input is a pipe or a file. The terminal mode is then left alone and the
    // answer is read from the stream in the same way.
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        // Without ICANON a single key arrives at once, with no Enter needed. ECHO is switched off
        // because the chosen word is printed below instead.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    int answer = -1;
    for (;;) {
        int c = std::getchar();
        if (c == EOF || c == 0) {
            answer = -1; // cancelled without an echo
            break;
        }
        if (c == 27 || c == 'N' || c == 'n') {
            answer = 0;
            break;
        }
        if (c == '\n' || c == '\r' || c == 'Y' || c == 'y') {
            answer = 1;
            break;
        }
    }
    // The saved mode must be put back on each way out of the loop, or the shell would be left
    // without echo.
    if (terminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // Only a real choice is echoed, as " Yes" or " No"; a cancelled prompt prints nothing.
    if (answer >= 0) {
        std::string echo = platform::ToUtf8(Text(answer ? 124 : 125));
        std::printf(" %s\n", echo.c_str());
    }
    return answer == 1;
}

// The desktop's data folder of the caller: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path DataHome() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data)
        return data;
    const char* home = std::getenv("HOME");
    // With neither variable set there is no place to write, so both registering and unregistering
    // fail here.
    if (!home || !*home)
        throw HRXEx(E_FAIL);
    return std::filesystem::path(home) / ".local" / "share";
}

const char kMimeType[] = "application/x-kvla";

// Register and Unregister both take their paths from these two functions, which keeps what is
// removed equal to what was written.
std::filesystem::path DesktopEntry() { return DataHome() / "applications" / "kvla_auto_file.desktop"; }
std::filesystem::path MimePackage() { return DataHome() / "mime" / "packages" / "kvla_auto_file.xml"; }

// Registering replaces what an earlier registration wrote.
void Register(bool confirm) {
    char self[4096];
    // readlink adds no terminator, so one byte is held back and the string is built from the
    // returned length.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw HRXEx(E_FAIL);
    std::string program(self, static_cast<size_t>(n));
    std::error_code ec;
    // Errors are not examined at this point. A folder that could not be created makes the stream
    // below fail to open, and the final check reports that.
    std::filesystem::create_directories(DesktopEntry().parent_path(), ec);
    std::filesystem::create_directories(MimePackage().parent_path(), ec);
    std::ofstream entry(DesktopEntry(), std::ios::trunc);
    // The desktop replaces %f with the path of the opened file. The entry asks for a terminal,
    // which the progress output and the question of -s need. With confirm set the command ends in
    // "-x -s %f", otherwise in "-x %f".
    entry << "[Desktop Entry]\nType=Application\nName=Unpack kvla\nNoDisplay=true\nTerminal=true\n"
          << "MimeType=" << kMimeType << ";\nExec=\"" << program << "\" -x " << (confirm ? "-s " : "") << "%f\n";
    std::ofstream mime(MimePackage(), std::ios::trunc);
    mime << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
         << "  <mime-type type=\"" << kMimeType << "\">\n    <comment>kvla_auto_file</comment>\n"
         << "    <glob pattern=\"*.kvla\"/>\n  </mime-type>\n</mime-info>\n";
    // Flushing forces the buffered text to disk, so a failed open or write is noticed while it can
    // still be reported.
    if (!entry.flush() || !mime.flush())
        throw HRXEx(E_FAIL);
}

// Removing a file that does not exist is no error, so unregistering twice also succeeds.
void Unregister() {
    std::error_code ec;
    std::filesystem::remove(DesktopEntry(), ec);
    std::filesystem::remove(MimePackage(), ec);
}

// A process exit status keeps eight bits, so only the low byte is used: 0x80070002 gives 2 and
// 0x80070057 gives 87. A low byte of zero becomes 1, because 0 would look like success.
int ExitCode(HRESULT hr) {
    int low = static_cast<int>(hr) & 0xFF;
    return low ? low : 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Built inside the try block so that an exception from the setup or the parsing also ends
        // in an exit code.
        CUnpackerCmdLine options;
        options.Parse(argc, argv);
        if (!options.Validate())
            return 0;
        auto has = [](const Argument& a) { return a.IsPresent(); };
        bool x = has(options.extract), xc = has(options.recover), l = has(options.list);
        bool reg = has(options.reg), unreg = has(options.unreg);
        // -l outranks registration, and -reg outranks -unreg when both are given.
        if (!l && (reg || unreg)) {
            if (reg)
                Register(has(options.confirm));
            else
                Unregister();
            return 0;
        }
        using ArchiveUnpacker::Operation;
        // Listing stays in force unless -x or -xc is given without -l. With both, -x wins, and -f
        // names matter only for it.
        Operation operation = Operation::List;
        if (!l && x)
            operation = options.files.Values().empty() ? Operation::ExtractAll : Operation::ExtractNamed;
        else if (!l && xc)
            operation = Operation::Recover;
        const std::wstring& archive = options.archive.Value();
        const std::wstring& destination = options.destination.Value();
        if (operation != Operation::List && has(options.confirm)) {
            // Builds the folder name for the question only; nothing has been created yet, so a
            // refusal leaves the disk unchanged.
            std::wstring folder = destination.empty()
                                      ? ArchiveUnpacker::ArchiveStem(archive)
                                      : destination + (destination.back() == L'/' ? L"" : L"/");
            if (!Confirm(folder))
                return 0;
        }
        // A single archive passes false and extracts straight into the destination, while the walk
        // gives each archive its own subfolder.
        if (has(options.recursive))
            ArchiveUnpacker::WalkArchives(stdout, operation, archive, destination, options.files.Values());
        else
            ArchiveUnpacker::Run(stdout, operation, archive, destination, options.files.Values(), false);
    } catch (const HRXEx& e) {
        HRESULT hr = e.GetHr();
        const wchar_t* text = platform::SystemMessageText(static_cast<DWORD>(hr));
        std::string line = text ? platform::ToUtf8(text) : std::string();
        // The message is cut at its first star, and trailing line ends are removed so that the
        // code stays on the same line. If the system knows no text, only the code is printed.
        size_t star = line.find('*');
        if (star != std::string::npos)
            line.resize(star);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::printf("%s 0x%X\n", line.c_str(), static_cast<unsigned>(hr));
        return ExitCode(hr);
    } catch (...) {
        return ExitCode(E_FAIL);
    }
    return 0;
}
