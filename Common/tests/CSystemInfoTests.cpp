/*
 * Checks what CSystemInfo reports for made-up Windows machines. Version composes a settings text
 * and SetWindows writes it to the settings file, while CreateKey, SetDword and SetText plant
 * registry entries; a CSystemInfo built after that is asked for its OS code, service pack text,
 * version fields or Exchange flags. The fixtures must be in place before the object is built.
 * Loops that plant registry keys start a new TestMachine for each row, so nothing carries over.
 * The last test looks for the same facts in the output of the command-line tool.
 */
#include "Common/CSystemInfo.h"

#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "platform/sysinfo/SysInfo.h"
#include "testsupport/TestMachine.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// Each test case runs in a machine of its own: the version settings file and the
// registry fixtures below are private to it.
void SetWindows(const std::string& settings) {
    platform::EnsureMachineFolder("system");
    // Opening the file empties it, so nothing of an earlier case remains, and the temporary stream
    // closes at the end of the statement, so the text is complete before a CSystemInfo looks at
    // it.
    std::ofstream(platform::WindowsSettingsPath()) << settings;
}

// Creates the key with its missing parents, or opens it if it exists. A failed ASSERT_EQ in a
// helper like this leaves only the helper: the test is marked failed but runs on.
void CreateKey(const wchar_t* path) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetDword(const wchar_t* path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

// The size is in bytes and includes the terminator, as REG_SZ data should: "WinNT" is stored as (5
// + 1) * sizeof(WCHAR) bytes.
void SetText(const wchar_t* path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// Writes one Name=value line per field, numbers in decimal: Version(2, 6, 1, WS, 0, X64) starts
// with PlatformId=2, MajorVersion=6, MinorVersion=1, ProductType=1. Whatever goes into extra
// follows as it stands, so it must bring its own line ends.
std::string Version(int platformId, int major, int minor, int productType, int suite, int arch, int r2 = 0,
                    const std::string& extra = "") {
    return "PlatformId=" + std::to_string(platformId) + "\nMajorVersion=" + std::to_string(major) +
           "\nMinorVersion=" + std::to_string(minor) + "\nProductType=" + std::to_string(productType) +
           "\nSuiteMask=" + std::to_string(suite) + "\nProcessorArchitecture=" + std::to_string(arch) +
           "\nServerR2=" + std::to_string(r2) + "\n" + extra;
}

// Short names keep the table rows readable. The suite values are bits and may be combined: DATA |
// ENT is 0x80 | 0x02, written to the file as 130.
constexpr int WS = VER_NT_WORKSTATION, SRV = VER_NT_SERVER, DC = VER_NT_DOMAIN_CONTROLLER;
constexpr int X86 = PROCESSOR_ARCHITECTURE_INTEL, X64 = PROCESSOR_ARCHITECTURE_AMD64,
              IA64 = PROCESSOR_ARCHITECTURE_IA64;
constexpr int ENT = VER_SUITE_ENTERPRISE, DATA = VER_SUITE_DATACENTER, PERS = VER_SUITE_PERSONAL;

} // namespace

// Each row fixes which fields decide the code. For a 5.2 server the architecture picks the group
// (20 to 23 on x86, 24 to 26 on IA64, 27 to 29 on x64) and the suite picks the place in it. DATA
// wins over ENT when both bits are set: 5.0 with DATA | ENT gives 14, not 15. A code can stand for
// more than one system, so it can't be mapped back: 36 is both Vista Home and 32-bit Windows 7
// Home.
TEST(CSystemInfo, OsCodeTable) {
    struct Case {
        const char* name;
        std::string settings;
        int code;
    } cases[] = {
        {"Windows 95", Version(1, 4, 0, 0, 0, X86, 0, "CSDVersion= A\n"), 1},
        {"Windows 95 OSR2", Version(1, 4, 0, 0, 0, X86, 0, "CSDVersion= C\n"), 2},
        {"Windows 98", Version(1, 4, 10, 0, 0, X86), 3},
        {"Windows 98 SE", Version(1, 4, 10, 0, 0, X86, 0, "CSDVersion= A\n"), 4},
        {"Windows Me", Version(1, 4, 90, 0, 0, X86), 5},
        {"Win32s", Version(0, 3, 10, 0, 0, X86), 67},
        {"NT 4 workstation", Version(2, 4, 0, WS, 0, X86), 8},
        {"NT 4 server", Version(2, 4, 0, SRV, 0, X86), 9},
        {"NT 4 server enterprise", Version(2, 4, 0, SRV, ENT, X86), 10},
        {"NT 3.51 on x64 workstation", Version(2, 3, 51, WS, 0, X64), 6},
        {"2000 Professional", Version(2, 5, 0, WS, 0, X86), 12},
        {"2000 with the personal bit", Version(2, 5, 0, WS, PERS, X86), 11},
        {"2000 Server", Version(2, 5, 0, SRV, 0, X86), 13},
        {"2000 Datacenter", Version(2, 5, 0, SRV, DATA | ENT, X86), 14},
        {"2000 Advanced Server", Version(2, 5, 0, DC, ENT, X86), 15},
        {"XP Home", Version(2, 5, 1, WS, PERS, X86), 17},
        {"XP Professional", Version(2, 5, 1, WS, 0, X86), 18},
        {"XP on x64 keeps the first pass", Version(2, 5, 1, WS, 0, X64), 16},
        {"XP Professional x64", Version(2, 5, 2, WS, 0, X64), 19},
        {"2003", Version(2, 5, 2, SRV, 0, X86), 20},
        {"2003 Enterprise", Version(2, 5, 2, SRV, ENT, X86), 21},
        {"2003 R2 Enterprise 32-bit", Version(2, 5, 2, SRV, ENT, X86, 1), 21},
        {"2003 Datacenter", Version(2, 5, 2, SRV, DATA, X86), 22},
        {"2003 Web", Version(2, 5, 2, SRV, VER_SUITE_BLADE, X86), 23},
        {"2003 Itanium", Version(2, 5, 2, SRV, 0, IA64), 24},
        {"2003 Itanium Enterprise", Version(2, 5, 2, SRV, ENT, IA64), 25},
        {"2003 Itanium Datacenter", Version(2, 5, 2, SRV, DATA, IA64), 26},
        {"2003 x64", Version(2, 5, 2, SRV, 0, X64), 27},
        {"2003 x64 Enterprise", Version(2, 5, 2, SRV, ENT, X64), 28},
        {"2003 x64 Datacenter", Version(2, 5, 2, SRV, DATA | ENT, X64), 29},
        {"5.2 workstation with R2 on x86", Version(2, 5, 2, WS, 0, X86, 1), 30},
        {"Home Server", Version(2, 5, 2, WS, VER_SUITE_WH_SERVER, X86), 53},
        {"Home Server on x64", Version(2, 5, 2, WS, VER_SUITE_WH_SERVER, X64), 53},
        {"Home Server typed as a server takes the edition row",
         Version(2, 5, 2, SRV, VER_SUITE_WH_SERVER, X86), 20},
        {"Vista", Version(2, 6, 0, WS, 0, X86), 31},
        {"Vista Home", Version(2, 6, 0, WS, PERS, X86), 36},
        {"Vista Home x64 keeps 31", Version(2, 6, 0, WS, PERS, X64), 31},
        {"2008 Enterprise", Version(2, 6, 0, SRV, ENT, X64), 42},
        {"2008 Datacenter", Version(2, 6, 0, SRV, DATA | ENT, X64), 46},
        {"2008 Standard", Version(2, 6, 0, SRV, 0, X64), 49},
        {"Windows 7", Version(2, 6, 1, WS, 0, X64), 54},
        {"Windows 7 Home 32-bit", Version(2, 6, 1, WS, PERS, X86), 36},
        {"2008 R2 Datacenter", Version(2, 6, 1, SRV, DATA, X64), 64},
        {"2008 R2 Enterprise", Version(2, 6, 1, SRV, ENT, X64), 65},
        {"2008 R2 Standard", Version(2, 6, 1, SRV, 0x110, X64), 66},
        {"2012 server", Version(2, 6, 2, SRV, 0, X64), 9},
        {"2012 server enterprise", Version(2, 6, 2, SRV, ENT, X64), 10},
        {"Windows 8 workstation", Version(2, 6, 2, WS, 0, X64), 0},
        {"the machine default", "", 66},
        {"no version at all", "VersionInfo=none\n", 0},
    };
    // Only the settings file differs between rows and SetWindows overwrites it, so this loop needs
    // no new machine per row.
    for (const Case& c : cases) {
        SetWindows(c.settings);
        CSystemInfo info;
        EXPECT_EQ(info.GetOSVersion(), c.code) << c.name;
    }
}

// With VersionInfo=basic and product type 0, the edition has to come from the ProductType text in
// the registry: for 5.2, LANMANNT gives 20 and SERVERNT gives 21. Both LanmanNT and LANMANNT
// occur, so case must not matter. For 5.0, WINNT leaves the first-pass code 11 in place, and so
// does a text that is too long.
TEST(CSystemInfo, BasicStructureFallsBackToTheProductTypeText) {
    const wchar_t* options = L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
    struct Case {
        const char* name;
        int major, minor;
        const wchar_t* productType; // null: no value
        int code;
        // Service pack text is expected only where the product type could be read, although each
        // row sets CSDVersion.
        bool hasText;
    } cases[] = {
        {"NT 4 WINNT", 4, 0, L"WinNT", 8, true},
        {"NT 4 LANMANNT", 4, 0, L"LanmanNT", 9, true},
        {"NT 4 SERVERNT", 4, 0, L"ServerNT", 10, true},
        {"2000 LANMANNT", 5, 0, L"LANMANNT", 13, true},
        {"2000 SERVERNT", 5, 0, L"SERVERNT", 15, true},
        {"2003 LANMANNT", 5, 2, L"LANMANNT", 20, true},
        {"2003 SERVERNT", 5, 2, L"SERVERNT", 21, true},
        {"2000 WINNT keeps the first pass", 5, 0, L"WINNT", 11, true},
        {"value missing: first pass, no text", 5, 1, nullptr, 16, false},
        {"value too long: first pass, no text", 5, 0,
         L"SERVERNT-and-a-much-longer-text-than-fits-in-80-bytes", 11, false},
    };
    for (const Case& c : cases) {
        // Without a new machine the ProductType of an earlier row would still be there for the row
        // that sets none.
        testsupport::TestMachine machine;
        SetWindows(
            Version(2, c.major, c.minor, 0, 0, X86, 0, "VersionInfo=basic\nCSDVersion=Service Pack 4\n"));
        if (c.productType)
            SetText(options, L"ProductType", c.productType);
        CSystemInfo info;
        EXPECT_EQ(info.GetOSVersion(), c.code) << c.name;
        EXPECT_EQ(info.GetServicePack().empty(), !c.hasText) << c.name;
    }
}

// The text is the CSDVersion, a blank, then the build number in brackets and a line end. The build
// keeps 16 bits: 0x10000EAE becomes 0x0EAE, which is 3758. With the Q246009 key, service pack 6 of
// NT 4 turns into 6a, even when written in small letters. The result holds at most 127 characters,
// so 126 x's leave room for the blank and the build is lost.
TEST(CSystemInfo, ServicePackText) {
    struct Case {
        const char* name;
        std::string settings;
        // True plants the bare Q246009 key; its existence alone counts, with no value in it.
        bool hotfix;
        std::wstring text;
    } cases[] = {
        {"2008 R2 SP1", "", false, L"Service Pack 1 (Build 7601)\n"},
        {"Windows 7 without a service pack",
         Version(2, 6, 1, WS, 0, X64, 0, "CSDVersion=\nBuildNumber=7600\n"), false, L" (Build 7600)\n"},
        {"build keeps its low 16 bits",
         Version(2, 5, 2, SRV, 0, X86, 0, "CSDVersion=SP\nBuildNumber=0x10000EAE\n"), false,
         L"SP (Build 3758)\n"},
        {"NT 4 SP6 with Q246009",
         Version(2, 4, 0, WS, 0, X86, 0, "CSDVersion=service pack 6\nBuildNumber=1381\n"), true,
         L"Service Pack 6a (Build 1381)\n"},
        {"NT 4 SP6 without Q246009",
         Version(2, 4, 0, WS, 0, X86, 0, "CSDVersion=Service Pack 6\nBuildNumber=1381\n"), false,
         L"Service Pack 6 (Build 1381)\n"},
        {"9x has none", Version(1, 4, 10, 0, 0, X86, 0, "CSDVersion= A\n"), false, L""},
        {"long text is cut to 127",
         Version(2, 6, 1, SRV, 0, X64, 0, "CSDVersion=" + std::string(126, 'x') + "\n"), false,
         std::wstring(126, L'x') + L" "},
    };
    for (const Case& c : cases) {
        testsupport::TestMachine machine;
        SetWindows(c.settings);
        if (c.hotfix)
            CreateKey(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009");
        CSystemInfo info;
        EXPECT_EQ(info.GetServicePack(), c.text) << c.name;
    }
}

TEST(CSystemInfo, VersionFieldsAndArchitecture) {
    SetWindows(Version(2, 5, 2, SRV, ENT, IA64, 0, "BuildNumber=3790\n"));
    CSystemInfo itanium;
    EXPECT_TRUE(itanium.IsNT());
    EXPECT_FALSE(itanium.Is9x());
    EXPECT_FALSE(itanium.IsWin32s());
    EXPECT_EQ(itanium.GetPlatformId(), 2u);
    EXPECT_EQ(itanium.GetMajorVersion(), 5u);
    EXPECT_EQ(itanium.GetMinorVersion(), 2u);
    EXPECT_EQ(itanium.GetBuildNumber(), 3790u);
    EXPECT_TRUE(itanium.Is64Bit());
    SetWindows(Version(1, 4, 10, 0, 0, X86));
    CSystemInfo old;
    EXPECT_TRUE(old.Is9x());
    EXPECT_TRUE(old.Is32Bit());
    // A settings text need not be complete: this one gives the architecture alone, and 7 counts as
    // 64-bit just as IA64 does.
    SetWindows("ProcessorArchitecture=7\n");
    EXPECT_TRUE(CSystemInfo().Is64Bit());
}

// The low bits name the generation (0x02 for 2000, 0x04 for 2003, 0x08 for 2007, 0x10 for 2010,
// 0x01 for none found), and 0x20, 0x40 and 0x80 the edge, hub and mailbox roles. With both newer
// generations present, the mailbox role under v8.0 is left out: 0x10 | 0x40 is 0x50. The older two
// are told apart by Services version, 60 or 65, which must be a DWORD.
TEST(CSystemInfo, ExchangeGenerationAndRoles) {
    const wchar_t* v14 = L"Software\\Microsoft\\ExchangeServer\\v14";
    const wchar_t* v8 = L"Software\\Microsoft\\Exchange\\v8.0";
    const wchar_t* setup = L"Software\\Microsoft\\Exchange\\Setup";
    struct Case {
        const char* name;
        // A function rather than ready data, because the keys have to be created inside the row's
        // own TestMachine, after it exists.
        std::function<void()> fixture;
        int flags;
    } cases[] = {
        {"nothing installed", [] {}, 0x01},
        {"2010 mailbox and hub",
         [&] {
             // Creating a role key also creates its missing parents, so the v14 key that marks the
             // generation comes with it.
             CreateKey((std::wstring(v14) + L"\\MailboxRole").c_str());
             CreateKey((std::wstring(v14) + L"\\HubTransportRole").c_str());
         },
         0x10 | 0x40 | 0x80},
        {"2010 edge", [&] { CreateKey((std::wstring(v14) + L"\\EdgeTransportRole").c_str()); }, 0x10 | 0x20},
        {"both generations: 2010 with its own roles only",
         [&] {
             CreateKey(v14);
             CreateKey((std::wstring(v8) + L"\\MailboxRole").c_str());
             CreateKey((std::wstring(v14) + L"\\HubTransportRole").c_str());
         },
         0x10 | 0x40},
        {"2007 with all roles",
         [&] {
             for (const wchar_t* role : {L"\\EdgeTransportRole", L"\\HubTransportRole", L"\\MailboxRole"})
                 CreateKey((std::wstring(v8) + role).c_str());
         },
         0x08 | 0x20 | 0x40 | 0x80},
        {"2000", [&] { SetDword(setup, L"Services version", 60); }, 0x02},
        {"2003 has no role bits",
         [&] {
             SetDword(setup, L"Services version", 65);
             CreateKey(L"Software\\Microsoft\\Exchange\\MailboxRole");
         },
         0x04},
        {"other services version", [&] { SetDword(setup, L"Services version", 55); }, 0x01},
        {"services version as text", [&] { SetText(setup, L"Services version", L"65"); }, 0x01},
        {"setup key without the value", [&] { CreateKey(setup); }, 0x01},
    };
    for (const Case& c : cases) {
        testsupport::TestMachine machine;
        c.fixture();
        CSystemInfo info;
        EXPECT_EQ(info.GetExchangeFlags(), c.flags) << c.name;
    }
}

// The tool is a separate process, so the fixtures must be visible outside the test as well. Labels
// and spacing are compared literally: a change of the tool's layout breaks this test. 0x90 is 0x10
// for 2010 plus 0x80 for the mailbox role.
TEST(CSystemInfo, ToolPrintsTheMachine) {
    testsupport::TestMachine machine;
    SetWindows("");
    CreateKey(L"Software\\Microsoft\\ExchangeServer\\v14\\MailboxRole");
    std::string out;
    ASSERT_EQ(testsupport::RunCommand(testsupport::BinPath("strata-sysinfo"), &out), 0) << out;
    EXPECT_NE(out.find("OS code:          66"), std::string::npos) << out;
    EXPECT_NE(out.find("Service pack:     Service Pack 1 (Build 7601)"), std::string::npos) << out;
    EXPECT_NE(out.find("0x90 Exchange 2010, Mailbox"), std::string::npos) << out;
    EXPECT_NE(out.find("0x20119"), std::string::npos) << out;
}
