// What the process knows about its machine, fixed once at construction: the Windows
// version and edition as one OS code (0 to 67), the service-pack text, the processor
// architecture, and the mail server's generation and roles.
//
// Rules callers derive from the OS code: a direct registry read of the suite's
// settings opens with KEY_READ | KEY_WOW64_64KEY from code 20 up (KEY_READ below),
// and the main service grants NETWORK SERVICE launch permission from code 20 up.
//
// Mail-server flags: one generation value (0x10 the 2010 generation, 0x08 the 2007
// generation, 0x02 Exchange 2000, 0x04 Exchange 2003, 0x01 older, other or none),
// ORed for the two newest generations with the role bits 0x20 Edge Transport,
// 0x40 Hub Transport and 0x80 Mailbox.
//
// The process-wide instance is stdex::singleton<CSystemInfo>::Instance(); detection
// never fails outward, and every query may be made from any thread.
#pragma once

#include "platform/base/WinTypes.h"
#include "platform/sysinfo/SysInfo.h"

#include <string>

class CSystemInfo {
public:
    enum ExchangeFlag : int {
        kExchangeOther = 0x01,
        kExchange2000 = 0x02,
        kExchange2003 = 0x04,
        kExchange2007 = 0x08,
        kExchange2010 = 0x10,
        kEdgeTransportRole = 0x20,
        kHubTransportRole = 0x40,
        kMailboxRole = 0x80,
    };

    CSystemInfo();
    virtual ~CSystemInfo();

    int GetOSVersion() const { return m_osCode; }
    int GetExchangeFlags() const { return m_exchangeFlags; }
    std::wstring GetServicePack() const { return m_servicePack; }
    bool IsNT() const { return m_versionInfo.dwPlatformId == VER_PLATFORM_WIN32_NT; }
    bool Is9x() const { return m_versionInfo.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS; }
    bool IsWin32s() const { return m_versionInfo.dwPlatformId == VER_PLATFORM_WIN32s; }
    DWORD GetPlatformId() const { return m_versionInfo.dwPlatformId; }
    DWORD GetMajorVersion() const { return m_versionInfo.dwMajorVersion; }
    DWORD GetMinorVersion() const { return m_versionInfo.dwMinorVersion; }
    DWORD GetBuildNumber() const { return m_versionInfo.dwBuildNumber; }
    bool Is64Bit() const;
    bool Is32Bit() const { return !Is64Bit(); }

protected:
    void DetectOS();
    void DetectExchange();

private:
    int m_osCode = 0;
    int m_exchangeFlags = 0;
    wchar_t m_servicePack[128] = {};
    OSVERSIONINFOEXW m_versionInfo{};
    SYSTEM_INFO m_systemInfo{};
    int m_extended = 0;
};
