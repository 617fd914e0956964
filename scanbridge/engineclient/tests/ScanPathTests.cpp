// Path preparation over a test NT namespace and test current directories.
#include "scanbridge/engineclient/scan_path.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Runs the path functions against an in-memory namespace, so the results don't depend on the
// machine's drives or directories. The fake answers from maps and a string that a test fills
// beforehand, and logs long-name requests so that tests can count them. The fixture installs the
// fake before a test and puts the previous platform back afterwards, while the last test installs
// no platform at all. Strings returned by the path functions belong to the caller and are released
// with free, mostly through Take.
class TestNamespace : public kyrix::path_platform_t {
public:
    bool symlink_target(const std::wstring& name, std::wstring* target) override {
        auto found = links.find(name);
        if (found == links.end())
            return false;
        *target = found->second;
        return true;
    }
    bool drive_directory(wchar_t drive, std::wstring* directory) override {
        auto found = drives.find(drive);
        if (found == drives.end())
            return false;
        *directory = found->second;
        return true;
    }
    bool current_directory(std::wstring* directory) override {
        *directory = current;
        // An empty string stands for a lookup failure, so a test can simulate one by clearing the
        // member.
        return !current.empty();
    }
    // Follows the GetLongPathNameW contract: 0 for an unknown path, the needed size including the
    // terminator when the buffer is too small, and the length without the terminator on success. A
    // caller tells the last two apart by comparing the result with the size it passed.
    DWORD long_path_name(const wchar_t* path, wchar_t* buffer, DWORD size) override {
        asked.push_back(path);
        auto found = longNames.find(path);
        if (found == longNames.end())
            return 0;
        const std::wstring& name = found->second;
        if (name.size() + 1 > size)
            return DWORD(name.size() + 1);
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = 0;
        return DWORD(name.size());
    }
    std::map<std::wstring, std::wstring> links, longNames;
    std::vector<std::wstring> asked;
    std::map<wchar_t, std::wstring> drives;
    std::wstring current;
};

class ScanPath : public ::testing::Test {
protected:
    void SetUp() override {
        // C: leads straight to a device, while S: leads to a directory on C: and so needs a second
        // lookup. D:, E: and Q: have no link, which exercises the fallback.
        ns_.links[L"\\??\\C:"] = L"\\Device\\HarddiskVolume1";
        ns_.links[L"\\??\\S:"] = L"\\??\\C:\\work";
        ns_.drives[L'C'] = L"C:\\dir";
        ns_.drives[L'E'] = L"E:\\";
        ns_.current = L"D:\\";
        // The platform is held by pointer, so ns_ has to outlive its installation; TearDown
        // restores the old one before the fixture is destroyed.
        previous_ = kyrix::set_path_platform(&ns_);
    }
    void TearDown() override { kyrix::set_path_platform(previous_); }
    // Takes ownership of the result and frees it. A null becomes the text "(null)", so a
    // comparison fails with a readable message instead of crashing.
    static std::wstring Take(wchar_t* p) {
        std::wstring s = p ? p : L"(null)";
        std::free(p);
        return s;
    }
    TestNamespace ns_;
    kyrix::path_platform_t* previous_ = nullptr;
};

TEST_F(ScanPath, FullPathsAndDotSegments) {
    // A drive-relative path is joined to that drive's own directory, a plain relative one to the
    // current directory. E: and D: are at their roots, whose trailing backslash must not be
    // doubled: E:foo gives E:\foo.
    struct Case {
        const wchar_t* in;
        const wchar_t* full;
    } full[] = {{L"C:foo", L"C:\\dir\\foo"}, {L"E:foo", L"E:\\foo"},         {L"foo\\bar", L"D:\\foo\\bar"},
                {L"C:\\x", L"C:\\x"},        {L"\\\\srv\\s", L"\\\\srv\\s"}, {L"", L""}};
    for (const Case& c : full)
        EXPECT_EQ(Take(kyrix::make_full_path(c.in)), c.full) << c.in;
    EXPECT_EQ(kyrix::make_full_path(nullptr), nullptr);

    // The function edits the buffer in place from the position it is given; 2 skips "C:" and
    // starts at the first backslash. In the first case the empty and "." segments vanish, ".."
    // removes c, and the final backslash goes, leaving \a\b\d. A ".." at the root has nothing to
    // remove, the root keeps its backslash, and "a." and "..." are ordinary names.
    struct Dots {
        std::wstring in;
        size_t at;
        std::wstring out;
    } dots[] = {{L"C:\\a\\\\b\\.\\c\\..\\d\\", 2, L"C:\\a\\b\\d"},
                {L"C:\\..\\x", 2, L"C:\\x"},
                {L"C:\\", 2, L"C:\\"},
                {L"C:\\a.\\...\\b", 2, L"C:\\a.\\...\\b"}};
    for (Dots& d : dots) {
        std::wstring buffer = d.in;
        kyrix::normalize_dot_segments(&buffer[d.at]);
        EXPECT_EQ(std::wstring(buffer.c_str()), d.out) << d.in;
    }
    // Here the whole string is passed, because this variant has to find the server and share
    // itself. The ".." removes a and leaves the share in place; a server without a share stays
    // unchanged.
    std::wstring unc = L"\\\\srv\\share\\a\\..\\b";
    kyrix::normalize_unc_dot_segments(unc.data());
    EXPECT_EQ(std::wstring(unc.c_str()), L"\\\\srv\\share\\b");
    std::wstring server = L"\\\\srv";
    kyrix::normalize_unc_dot_segments(server.data());
    EXPECT_EQ(std::wstring(server.c_str()), L"\\\\srv");
}

TEST_F(ScanPath, NormalisedThenTranslatedIntoTheNtNamespace) {
    struct Case {
        const wchar_t* in;
        const wchar_t* normalised;
        const wchar_t* translated;
    } cases[] = {
        {L"C:/dir/./a/../x.tmp", L"C:\\dir\\x.tmp", L"\\Device\\HarddiskVolume1\\dir\\x.tmp"},
        {L"C:\\x.tmp", L"C:\\x.tmp", L"\\Device\\HarddiskVolume1\\x.tmp"},
        {L"S:\\x", L"S:\\x", L"\\Device\\HarddiskVolume1\\work\\x"},
        {L"Q:\\x", L"Q:\\x", L"\\\\?\\Q:\\x"},
        {L"\\\\server\\share\\dir\\f.tmp", L"\\\\server\\share\\dir\\f.tmp",
         L"\\Device\\Mup\\server\\share\\dir\\f.tmp"},
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
        {L"C:\\dir\\", L"C:\\dir", L"\\Device\\HarddiskVolume1\\dir"},
        {L"C:\\\\\\", L"C:\\", L"\\Device\\HarddiskVolume1\\"},
        {L"name.eml", L"D:\\name.eml", L"\\\\?\\D:\\name.eml"},
    };
    for (const Case& c : cases) {
        std::wstring normalised = Take(kyrix::normalize_scan_path(c.in));
        EXPECT_EQ(normalised, c.normalised) << c.in;
        // Translation receives the output of the first step, not the raw input, so a wrong
        // normalisation can fail both checks.
        EXPECT_EQ(Take(kyrix::to_nt_scan_path(normalised.c_str())), c.translated) << c.in;
    }
    EXPECT_EQ(Take(kyrix::to_nt_scan_path(L"\\\\")), L"\\\\");
    EXPECT_EQ(Take(kyrix::to_nt_scan_path(L"")), L"");
}

TEST_F(ScanPath, LinkLookupLimitsAndBuffers) {
    wchar_t buffer[260];
    size_t length = 0;
    ASSERT_TRUE(kyrix::query_dos_device_link(L"C:", buffer, sizeof buffer, &length));
    EXPECT_EQ(std::wstring(buffer), L"\\Device\\HarddiskVolume1");
    // The target has 23 characters; the reported length includes the terminator, hence 24.
    EXPECT_EQ(length, 24u);
    EXPECT_FALSE(kyrix::query_dos_device_link(L"C:", buffer, 8, &length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // A chain longer than 32 links fails and is not retried.
    ns_.links[L"\\??\\L:"] = L"\\L0";
    // L: leads to \L0 and the loop adds 40 more links up to \L40, so 41 would have to be followed.
    for (int i = 0; i < 40; ++i)
        ns_.links[L"\\L" + std::to_wstring(i)] = L"\\L" + std::to_wstring(i + 1);
    EXPECT_FALSE(kyrix::query_dos_device_link(L"L:", buffer, sizeof buffer, &length));
    EXPECT_NE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(Take(kyrix::to_nt_scan_path(L"L:\\x")), L"\\\\?\\L:\\x");
    // A target longer than the first buffer is looked up again with a larger one.
    std::wstring longTarget = L"\\Device\\" + std::wstring(400, L'v');
    ns_.links[L"\\??\\V:"] = longTarget;
    EXPECT_EQ(Take(kyrix::to_nt_scan_path(L"V:\\f")), longTarget + L"\\f");
    HANDLE h = kyrix::nt_open_symlink(L"\\??\\C:", 6 * sizeof(wchar_t));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(kyrix::nt_query_symlink(h, buffer, 2, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    kyrix::close_nt_handle(h);
    // Closing also resets the caller's variable, so the old handle value cannot be used again by
    // accident.
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

TEST_F(ScanPath, ShortNamesAreExpandedThroughTheDevicePrefix) {
    ns_.longNames[L"\\\\.\\C:\\PROGRA~1\\x"] = L"\\\\.\\C:\\Program Files\\x";
    ns_.longNames[L"\\\\.\\C:\\HUGE~1"] = L"\\\\.\\C:\\" + std::wstring(0x80000, L'h');
    struct Case {
        const wchar_t* in;
        std::wstring out;
        // The count shows which branch ran: 0 when the path has no short name to expand, 1 when
        // the first answer ends the matter, 2 when a larger buffer is needed. For C:\PROGRA~1\x
        // the first buffer holds 13 + 5 = 18 characters, but the long form needs 22 plus a
        // terminator.
        size_t asked; // GetLongPathNameW calls
    } cases[] = {
        {L"C:\\dir\\x", L"C:\\dir\\x", 0},
        {L"C:\\NOSUCH~1\\x", L"C:\\NOSUCH~1\\x", 1},
        // The long name does not fit the first buffer (the path's length and 5): asked again.
        {L"C:\\PROGRA~1\\x", L"C:\\Program Files\\x", 2},
        // Longer than 524 288 characters: the path stays.
        {L"C:\\HUGE~1", L"C:\\HUGE~1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The log accumulates across calls, so it is emptied before the next case is counted.
        ns_.asked.clear();
        EXPECT_EQ(Take(kyrix::expand_long_names(c.in)), c.out);
        ASSERT_EQ(ns_.asked.size(), c.asked);
        if (c.asked) {
            EXPECT_EQ(ns_.asked[0], L"\\\\.\\" + std::wstring(c.in));
        }
    }
    EXPECT_EQ(kyrix::expand_long_names(nullptr), nullptr);
    // Translation expands short names itself; the caller need not call expand_long_names first.
    EXPECT_EQ(Take(kyrix::to_nt_scan_path(L"C:\\PROGRA~1\\x")),
              L"\\Device\\HarddiskVolume1\\Program Files\\x");
}

TEST(ScanPathWithoutNamespace, DrivePathsFallBackAndLongNamesStay) {
    kyrix::path_platform_t* previous = kyrix::set_path_platform(nullptr);
    wchar_t* p = kyrix::to_nt_scan_path(L"C:\\x");
    EXPECT_EQ(std::wstring(p), L"\\\\?\\C:\\x");
    std::free(p);
    p = kyrix::expand_long_names(L"C:\\PROGRA~1\\x");
    EXPECT_EQ(std::wstring(p), L"C:\\PROGRA~1\\x");
    std::free(p);
    kyrix::set_path_platform(previous);
}

} // namespace
