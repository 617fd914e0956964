/*
 * Matches command line tokens to registered arguments and produces the banner, usage and help
 * text. Both Parse forms turn argv into wide tokens for ParseTokens, which fills the arguments one
 * by one; a token naming an argument file goes through ReadArgFile, LoadArgText and SplitArgText
 * and back into ParseTokens. The first failure stops the parse and leaves its text in m_error,
 * which GetUsageText can show. HandleStandard reads m_error and the version switch, so it belongs
 * after Parse.
 */
#include "tools/cmdline/CmdLine.h"

#include "platform/base/Text.h"
#include "platform/resources/Module.h"
#include "platform/resources/Version.h"

#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace cmdline {

namespace {

bool SameName(const std::wstring& a, const std::wstring& b, bool caseSensitive) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (!caseSensitive) {
            x = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(x)));
            y = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(y)));
        }
        if (x != y)
            return false;
    }
    return true;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty string matches everywhere and
// the loop would not end.
std::wstring ReplaceAll(std::wstring text, const std::wstring& what, const std::wstring& with) {
    for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::wstring ModulePath() {
    wchar_t path[4096] = {0};
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    return std::wstring(path, n);
}

std::wstring VersionString(const std::vector<unsigned char>& block, const wchar_t* field) {
    // Strings are looked up in this one table; a module that keeps them under another gives empty
    // text. The result is copied out because text points into block.
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + field;
    LPVOID text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), &text, &length) || !text || length == 0)
        return L"";
    return std::wstring(static_cast<const wchar_t*>(text));
}

} // namespace

bool Argument::HasName(const std::wstring& name) const {
    for (const std::wstring& n : m_names)
        if (SameName(n, name, IsCaseSensitive()))
            return true;
    return false;
}

// A required argument without a prefix is put in angle brackets, an optional one in square
// brackets. With prefix - and names o and out, an optional switch without a value name gives
// [-o|out], the prefix standing only before the first name.
std::wstring Argument::UsageForm(const std::wstring& prefix, bool optional, const std::wstring& valueName) const {
    std::wstring usage;
    bool bracket = prefix.empty() && !optional;
    if (optional)
        usage += L"[";
    usage += prefix;
    if (bracket)
        usage += L"<";
    for (size_t i = 0; i < m_names.size(); ++i)
        usage += (i ? L"|" : L"") + m_names[i];
    if (!valueName.empty())
        usage += L" <" + valueName + L">";
    if (bracket)
        usage += L">";
    if (optional)
        usage += L"]";
    return usage;
}

std::wstring Argument::HelpForm(const std::wstring& prefix, const std::wstring& valueName) const {
    // An empty result makes GetUsageText leave the argument out of its list.
    if (m_description.empty())
        return L"";
    std::wstring left = prefix + PrimaryName();
    if (!prefix.empty() && !valueName.empty())
        left += L" <" + valueName + L">";
    std::wstring help = left + L"\t";
    // With tab stops every 8 columns, a left side under 8 characters needs a second tab to reach
    // column 16, where one tab takes those of 8 to 15.
    if (left.size() < 8)
        help += L"\t";
    return help + m_description;
}

bool ConvertValue(const std::wstring& text, std::wstring* value) {
    *value = text;
    return true;
}

bool ConvertValue(const std::wstring& text, int* value) {
    std::wistringstream in(text);
    int number = 0;
    in >> number;
    // Text that does not start with a number, or a number too big for int, fails and leaves the
    // caller's value as it was.
    if (in.fail())
        return false;
    *value = number;
    return true;
}

bool ConvertValue(const std::wstring& text, unsigned long long* value) {
    std::wistringstream in(text);
    std::wstring word;
    in >> word;
    // Signs are refused up front because a stream reads -1 into an unsigned type by wrapping it,
    // without failing.
    if (word.empty() || word[0] == L'-' || word[0] == L'+')
        return false;
    // 0x1F loses its prefix and 1F is read as hexadecimal, giving 31; without the prefix the word
    // is read as decimal.
    bool hex = word.size() > 2 && word[0] == L'0' && (word[1] == L'x' || word[1] == L'X');
    std::wistringstream number(hex ? word.substr(2) : word);
    unsigned long long v = 0;
    if (hex)
        number >> std::hex;
    number >> v;
    if (number.fail())
        return false;
    *value = v;
    return true;
}

bool CommandLineParser::Parse(int argc, char** argv) {
    std::vector<std::wstring> tokens;
    for (int i = 1; i < argc; ++i)
        tokens.push_back(platform::FromUtf8(argv[i]));
    return ParseTokens(tokens);
}

bool CommandLineParser::Parse(int argc, wchar_t** argv) {
    std::vector<std::wstring> tokens;
    for (int i = 1; i < argc; ++i)
        tokens.emplace_back(argv[i]);
    return ParseTokens(tokens);
}

Argument* CommandLineParser::FindSwitch(const std::wstring& name) const {
    for (const auto& [kind, argument] : m_entries)
        if (kind == Switch && argument->HasName(name))
            return argument;
    return nullptr;
}

// The first positional with room takes the token, so values fill them in the order of m_entries,
// moving on when CanAcceptValue turns false.
Argument* CommandLineParser::FindPositional() const {
    for (const auto& [kind, argument] : m_entries)
        if (kind == Positional && argument->TakesValue() && argument->CanAcceptValue())
            return argument;
    return nullptr;
}

bool CommandLineParser::ParseTokens(const std::vector<std::wstring>& tokens) {
    m_error.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::wstring& token = tokens[i];
        Argument* argument = nullptr;
        bool isSwitch = false;
        // A dash followed by more text marks a switch, so an unknown one is an error, while a
        // slash does so only when the name is known; /tmp/x can thus be a positional value. A lone
        // dash is treated as a value too.
        if (token.size() > 1 && (token[0] == L'-' || (token[0] == L'/' && FindSwitch(token.substr(1))))) {
            argument = FindSwitch(token.substr(1));
            isSwitch = true;
        } else if (m_argFilesAllowed && token.size() > 1 && token[0] == L'@') {
            if (!ReadArgFile(token.substr(1)))
                return false;
            continue;
        } else {
            argument = FindPositional();
        }
        if (!argument) {
            m_error = L"Unrecognized argument '" + token + L"'.";
            return false;
        }
        if (argument->TakesValue()) {
            std::wstring value = token;
            // A switch takes the next token whatever it looks like, so -n -5 gives n the value -5.
            // Moving i keeps that token from being parsed again.
            if (isSwitch) {
                if (i + 1 >= tokens.size()) {
                    m_error = L"Argument '" + argument->PrimaryName() + L"' expects a parameter.";
                    return false;
                }
                value = tokens[++i];
            }
            if (!argument->CanAcceptValue()) {
                m_error = L"Argument '" + argument->PrimaryName() + L"' cannot accept another parameter: '" +
                          value + L"'.";
                return false;
            }
            if (!argument->SetValue(value)) {
                m_error = L"Argument '" + argument->PrimaryName() + L"' cannot accept parameter: '" + value + L"'.";
                return false;
            }
        } else if (argument->IsPresent()) {
            m_error = L"Argument '" + argument->PrimaryName() + L"' already present.";
            return false;
        }
        argument->SetPresent();
    }
    // Checked only when the tokens are used up, since a required argument may come anywhere among
    // them.
    for (const auto& entry : m_entries) {
        if (!entry.second->IsSatisfied()) {
            m_error = L"Expected argument '" + entry.second->PrimaryName() + L"'.";
            return false;
        }
    }
    return true;
}

// A quote switches quoting on or off and is dropped, even inside a word: a"b c"d gives the one
// token ab cd. A quote cannot be escaped, an empty pair gives no token, and an unclosed quote runs
// to the end.
std::vector<std::wstring> CommandLineParser::SplitArgText(const std::wstring& text) {
    std::vector<std::wstring> tokens;
    std::wstring current;
    bool quoted = false;
    for (wchar_t c : text) {
        if (c == L'"') {
            quoted = !quoted;
        } else if (!quoted && (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n')) {
            if (!current.empty())
                tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        tokens.push_back(current);
    return tokens;
}

bool CommandLineParser::LoadArgText(const std::wstring& path, std::wstring* text) {
    std::string file = platform::ToUtf8(path);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        m_error = L"Failed to open file " + path;
        return false;
    }
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec) {
        m_error = L"Failed to get file information for " + path;
        return false;
    }
    if (size >= (uintmax_t(1) << 32)) {
        m_error = L"File " + path + L" is too large";
        return false;
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    // The size test lets an empty file pass as empty text; a file that turns out shorter than its
    // reported size fails the read.
    if (size && !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        m_error = L"Failed to map view of file " + path;
        return false;
    }
    text->clear();
    if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        *text = platform::FromUtf16LE(std::string_view(bytes).substr(2));
    } else if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
               static_cast<unsigned char>(bytes[1]) == 0xFF) {
        m_error = L"File " + path + L" is in big-endian unicode format";
        return false;
    } else {
        *text = platform::FromUtf8(bytes);
    }
    for (wchar_t& c : *text)
        if (c == L'\r' || c == L'\n')
            c = L' ';
    return true;
}

bool CommandLineParser::ReadArgFile(const std::wstring& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path file(platform::ToUtf8(name));
    if (!fs::exists(file, ec) || fs::is_directory(file, ec)) {
        m_error = L"File not found: " + name;
        return false;
    }
    // Made absolute before the directory changes, since a relative name would no longer lead to
    // the file.
    fs::path full = fs::absolute(file, ec);
    fs::path previous = fs::current_path(ec);
    // Argument files named inside this one are found beside it.
    fs::current_path(full.parent_path(), ec);
    std::wstring text;
    // The result is held until the directory has been put back, on failure too, because the whole
    // process shares it. ParseTokens may come back here for nested files, each call returning to
    // the directory it found.
    bool ok = LoadArgText(platform::FromUtf8(full.string()), &text) && ParseTokens(SplitArgText(text));
    fs::current_path(previous, ec);
    return ok;
}

std::wstring CommandLineParser::GetProgramName() {
    std::wstring path = ModulePath();
    size_t slash = path.find_last_of(L"/\\");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // Only the last extension goes, so my.tool.exe gives my.tool; a leading dot, as in .tool, does
    // not count as one.
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.resize(dot);
    return name;
}

std::wstring CommandLineParser::GetBanner() const {
    std::wstring path = ModulePath();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (!size)
        return L"";
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data()))
        return L"";
    std::wstring copyright = VersionString(block, L"LegalCopyright");
    copyright = ReplaceAll(ReplaceAll(copyright, L"(c)", L"\u00A9"), L"(r)", L"\u00AE");
    // The full stop closes the notice before the sentence that is added after it.
    if (copyright.empty() || copyright.back() != L'.')
        copyright += L".";
    return VersionString(block, L"ProductName") + L" version " + VersionString(block, L"FileVersion") + L"\n" +
           copyright + L" All rights reserved.\n";
}

// Text goes out as UTF-8 with one more line break, so a banner, which ends in one, is followed by
// an empty line.
void CommandLineParser::Show(const std::wstring& text) const {
    std::string bytes = platform::ToUtf8(text) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

std::wstring CommandLineParser::GetUsageText(const std::wstring& message) const {
    std::wstring text;
    std::wstring banner = GetBanner();
    if (!banner.empty())
        text += banner + L"\n";
    if (!message.empty())
        text += message + L"\n\n";
    else if (!m_error.empty())
        text += m_error + L"\n\n";
    text += GetProgramName();
    if (m_argFilesAllowed)
        text += L" [@argfile]";
    for (const auto& [kind, argument] : m_entries)
        text += L" " + argument->GetUsage(kind == Switch ? L"-" : L"");
    text += L"\n\n";
    if (m_argFilesAllowed)
        text += L"@argfile\tRead arguments from a file.\n";
    for (const auto& [kind, argument] : m_entries) {
        std::wstring help = argument->GetHelp(kind == Switch ? L"-" : L"");
        if (!help.empty())
            text += help + L"\n";
    }
    return text;
}

// True tells the caller to go on; false means the answer has already been printed. The version
// switch is looked at before m_error, because asking for the version alone may leave required
// arguments missing, which ParseTokens reports as an error.
bool CommandLineParser::HandleStandard() {
    if (m_version && m_version->IsPresent()) {
        Show(GetBanner());
        return false;
    }
    if (m_error.empty()) {
        if (IsConsoleProgram())
            Show(GetBanner());
        return true;
    }
    Show(GetUsageText(L""));
    return false;
}

// The switch is a member registered by address, so ParseTokens marks it like any other argument,
// and m_version lets HandleStandard find it.
StandardCommandLineParser::StandardCommandLineParser(bool argFilesAllowed) : CommandLineParser(argFilesAllowed) {
    AddArgument(Switch, &m_versionArg);
    m_version = &m_versionArg;
}

} // namespace cmdline
