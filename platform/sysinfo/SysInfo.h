// The Windows version and processor record that system-information code reads.
//
// Linux has no such record, so it is emulated from the machine's settings: the file
// <machine root>/system/windows.conf of "Name=value" lines (numbers in decimal or
// 0x-hex; '#' starts a comment line). Names and defaults (a 64-bit Windows Server
// 2008 R2 Standard with Service Pack 1):
//   MajorVersion=6  MinorVersion=1  BuildNumber=7601  PlatformId=2
//   CSDVersion=Service Pack 1  ServicePackMajor=1  ServicePackMinor=0
//   SuiteMask=0x110  ProductType=3  ServerR2=0
//   ProcessorArchitecture=<9 on x86_64, 12 on aarch64>
//   VersionInfo=extended   (extended: both structures accepted; basic: only
//                           OSVERSIONINFOW; none: GetVersionExW fails)
// The file is read at every call, so a test may change it while running.
//
// Provides: GetVersionExW (OSVERSIONINFOW and OSVERSIONINFOEXW, chosen by
// dwOSVersionInfoSize), GetSystemInfo and GetNativeSystemInfo (page size of the
// machine, allocation granularity 65536), GetSystemMetrics (SM_SERVERR2; other
// metrics are 0), IsWow64Process (never: every process is native).
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

#define VER_SUITE_SMALLBUSINESS 0x00000001
#define VER_SUITE_ENTERPRISE 0x00000002
#define VER_SUITE_BACKOFFICE 0x00000004
#define VER_SUITE_TERMINAL 0x00000010
#define VER_SUITE_SMALLBUSINESS_RESTRICTED 0x00000020
#define VER_SUITE_EMBEDDEDNT 0x00000040
#define VER_SUITE_DATACENTER 0x00000080
#define VER_SUITE_SINGLEUSERTS 0x00000100
#define VER_SUITE_PERSONAL 0x00000200
#define VER_SUITE_BLADE 0x00000400
#define VER_SUITE_STORAGE_SERVER 0x00002000
#define VER_SUITE_COMPUTE_SERVER 0x00004000
#define VER_SUITE_WH_SERVER 0x00008000

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_ALPHA64 7
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define SM_SERVERR2 89

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
typedef OSVERSIONINFOEXW* LPOSVERSIONINFOEXW;

struct SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

// Fails with ERROR_INVALID_PARAMETER (and leaves the structure) when the size field
// names neither structure, or the machine's settings refuse that structure.
BOOL GetVersionExW(LPOSVERSIONINFOW versionInfo);
void GetSystemInfo(LPSYSTEM_INFO systemInfo);
void GetNativeSystemInfo(LPSYSTEM_INFO systemInfo);
int GetSystemMetrics(int index);
BOOL IsWow64Process(HANDLE process, PBOOL wow64Process);

namespace platform {
// Path of the machine's Windows settings file.
std::string WindowsSettingsPath();
} // namespace platform
