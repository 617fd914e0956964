/*
 * Builds two sample parsers, feeds them token lists and checks the converted values, error texts
 * and help output. Each parser owns its arguments as members and registers their addresses in its
 * constructor, so registration order decides which positional a token fills and how the usage text
 * is laid out. Parsing marks arguments as present and keeps their values, which is why each parse
 * gets a fresh object. Cases on argument files write real files to a temporary folder and pass
 * their paths after "@", while the others need no disk.
 */
#include "tools/cmdline/CmdLine.h"

#include "platform/base/Text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace cmdline;

namespace {

// The option set of the dump tool: a flag, two positionals, three value switches.
struct DumpOptions : StandardCommandLineParser {
    // Never given a default, so a line without it fails; the other arguments become optional
    // through SetDefault.
    ValueArg<int> pid{L"pid", L"process id", L"value"};
    ValueArg<std::wstring> outFile{L"out_file", L"file to write minidump to", L"value"};
    ValueArg<int> mode{L"m", L"mode", L"value"};
    ValueArg<int> exception{L"e", L"exception information", L"value"};
    ValueArg<int> thread{L"t", L"thread id", L"value"};
    // Collects what Show would print; mutable because Show is const.
    mutable std::wstring shown;

    explicit DumpOptions(bool argFiles = true) : StandardCommandLineParser(argFiles) {
        // Positionals fill in this order: in "42 /tmp/out.core" the first token goes to pid and
        // the second to outFile. Swapping the two calls would swap their meaning.
        AddArgument(Positional, &pid);
        AddArgument(Positional, &outFile);
        outFile.SetDefault(L"");
        AddArgument(Switch, &mode);
        mode.SetDefault(0);
        AddArgument(Switch, &exception);
        exception.SetDefault(0);
        AddArgument(Switch, &thread);
        thread.SetDefault(0);
    }
    // An empty banner keeps version text out of the compared output.
    std::wstring GetBanner() const override { return L""; }
    void Show(const std::wstring& text) const override { shown += text + L"\n"; }
};

// The archive tool's shape: flags and a repeatable switch, no argument files.
struct ArchiveOptions : StandardCommandLineParser {
    FlagArg extract{L"x", L"Extract files from archive"};
    ValueArg<CAString> archive{L"\"Archive name\"", L"Archive name", L"value"};
    ValueArg<CAString> destination{L"d", L"Destination path", L"value"};
    // Minimum 0 lets the switch be absent. Maximum -1 never equals the element count, so
    // CanAcceptValue stays true and repeats are collected.
    MultiValueArg<CAString, 0, -1> files{L"f", L"Files to extract", L"value"};

    ArchiveOptions() : StandardCommandLineParser(false) {
        AddArgument(Switch, &extract);
        AddArgument(Positional, &archive);
        archive.SetDefault(L"");
        AddArgument(Switch, &destination);
        destination.SetDefault(L"");
        AddArgument(Switch, &files);
    }
    std::wstring GetBanner() const override { return L""; }
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to
        // a literal.
        char tmpl[] = "/tmp/cmdline-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path Write(const std::string& name, const std::string& bytes) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a parser opens it.
        std::ofstream(path / name, std::ios::binary) << bytes;
        return path / name;
    }
};

} // namespace

TEST(CmdLine, ParsesValuesAndRefusesBadLinesWithTheirMessage) {
    struct Case {
        std::vector<std::wstring> tokens;
        bool ok;
        std::wstring error;
    };
    // A value switch takes the next token whatever it looks like: in "-m -t" the text "-t" goes to
    // the int conversion and is refused, instead of starting another switch. 99999999999 is
    // refused because it exceeds the int maximum of 2147483647. A repeated value switch is
    // reported with its second value, a repeated flag as already present.
    const Case cases[] = {
        {{L"42"}, true, L""},
        {{L"42", L"/tmp/out.core", L"-m", L"2", L"-E", L"140", L"/t", L"7"}, true, L""},
        {{}, false, L"Expected argument 'pid'."},
        {{L"abc"}, false, L"Argument 'pid' cannot accept parameter: 'abc'."},
        {{L"99999999999"}, false, L"Argument 'pid' cannot accept parameter: '99999999999'."},
        {{L"1", L"a", L"b"}, false, L"Unrecognized argument 'b'."},
        {{L"1", L"-m"}, false, L"Argument 'm' expects a parameter."},
        {{L"1", L"-m", L"1", L"-m", L"2"}, false, L"Argument 'm' cannot accept another parameter: '2'."},
        {{L"1", L"-v", L"-v"}, false, L"Argument 'v' already present."},
        {{L"1", L"-q"}, false, L"Unrecognized argument '-q'."},
        {{L"1", L"-m", L"-t"}, false, L"Argument 'm' cannot accept parameter: '-t'."},
    };
    for (const Case& c : cases) {
        // A shared object would carry present marks over, and a later "-m" would be refused as a
        // second value.
        DumpOptions options;
        EXPECT_EQ(options.ParseTokens(c.tokens), c.ok) << platform::ToUtf8(c.error);
        EXPECT_EQ(options.ErrorText(), c.error);
    }
    DumpOptions options;
    // Number conversion is lenient at both ends: " 12abc" skips the blank and stops at the first
    // non-digit, giving 12, and "+140" may carry its sign. Only text with no leading number, such
    // as "abc", is refused.
    ASSERT_TRUE(options.ParseTokens({L" 12abc", L"/tmp/x", L"-m", L"2", L"-e", L"+140", L"-T", L"7"}));
    EXPECT_EQ(options.pid.Value(), 12);
    EXPECT_EQ(options.outFile.Value(), L"/tmp/x");
    EXPECT_EQ(options.mode.Value(), 2);
    EXPECT_EQ(options.exception.Value(), 140);
    EXPECT_EQ(options.thread.Value(), 7);
    EXPECT_FALSE(options.VersionArg().IsPresent());
}

TEST(CmdLine, SlashNamesASwitchOnlyWhenOneBearsTheName) {
    ArchiveOptions options;
    // "/X" matches x regardless of case. No switch is called "var/log/a.kvla", so that token stays
    // positional, and "/out" is consumed as the value of "/d" before it could be taken for a name.
    ASSERT_TRUE(options.ParseTokens({L"/X", L"/var/log/a.kvla", L"/d", L"/out", L"-f", L"a", L"-F", L"b"}));
    EXPECT_TRUE(options.extract.IsPresent());
    EXPECT_EQ(options.archive.Value(), L"/var/log/a.kvla");
    EXPECT_EQ(options.destination.Value(), L"/out");
    EXPECT_EQ(options.files.Values(), (std::vector<std::wstring>{L"a", L"b"}));
    // Without argument files '@' is an ordinary positional token; one character too.
    ArchiveOptions at;
    ASSERT_TRUE(at.ParseTokens({L"@list"}));
    EXPECT_EQ(at.archive.Value(), L"@list");
    ArchiveOptions dash;
    ASSERT_TRUE(dash.ParseTokens({L"-"}));
    EXPECT_EQ(dash.archive.Value(), L"-");
}

TEST(CmdLine, UsageAndHelpLines) {
    DumpOptions dump;
    // Fails on purpose: the stored error then heads the usage text when GetUsageText gets an empty
    // message.
    dump.ParseTokens({});
    std::wstring program = CommandLineParser::GetProgramName();
    // Angle brackets mark the required pid, square brackets whatever may be left out. The version
    // flag comes first because the base constructor runs before the derived one adds its
    // arguments. Short forms such as "pid" are followed by two tabs, "out_file" with its eight
    // characters by one.
    EXPECT_EQ(dump.GetUsageText(L""), L"Expected argument 'pid'.\n\n" + program +
                                          L" [@argfile] [-v] <pid> [out_file] [-m <value>] [-e <value>] [-t <value>]"
                                          L"\n\n@argfile\tRead arguments from a file.\n"
                                          L"-v\t\tversion\npid\t\tprocess id\nout_file\tfile to write minidump to\n"
                                          L"-m <value>\tmode\n-e <value>\texception information\n-t <value>\tthread id\n");
    ArchiveOptions archive;
    // Nothing was parsed, so the passed message leads. The "@argfile" parts are absent because
    // this parser disallows argument files.
    EXPECT_EQ(archive.GetUsageText(L"note"),
              L"note\n\n" + program + L" [-v] [-x] [\"Archive name\"] [-d <value>] [-f <value>]...\n\n"
                                      L"-v\t\tversion\n-x\t\tExtract files from archive\n\"Archive name\"\tArchive "
                                      L"name\n-d <value>\tDestination path\n-f <value>\tFiles to extract\n");
}

TEST(CmdLine, HandleStandardShowsVersionUsageOrGoesOn) {
    DumpOptions version;
    // The line is valid, yet HandleStandard returns false: a version request ends the run. The
    // shown text is the empty banner plus the newline added by Show.
    version.ParseTokens({L"-v", L"5"});
    EXPECT_FALSE(version.HandleStandard());
    EXPECT_EQ(version.shown, L"\n");
    DumpOptions good;
    good.ParseTokens({L"5"});
    EXPECT_TRUE(good.HandleStandard());
    DumpOptions bad;
    bad.ParseTokens({L"x"});
    EXPECT_FALSE(bad.HandleStandard());
    EXPECT_NE(bad.shown.find(L"Argument 'pid' cannot accept parameter: 'x'.\n\n"), std::wstring::npos);
}

TEST(CmdLine, ArgumentFileTextIsSplitAtBlanksOutsideQuotes) {
    // Quotes group blanks and are dropped, even inside a word: x""y becomes xy. An empty pair
    // yields no token, and an unclosed quote runs to the end of the text.
    EXPECT_EQ(CommandLineParser::SplitArgText(L"  a \"b c\"\tx\"\"y \"\" \"q"),
              (std::vector<std::wstring>{L"a", L"b c", L"xy", L"q"}));
}

TEST(CmdLine, ArgumentFilesInEveryEncodingAndTheirErrors) {
    TempDir dir;
    // UTF-16LE with its mark, line ends as blanks.
    std::string utf16 = "\xFF\xFE" + platform::ToUtf16LE(L"77\r\n\"out file\"\r\n-m 2");
    auto wide = dir.Write("wide.args", utf16);
    DumpOptions fromWide;
    ASSERT_TRUE(fromWide.ParseTokens({L"@" + platform::FromUtf8(wide.string())})) << platform::ToUtf8(fromWide.ErrorText());
    EXPECT_EQ(fromWide.pid.Value(), 77);
    EXPECT_EQ(fromWide.outFile.Value(), L"out file");
    EXPECT_EQ(fromWide.mode.Value(), 2);

    // A nested file is found beside the file that names it; the current folder comes back.
    dir.Write("inner.args", "-t 9");
    // The 5 must precede the nested file: inner.args ends with its own check for required
    // arguments, and pid has to be set by then.
    auto outer = dir.Write("outer.args", "5 @inner.args");
    auto before = std::filesystem::current_path();
    DumpOptions nested;
    ASSERT_TRUE(nested.ParseTokens({L"@" + platform::FromUtf8(outer.string())})) << platform::ToUtf8(nested.ErrorText());
    EXPECT_EQ(nested.thread.Value(), 9);
    EXPECT_EQ(std::filesystem::current_path(), before);

    // One or two bytes are plain text, even when they look like a mark.
    auto tiny = dir.Write("tiny.args", "8");
    DumpOptions fromTiny;
    ASSERT_TRUE(fromTiny.ParseTokens({L"@" + platform::FromUtf8(tiny.string())}));
    EXPECT_EQ(fromTiny.pid.Value(), 8);

    // The explicit length keeps the zero byte. Without it the string would end after the two mark
    // bytes, and so short a file counts as plain text.
    auto big = dir.Write("big.args", std::string("\xFE\xFF\x00\x35", 4));
    std::wstring bigPath = platform::FromUtf8(big.string());
    DumpOptions fromBig;
    EXPECT_FALSE(fromBig.ParseTokens({L"@" + bigPath}));
    EXPECT_EQ(fromBig.ErrorText(), L"File " + bigPath + L" is in big-endian unicode format");

    DumpOptions missing;
    EXPECT_FALSE(missing.ParseTokens({L"@nowhere.args"}));
    EXPECT_EQ(missing.ErrorText(), L"File not found: nowhere.args");
    DumpOptions folder;
    std::wstring folderPath = platform::FromUtf8(dir.path.string());
    // A folder can't be read as an argument file and gets the same message as a missing one, with
    // the path as given, minus the "@".
    EXPECT_FALSE(folder.ParseTokens({L"@" + folderPath}));
    EXPECT_EQ(folder.ErrorText(), L"File not found: " + folderPath);

    // The file's pass ends with its own check: a pid given after it is too late.
    auto onlyMode = dir.Write("mode.args", "-m 2");
    DumpOptions late;
    EXPECT_FALSE(late.ParseTokens({L"@" + platform::FromUtf8(onlyMode.string()), L"5"}));
    EXPECT_EQ(late.ErrorText(), L"Expected argument 'pid'.");
}
