// Registry scripts and the reg tool: the .reg layout read and written exactly, export
// and import round trip, malformed files rejected with their line and no change.
#include "platform/registry/RegScript.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryStore.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace platform::registry;

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Builds the bytes a terminated string value is stored as: UTF-16LE text and then two zero bytes,
// so L"x" gives 78 00 00 00. The terminator is added by count because a "\0\0" literal would
// convert to an empty std::string.
std::string Sz(const std::wstring& text) {
    return platform::ToUtf16LE(text) + std::string(2, '\0');
}

// The values are compared by position, so a line added to the script needs its row at the same
// place in the table below. In Raw the last quote follows a backslash but also ends the line, so
// it closes the string and the backslash stays in the data; in Text the same pair in mid-line is
// an escaped quote.
TEST(RegScript, ParsesEveryValueForm) {
    std::string script = kHeader + "; a comment\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Form]\n"
                                   "@=\"default\"\n"
                                   "\"Text\"=\"a \\\\ b \\\" c\"\n"
                                   "\"Raw\"=\"C:\\Suite\\\"\n"
                                   "\"Count\"=dword:0000000a\n"
                                   "\"Blob\"=hex:01,FF,0\n"
                                   "\"Empty\"=hex:\n"
                                   "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
                                   "\"Multi\"=hex(7):61,00,00,00,\\\r\n"
                                   "  62,00,00,00,00,00\n"
                                   "\"Big\"=hex(b):01,00,00,00,00,00,00,00\n"
                                   "\"Gone\"=-\n"
                                   "\"Name \\\"q\\\"\"=\"x\"\n"
                                   "[-HKCR\\Old.Class]\n"
                                   "[HKCU\\Software]\n";
    std::vector<ScriptKey> keys;
    int line = 0;
    std::string error;
    ASSERT_TRUE(ParseRegScript(script, &keys, &line, &error)) << line << ": " << error;
    // A bracketed line makes one entry whether it sets or removes a key. Short root names come out
    // in full, and HKCR becomes the Classes key under HKEY_LOCAL_MACHINE\SOFTWARE.
    ASSERT_EQ(3u, keys.size());
    EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Form", keys[0].path);
    EXPECT_TRUE(keys[1].remove);
    EXPECT_EQ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Old.Class", keys[1].path);
    EXPECT_EQ("HKEY_CURRENT_USER\\Software", keys[2].path);
    struct Expect {
        const char* name;
        DWORD type;
        std::string data;
        bool remove;
    };
    // Rows with zero bytes inside pass an explicit length, otherwise the literal would end at the
    // first zero. Blob ends in a one-digit byte, 0, which is read as 00, and Multi joins two lines
    // into 10 bytes across a CRLF continuation.
    const Expect expect[] = {
        {"", REG_SZ, Sz(L"default"), false},
        {"Text", REG_SZ, Sz(L"a \\ b \" c"), false},
        {"Raw", REG_SZ, Sz(L"C:\\Suite\\"), false},
        {"Count", REG_DWORD, std::string("\x0a\0\0\0", 4), false},
        {"Blob", REG_BINARY, std::string("\x01\xff\x00", 3), false},
        {"Empty", REG_BINARY, std::string(), false},
        {"Expand", REG_EXPAND_SZ, Sz(L"%A%"), false},
        {"Multi", REG_MULTI_SZ, std::string("a\0\0\0b\0\0\0\0\0", 10), false},
        {"Big", REG_QWORD, std::string("\x01\0\0\0\0\0\0\0", 8), false},
        {"Gone", 0, std::string(), true},
        {"Name \"q\"", REG_SZ, Sz(L"x"), false},
    };
    // This must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(std::size(expect), keys[0].values.size());
    for (size_t i = 0; i < std::size(expect); ++i) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(expect[i].name, keys[0].values[i].name);
        EXPECT_EQ(expect[i].remove, keys[0].values[i].remove);
        // A removal has no type or data to check; the 0 and the empty string in its row are only
        // fillers.
        if (!expect[i].remove) {
            EXPECT_EQ(expect[i].type, keys[0].values[i].type);
            EXPECT_EQ(expect[i].data, keys[0].values[i].data);
        }
    }
}

// The parser gives names back as UTF-8 but string data as UTF-16LE bytes, so the two expectations
// use different encodings for the same kind of text.
TEST(RegScript, ReadsUtf16WithBom) {
    std::string utf8 = kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wide]\r\n\"Ü\"=\"ß\"\r\n";
    // FF FE is the little-endian byte order mark. The header is converted along with the rest, so
    // it has to be recognised after decoding.
    std::string bytes = "\xFF\xFE" + platform::ToUtf16LE(platform::FromUtf8(utf8));
    std::vector<ScriptKey> keys;
    int line;
    std::string error;
    ASSERT_TRUE(ParseRegScript(bytes, &keys, &line, &error)) << error;
    ASSERT_EQ(1u, keys.size());
    ASSERT_EQ(1u, keys[0].values.size());
    EXPECT_EQ("Ü", keys[0].values[0].name);
    EXPECT_EQ(Sz(L"ß"), keys[0].values[0].data);
}

TEST(RegScript, MalformedFilesNameTheirLine) {
    struct Case {
        const char* what;
        std::string text;
        int line;
    };
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bad]\n";
    const Case cases[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n", 1},
        {"old header", "REGEDIT4\n", 1},
        {"empty file", "", 1},
        {"unknown root", kHeader + "[HKEY_NOWHERE\\X]\n", 3},
        {"unclosed key", kHeader + "[HKEY_LOCAL_MACHINE\\X\n", 3},
        {"value before key", kHeader + "\"a\"=\"b\"\n", 3},
        {"unclosed name", kHeader + key + "\"a=\"b\"\n", 4},
        {"no equals", kHeader + key + "\"a\" \"b\"\n", 4},
        {"unclosed string", kHeader + key + "\"a\"=\"b\n", 4},
        {"dword too long", kHeader + key + "\"a\"=dword:123456789\n", 4},
        {"dword not hex", kHeader + key + "\"a\"=dword:12g4\n", 4},
        {"bad hex byte", kHeader + key + "\"a\"=hex:01,zz\n", 4},
        {"hex byte too big", kHeader + key + "\"a\"=hex:100\n", 4},
        {"bad hex type", kHeader + key + "\"a\"=hex(q):01\n", 4},
        {"bad continued hex", kHeader + key + "\"a\"=hex:01,\\\n  02,x\n", 4},
        {"continued past end", kHeader + key + "\"a\"=hex:01,\\\n", 4},
        {"unknown data", kHeader + key + "\"a\"=word:1\n", 4},
        {"value under deleted key", kHeader + "[-HKLM\\SOFTWARE\\Bad]\n\"a\"=\"b\"\n", 4},
        {"garbage line", kHeader + key + "\"ok\"=\"1\"\nnonsense\n", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScriptKey> keys;
        int line = 0;
        std::string error;
        EXPECT_FALSE(ParseRegScript(c.text, &keys, &line, &error));
        EXPECT_EQ(c.line, line);
        EXPECT_FALSE(error.empty());
        // Nothing parsed before the error may reach the caller. The "garbage line" case checks
        // this best, as a complete key and value come before its bad line.
        EXPECT_TRUE(keys.empty());
    }
}

// Runs the built reg program as a separate command and checks its exit status and output. The
// tests keep to different keys under HKLM\SOFTWARE, so they do not rely on each other's data.
class RegTool : public ::testing::Test {
protected:
    // Without a status pointer the command must exit 0, and its output is shown if it does not.
    // With one, the check is left to the caller. The arguments go through a shell, so a path needs
    // single quotes or doubled backslashes.
    std::string Reg(const std::string& args, int* status = nullptr) {
        std::string out;
        int rc = testsupport::RunCommand(testsupport::BinPath("reg") + " " + args, &out);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(0, rc) << args << "\n" << out;
        return out;
    }
    // With no text it only builds the path and creates nothing. That matters to export, which
    // would find an existing file and need /y or an answer.
    std::string File(const std::string& name, const std::string& text = std::string()) {
        std::string path = platform::MachinePath(name);
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before a command reads it.
        if (!text.empty())
            std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A file that cannot be opened reads as an empty string, not as an error.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(RegTool, AddQueryDeleteTable) {
    struct Case {
        std::string add;
        std::string shown;
    };
    // Numbers are accepted in decimal or hex and shown in hex, so 10 becomes 0xa. In the M row the
    // shell passes \0 on as two characters, which the tool takes as the separator between strings.
    const Case cases[] = {
        {"/v S /d \"hello world\"", "S    REG_SZ    hello world"},
        {"/ve /d def", "(Default)    REG_SZ    def"},
        {"/v E /t REG_EXPAND_SZ /d %TEMP%", "E    REG_EXPAND_SZ    %TEMP%"},
        {"/v D /t REG_DWORD /d 10", "D    REG_DWORD    0xa"},
        {"/v H /t reg_dword /d 0xFFFFFFFF", "H    REG_DWORD    0xffffffff"},
        {"/v Q /t REG_QWORD /d 0x100000000", "Q    REG_QWORD    0x100000000"},
        {"/v M /t REG_MULTI_SZ /d 'a\\0b'", "M    REG_MULTI_SZ    a\\0b"},
        {"/v B /t REG_BINARY /d 00ff7A", "B    REG_BINARY    00FF7A"},
        {"-v Dash -d x", "Dash    REG_SZ    x"},
    };
    // The values pile up under one key, and each query lists those of the earlier rows too, so
    // every row needs a name of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.add);
        Reg("add 'HKLM\\SOFTWARE\\Tool' " + c.add + " /f");
        std::string out = Reg("query 'HKLM\\SOFTWARE\\Tool'");
        EXPECT_NE(std::string::npos, out.find(c.shown)) << out;
    }
    // Values and keys deleted; errors exit 1 with a message.
    Reg("delete 'HKLM\\SOFTWARE\\Tool' /v S /f");
    int status = 0;
    std::string out = Reg("query 'HKLM\\SOFTWARE\\Tool' /v S", &status);
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, out.find("ERROR:")) << out;
    // Without quotes the shell halves the backslashes: four in the source are two on the command
    // line and one in the path.
    Reg("delete HKLM\\\\SOFTWARE\\\\Tool /f");
    Reg("query HKLM\\\\SOFTWARE\\\\Tool", &status);
    EXPECT_EQ(1, status);
    // 4294967296 is one more than a DWORD can hold, and abc has an odd number of digits, so it
    // does not make whole bytes.
    for (const char* bad : {"add HKXX\\\\A /f", "add HKLM\\\\A /v x /t REG_DWORD /d 4294967296 /f",
                            "add HKLM\\\\A /v x /t REG_WHAT /f", "add HKLM\\\\A /v x /t REG_BINARY /d abc /f",
                            "frobnicate", "query HKLM -zz"}) {
        SCOPED_TRACE(bad);
        Reg(bad, &status);
        EXPECT_EQ(1, status);
    }
}

TEST_F(RegTool, ExportImportRoundTrip) {
    Reg("add 'HKLM\\SOFTWARE\\Trip\\Sub Key' /v Name /d 'x \"quoted\" \\ back' /f");
    // 200 digits make 100 bytes of AA, long enough for the export to break the list over several
    // lines.
    Reg("add 'HKLM\\SOFTWARE\\Trip' /v Long /t REG_BINARY /d " + std::string(200, 'a') + " /f");
    Reg("add 'HKLM\\SOFTWARE\\Trip' /v N /t REG_DWORD /d 5 /f");
    // Values the text form cannot hold go out as typed hex.
    HKEY k;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Trip", 0, KEY_ALL_ACCESS, &k));
    // The size covers two characters and no terminator, so the export must show 61,00,62,00 and
    // nothing after it.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"NoTerm", 0, REG_SZ, (const BYTE*)L"ab", 2 * sizeof(WCHAR)));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"Short", 0, REG_DWORD, (const BYTE*)"\x01\x02", 2));
    // The line break sits inside the text, where a quoted string would be split over two lines. No
    // search below looks for this value; the comparison of the two exports covers it.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, L"Lines", 0, REG_SZ, (const BYTE*)L"a\nb", 4 * sizeof(WCHAR)));
    RegCloseKey(k);
    std::string first = File("first.reg"), second = File("second.reg");
    Reg("export 'HKLM\\SOFTWARE\\Trip' " + first);
    std::string text = Read(first);
    // Position 0 means that nothing, not even a byte order mark, comes before the header. The root
    // is written in full although the command said HKLM.
    EXPECT_EQ(0u, text.find(kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trip]\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\"N\"=dword:00000005\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\"NoTerm\"=hex(1):61,00,62,00\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\"Short\"=hex(4):01,02\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\"Name\"=\"x \\\"quoted\\\" \\\\ back\"\n")) << text;
    EXPECT_NE(std::string::npos, text.find(",\\\n  aa,")) << text; // long lists continue
    // The key must be gone before the import, or the second export could match without the import
    // having done anything.
    Reg("delete 'HKLM\\SOFTWARE\\Trip' /f");
    Reg("import " + first);
    Reg("export 'HKLM\\SOFTWARE\\Trip' " + second);
    EXPECT_EQ(text, Read(second));
    // An existing file is kept without /y when nobody answers.
    int status;
    // The file exists from the export above, and the empty input ends the question without an
    // answer.
    Reg("export 'HKLM\\SOFTWARE\\Trip' " + second + " </dev/null", &status);
    EXPECT_EQ(1, status);
}

TEST_F(RegTool, MalformedImportChangesNothing) {
    Reg("add 'HKLM\\SOFTWARE\\Keep' /v Value /d before /f");
    std::string file = File("bad.reg", kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
                                                 "\"Value\"=\"after\"\n"
                                                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
                                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n"
                                                 "\"x\"=dword:zz\n");
    int status = 0;
    std::string out = Reg("import " + file, &status);
    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, out.find("line 7")) << out;
    // This query must also exit 0, so it proves that the key still exists as well as that its
    // value is unchanged.
    EXPECT_NE(std::string::npos, Reg("query 'HKLM\\SOFTWARE\\Keep'").find("Value    REG_SZ    before"));
    Reg("query 'HKLM\\SOFTWARE\\New'", &status);
    EXPECT_EQ(1, status);
}

TEST_F(RegTool, ImportAppliesDeletesInOrder) {
    Reg("add 'HKLM\\SOFTWARE\\Order\\Old' /v x /d 1 /f");
    Reg("add 'HKLM\\SOFTWARE\\Order' /v drop /d 1 /f");
    // The last line deletes a key that was never created. The import must still exit 0, so
    // deleting an absent key is not an error.
    std::string file = File("order.reg", kHeader + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Order\\Old]\n"
                                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Order]\n"
                                                   "\"drop\"=-\n"
                                                   "\"new\"=\"v\"\n"
                                                   "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Order\\Never]\n");
    Reg("import " + file);
    // With /s the query goes down into subkeys, so Old would show up here if it had survived.
    std::string out = Reg("query 'HKLM\\SOFTWARE\\Order' /s");
    EXPECT_EQ(std::string::npos, out.find("Old")) << out;
    EXPECT_EQ(std::string::npos, out.find("drop")) << out;
    EXPECT_NE(std::string::npos, out.find("new    REG_SZ    v")) << out;
}

} // namespace
