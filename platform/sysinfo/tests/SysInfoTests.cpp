/*
 * Tests the system-information calls by writing a settings file and comparing what the calls then
 * report. The tests share that one file, and WriteSettings replaces its whole content. The
 * defaults test writes nothing, so it needs a machine folder whose settings override none of the
 * checked values.
 */
#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/WinError.h"
#include "platform/sysinfo/SysInfo.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {
// The folder comes first because ofstream creates no folders. The temporary stream closes at the
// end of its statement, so the text is in the file before the next call reads it.
void WriteSettings(const std::string& text) {
    platform::EnsureMachineFolder("system");
    std::ofstream(platform::WindowsSettingsPath()) << text;
}
} // namespace

TEST(SysInfo, DefaultsToA64BitServer2008R2Standard) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwBuildNumber, 7601u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_STREQ(info.szCSDVersion, L"Service Pack 1");
    EXPECT_EQ(info.wServicePackMajor, 1);
    EXPECT_EQ(info.wProductType, VER_NT_SERVER);
    // With neither suite bit set, a server counts as the Standard edition.
    EXPECT_EQ(info.wSuiteMask & (VER_SUITE_ENTERPRISE | VER_SUITE_DATACENTER), 0);
    EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);

    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    EXPECT_EQ(system.dwAllocationGranularity, 65536u);
    EXPECT_EQ(system.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    // Holds for a page of 4096, for example: 65536 is 16 such pages.
    EXPECT_EQ(system.dwAllocationGranularity % system.dwPageSize, 0u);
#if defined(__x86_64__)
    EXPECT_EQ(system.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
#endif
    EXPECT_GE(system.dwNumberOfProcessors, 1u);
    // Starts as TRUE so that the check below proves the call wrote FALSE.
    BOOL wow = TRUE;
    EXPECT_TRUE(IsWow64Process(nullptr, &wow));
    EXPECT_FALSE(wow);
}

TEST(SysInfo, MachineSettingsOverrideEveryField) {
    // Also covers blanks around '=', a line without '=', and a longer name, BuildNumber2, that
    // must not disturb BuildNumber.
    WriteSettings("# Windows Server 2003 R2 Enterprise, 32-bit\n"
                  "MajorVersion=5\nMinorVersion = 2\nBuildNumber=3790\nCSDVersion=Service Pack 2\n"
                  "SuiteMask=0x0002\nProductType=3\nServerR2=1\nProcessorArchitecture=0\n"
                  "ServicePackMajor=2\nnot a setting line\nBuildNumber2=junk\n");
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwMajorVersion, 5u);
    EXPECT_EQ(info.dwMinorVersion, 2u);
    EXPECT_EQ(info.dwBuildNumber, 3790u);
    EXPECT_STREQ(info.szCSDVersion, L"Service Pack 2");
    EXPECT_EQ(info.wSuiteMask, VER_SUITE_ENTERPRISE);
    EXPECT_EQ(info.wServicePackMajor, 2);
    EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 1);
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    EXPECT_EQ(system.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);

    // A bad number falls back to the default rather than to garbage.
    WriteSettings("MajorVersion=six\nCSDVersion=\n");
    // The structure still holds 5 and "Service Pack 2" from the first call, so 6 and the empty
    // text must come from this one.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_STREQ(info.szCSDVersion, L"");
}

// One byte more than the basic size matches neither structure, just as 0 does.
TEST(SysInfo, StructureSizesAndRefusals) {
    struct Case {
        const char* settings;
        DWORD size;
        bool ok;
    } cases[] = {
        {"", sizeof(OSVERSIONINFOW), true},
        {"", sizeof(OSVERSIONINFOEXW), true},
        {"", sizeof(OSVERSIONINFOW) + 1, false},
        {"", 0, false},
        {"VersionInfo=basic\n", sizeof(OSVERSIONINFOEXW), false},
        {"VersionInfo=basic\n", sizeof(OSVERSIONINFOW), true},
        {"VersionInfo=none\n", sizeof(OSVERSIONINFOW), false},
    };
    for (const Case& c : cases) {
        WriteSettings(c.settings);
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = c.size;
        // Clears the error so that one left by an earlier case cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)) != FALSE, c.ok)
            << c.settings << " size " << c.size;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            // The structure started zeroed, so a 0 here shows that the refusal came before the
            // version was written.
            EXPECT_EQ(info.dwMajorVersion, 0u);
        }
    }
    EXPECT_FALSE(GetVersionExW(nullptr));
}
