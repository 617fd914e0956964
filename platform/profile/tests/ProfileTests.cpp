/*
 * These tests write small INI files under the machine path and check the text, the copied length
 * and the last error that the profile readers give back. Most string lookups go through Get, which
 * prepares the buffer and the last error so that a value the reader failed to set would show. The
 * listing test calls the reader directly, because its results contain NULs and need exact lengths.
 * Table-driven cases cover encodings, cutting and damaged input, and each failure message names
 * its case.
 */
#include "platform/profile/Profile.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

std::wstring WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = platform::MachinePath(name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a reader opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return platform::FromUtf8(path);
}

std::string Utf16File(const std::wstring& text) {
    return std::string("\xFF\xFE", 2) + platform::ToUtf16LE(text);
}

struct Read {
    DWORD copied;
    DWORD lastError;
    std::wstring text;
};

// The buffer is one larger than the size passed on and filled with "#", so the NUL expected at the
// copied length must have been written by the call.
Read Get(const wchar_t* section, const wchar_t* key, const std::wstring& file, DWORD size = 1000,
         const wchar_t* def = L"") {
    std::vector<wchar_t> buf(size + 1, L'#');
    // Starts from a value no test expects, so a last error of 0 proves that the reader set it.
    SetLastError(12345);
    Read r;
    r.copied = GetPrivateProfileStringW(section, key, def, buf.data(), size, file.c_str());
    r.lastError = GetLastError();
    r.text.assign(buf.data(), r.copied);
    EXPECT_EQ(L'\0', buf[r.copied]);
    return r;
}

// Mixes CR LF, LF and lone CR line ends, and holds a repeated key, a line without "=", both quote
// styles and a tab inside a key name.
const char* kIni = "; localized texts\r\n"
                   "[English]\r\n"
                   "Event_Cured = Object was cured  \r\n"
                   "  Attach_Replacement=\"  quoted keeps spaces  \"\r\n"
                   "Single='x'\r\n"
                   "Empty=\r\n"
                   "NoEquals\r\n"
                   "Event_Cured=second wins never\r\n"
                   "[ Deutsch ]\n"
                   "Event_Cured=Geheilt\r"
                   "Mixed\tCase = v\n";

TEST(GetPrivateProfileStringW, FindsKeysByTheWindowsRules) {
    // The same text in three encodings must give identical answers, so each case runs once per
    // file.
    for (const auto& file :
         {WriteFile("utf8.ini", kIni), WriteFile("utf8bom.ini", std::string("\xEF\xBB\xBF") + kIni),
          WriteFile("utf16.ini", Utf16File(platform::FromUtf8(kIni)))}) {
        struct Case {
            const wchar_t* section;
            const wchar_t* key;
            const wchar_t* expected;
            DWORD lastError;
        };
        const Case cases[] = {
            {L"English", L"Event_Cured", L"Object was cured", 0},
            {L"ENGLISH", L"event_cured", L"Object was cured", 0},
            {L"English", L"Attach_Replacement", L"  quoted keeps spaces  ", 0},
            {L"English", L"Single", L"x", 0},
            {L"English", L"Empty", L"", 0},
            {L"English", L"NoEquals", L"dflt", ERROR_FILE_NOT_FOUND},
            {L"English", L"Missing", L"dflt", ERROR_FILE_NOT_FOUND},
            {L"deutsch", L"Event_Cured", L"Geheilt", 0},
            {L"Deutsch", L"Mixed\tcase", L"v", 0},
            {L"Nowhere", L"Event_Cured", L"dflt", ERROR_FILE_NOT_FOUND},
        };
        for (const Case& c : cases) {
            // The default carries two trailing spaces, while the cases with a missing key expect
            // "dflt" without them.
            Read r = Get(c.section, c.key, file, 1000, L"dflt  ");
            EXPECT_EQ(c.expected, r.text) << c.section << "/" << c.key;
            EXPECT_EQ(c.lastError, r.lastError) << c.section << "/" << c.key;
            EXPECT_EQ(r.text.size(), r.copied);
        }
    }
}

TEST(GetPrivateProfileStringW, MissingFileGivesDefaultAndFileNotFound) {
    Read r = Get(L"S", L"K", platform::FromUtf8(platform::MachinePath("absent.ini")), 100, L"d");
    EXPECT_EQ(L"d", r.text);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), r.lastError);
    r = Get(L"S", L"K", platform::FromUtf8(platform::MachinePath("absent.ini")), 100, nullptr);
    EXPECT_EQ(0u, r.copied);
}

// Size 7 is the smallest that holds all of "abcdef" with its NUL; size 6 loses the last letter and
// size 1 leaves just the NUL.
TEST(GetPrivateProfileStringW, CutsToTheBuffer) {
    std::wstring file = WriteFile("cut.ini", "[s]\nk=abcdef\n");
    struct Case {
        DWORD size;
        const wchar_t* text;
    };
    for (const Case& c :
         {Case{1, L""}, Case{2, L"a"}, Case{6, L"abcde"}, Case{7, L"abcdef"}, Case{100, L"abcdef"}}) {
        Read r = Get(L"s", L"k", file, c.size);
        EXPECT_EQ(c.text, r.text) << c.size;
    }
}

TEST(GetPrivateProfileStringW, ListsSectionsAndKeys) {
    std::wstring file = WriteFile("list.ini", "[a]\nx=1\ny=2\n[b]\n");
    wchar_t buf[64];
    // The expected strings are built with explicit lengths because they contain NULs. buf[n] is
    // the extra NUL that closes the list.
    DWORD n = GetPrivateProfileStringW(nullptr, nullptr, L"", buf, 64, file.c_str());
    EXPECT_EQ(std::wstring(L"a\0b\0", 4), std::wstring(buf, n));
    EXPECT_EQ(L'\0', buf[n]);
    n = GetPrivateProfileStringW(L"A", nullptr, L"", buf, 64, file.c_str());
    EXPECT_EQ(std::wstring(L"x\0y\0", 4), std::wstring(buf, n));
    // Size 4 leaves 2 characters for names, so the second key is dropped whole.
    n = GetPrivateProfileStringW(L"A", nullptr, L"", buf, 4, file.c_str());
    EXPECT_EQ(std::wstring(L"x\0", 2), std::wstring(buf, n));
}

// A null expected text means that the lookup must fall back to the default with
// ERROR_FILE_NOT_FOUND. In the first case C3 announces a two-byte sequence but 28 does not
// continue it, so C3 alone is replaced and "(" stays.
TEST(GetPrivateProfileStringW, MalformedFilesDoNotBreakTheReader) {
    struct Case {
        const char* name;
        // A std::string with a given length, since the garbage case holds NULs that would end a
        // plain C string early.
        std::string bytes;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"bad utf8", "[s]\nk=a\xC3\x28z\nq=\xFF\xFE\xFD", L"a\uFFFD(z"},
        {"odd utf16", Utf16File(L"[s]\r\nk=v\r\n") + "\x41", L"v"},
        {"unclosed section", "[s\nk=open", L"open"},
        {"only garbage", std::string("\0\0\0=\0[", 6), nullptr},
        {"empty", "", nullptr},
        {"key before any section", "k=v\n", nullptr},
    };
    for (const Case& c : cases) {
        // Every case overwrites the same file, so a reader that kept earlier contents would fail
        // here.
        std::wstring file = WriteFile("bad.ini", c.bytes);
        Read r = Get(L"s", L"k", file, 100, L"def");
        if (c.expected) {
            EXPECT_EQ(c.expected, r.text) << c.name;
            EXPECT_EQ(0u, r.lastError) << c.name;
        } else {
            EXPECT_EQ(L"def", r.text) << c.name;
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), r.lastError) << c.name;
        }
    }
}

// Digits are read up to the first other character, so 12abc gives 12. A present key without digits
// gives 0, and the default of 5 appears for the missing key alone.
TEST(GetPrivateProfileIntW, ReadsLeadingDigits) {
    std::wstring file = WriteFile("int.ini", "[s]\na=42\nb=-7\nc=12abc\nd=abc\n");
    EXPECT_EQ(42u, GetPrivateProfileIntW(L"s", L"a", 5, file.c_str()));
    EXPECT_EQ(static_cast<UINT>(-7), GetPrivateProfileIntW(L"s", L"b", 5, file.c_str()));
    EXPECT_EQ(12u, GetPrivateProfileIntW(L"s", L"c", 5, file.c_str()));
    EXPECT_EQ(0u, GetPrivateProfileIntW(L"s", L"d", 5, file.c_str()));
    EXPECT_EQ(5u, GetPrivateProfileIntW(L"s", L"missing", 5, file.c_str()));
}

} // namespace
