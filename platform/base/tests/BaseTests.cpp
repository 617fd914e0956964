/*
 * Checks the base layer: error codes, the per-thread last error, handles, text conversion and the
 * machine's folder on disk. The machine tests create real folders and files and read their modes
 * back with stat or lstat. Three pieces of state outlast a single call, namely the thread's last
 * error, the machine root and the process umask, so the order of calls around them matters. The
 * text tests convert in both directions and expect U+FFFD where the input is malformed.
 */
#include "platform/base/Handle.h"
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

TEST(HResult, FromWin32FollowsFacilityRule) {
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    // The code goes into the low 16 bits under 0x8007, the failure bit plus facility 7: 2 becomes
    // 0x80070002, and 1630 (0x65E) becomes 0x8007065E.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), (HRESULT)0x80070002);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE), (HRESULT)0x8007065E);
    EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005), (HRESULT)0x80004005); // already an HRESULT
    EXPECT_EQ(HRESULT_CODE(E_ACCESSDENIED), 5);
    EXPECT_EQ(HRESULT_FACILITY(E_ACCESSDENIED), FACILITY_WIN32);
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(87);
    }).join();
    // join() has returned by now, so the other thread's 87 is already stored and would show here
    // if the value were shared.
    EXPECT_EQ(GetLastError(), 5u);
}

namespace {
struct Counted : platform::HandleObject {
    // Points at the test's own counter, so the count can still be read after the object is gone.
    int* closes;
    explicit Counted(int* c) : closes(c) {}
    void OnCloseHandle() override { ++*closes; }
};
} // namespace

TEST(Handles, CloseOnceThenInvalid) {
    int closes = 0;
    HANDLE h = platform::InsertHandle(std::make_shared<Counted>(&closes));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(platform::ReferenceHandleAs<Counted>(h), nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(nullptr, h, nullptr, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(dup));
    // The hook runs per closed handle, not per object: h and dup give 2, and the failed second
    // close of h adds nothing.
    EXPECT_EQ(closes, 2);
}

TEST(Text, ConversionsRoundTrip) {
    struct Case {
        std::wstring text;
        std::string utf8;
        std::string utf16;
    } cases[] = {
        {L"", "", ""},
        {L"A", "A", std::string("A\0", 2)},
        {L"\u00e9", "\xc3\xa9", "\xe9\x00"},
        {L"\U0001F600", "\xf0\x9f\x98\x80", "\x3d\xd8\x00\xde"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::ToUtf8(c.text), c.utf8);
        EXPECT_EQ(platform::FromUtf8(c.utf8), c.text);
        std::string u16 = platform::ToUtf16LE(c.text);
        // A character above 0xFFFF needs a surrogate pair, so U+1F600 takes 4 bytes where "A"
        // takes 2.
        EXPECT_EQ(u16.size(), c.text.empty() ? 0 : (c.text[0] > 0xFFFF ? 4u : 2u));
        EXPECT_EQ(platform::FromUtf16LE(u16), c.text);
    }
    // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
    // \xff escape.
    EXPECT_EQ(platform::FromUtf8("\xff"
                                 "a"),
              L"\xFFFD"
              L"a");
    // The explicit length keeps the leading zero byte; the two bytes read little-endian as 0xD800.
    EXPECT_EQ(platform::FromUtf16LE(std::string("\x00\xd8", 2)), L"\xFFFD"); // lone surrogate
}

// ASCII runs are copied in bulk: a character that is not ASCII, or a bad byte, at any
// place in and around a run must come out exactly where it stood.
TEST(Text, NonAsciiAtAnyPlaceOfAnAsciiRun) {
    struct Case {
        std::string utf8;
        std::wstring text;
    } inserts[] = {
        {"\xc3\xa9", L"\u00e9"},     {"\xe2\x82\xac", L"\u20ac"}, {"\xf0\x9f\x98\x80", L"\U0001F600"},
        {"\xff", L"\xFFFD"},         {"\xc3", L"\xFFFD"}, // a lead byte followed by ASCII
        {"\xed\xa0\x80", L"\xFFFD"},                      // an encoded surrogate
    };
    for (const Case& c : inserts)
        for (size_t at = 0; at <= 17; ++at) {
            // The padding adds up to 17 characters, so at = 3 gives three 'a', the insert and
            // fourteen 'b'; 0 and 17 put it at the very edges.
            std::string utf8 = std::string(at, 'a') + c.utf8 + std::string(17 - at, 'b');
            std::wstring text = std::wstring(at, L'a') + c.text + std::wstring(17 - at, L'b');
            EXPECT_EQ(platform::FromUtf8(utf8), text) << at << " " << platform::ToUtf8(c.text);
            // Malformed rows are checked one way: U+FFFD encodes as EF BF BD, not as the bytes
            // that led to it.
            if (c.text != L"\xFFFD") {
                EXPECT_EQ(platform::ToUtf8(text), utf8) << at;
            }
        }
    EXPECT_EQ(platform::FromUtf8("abc\xe2\x82"), L"abc\xFFFD"); // cut off at the end
    EXPECT_EQ(platform::ToUtf8(std::wstring(L"ab") + wchar_t(0xD800) + L"cd"), "ab\xef\xbf\xbd"
                                                                               "cd");
}

TEST(Machine, TestMachineIsPrivateAndLaidOut) {
    testsupport::TestMachine m;
    EXPECT_EQ(platform::MachineRoot(), m.root());
    struct stat st;
    EXPECT_EQ(::stat(m.path("drive_c").c_str(), &st), 0);
    EXPECT_EQ(platform::MachinePath("registry.db"), m.root() + "/registry.db");
    // The keys and the event log are for the machine's owner alone from the start.
    for (const char* folder : {"keys", "eventlog"}) {
        ASSERT_EQ(::stat(m.path(folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

TEST(Machine, WhatTheMachineCreatesHasItsModesWhateverTheUmask) {
    // Mask 077 would cut a plain 0755 down to 0700, and mask 0 would leave an overly wide mode
    // uncorrected, so the two ends catch opposite mistakes.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        mode_t before = ::umask(mask);
        std::string root;
        {
            testsupport::TestMachine outer;
            root = outer.path("machine");
            platform::SetMachineRoot(root);
            auto mode = [](const std::string& path) {
                struct stat st = {};
                // 01000 stands for "no such path"; none of the modes expected below has that bit.
                return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 01000u;
            };
            // Passable for other accounts: the root and run/ (the service manager's socket).
            EXPECT_EQ(mode(root), 0755u);
            EXPECT_EQ(mode(root + "/run"), 0755u);
            EXPECT_EQ(mode(root + "/drive_c"), 0700u);
            EXPECT_EQ(mode(platform::EnsureMachineFolder("a/b")), 0700u);
            EXPECT_EQ(mode(root + "/a"), 0700u);
            std::string file = root + "/a/f";
            EXPECT_TRUE(platform::CreatePrivateFile(file));
            EXPECT_EQ(mode(file), 0600u);
            EXPECT_TRUE(platform::CreatePrivateFile(root + "/a/g", 0640));
            EXPECT_EQ(mode(root + "/a/g"), 0640u);
            // An existing file keeps its mode; a link is never followed.
            ::chmod(file.c_str(), 0604);
            // 0604 differs from the default 0600, so a reset of the mode would be noticed.
            EXPECT_TRUE(platform::CreatePrivateFile(file));
            EXPECT_EQ(mode(file), 0604u);
            // The link dangles on purpose: a create that followed it would bring "elsewhere" into
            // being.
            ASSERT_EQ(0, ::symlink((root + "/a/elsewhere").c_str(), (root + "/a/link").c_str()));
            platform::CreatePrivateFile(root + "/a/link");
            EXPECT_EQ(mode(root + "/a/elsewhere"), 01000u);
        }
        ::umask(before);
    }
}
