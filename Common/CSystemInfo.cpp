/*
 * Works out, once at construction, which Windows edition and which Exchange release and roles the
 * machine has, and keeps them as a numeric code, a service pack text and a set of flags. The
 * system part takes a code from the version number and then refines it by product type and suite,
 * or by a registry value when the extended version query is refused. The Exchange part relies on
 * registry keys alone and does not use the system result. Failures are not reported: a step that
 * cannot read its source leaves the value reached so far.
 */
#include "Common/CSystemInfo.h"

#include "platform/base/Format.h"
#include "platform/base/StringApi.h"
#include "platform/registry/Registry.h"

#include <cwchar>

namespace {

// A key that exists but may not be read counts as missing, just like an absent one.
bool KeyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The edition from the suite bits; the datacenter bit is tested before the enterprise bit.
int ByEdition(WORD suite, int datacenter, int enterprise, int other) {
    if (suite & VER_SUITE_DATACENTER)
        return datacenter;
    if (suite & VER_SUITE_ENTERPRISE)
        return enterprise;
    return other;
}

} // namespace

CSystemInfo::CSystemInfo() {
    DetectOS();
    DetectExchange();
}

CSystemInfo::~CSystemInfo() {}

// Judges the machine, not the process: the architecture comes from GetNativeSystemInfo, so a
// 32-bit process on 64-bit Windows gets true as well.
bool CSystemInfo::Is64Bit() const {
    WORD arch = m_systemInfo.wProcessorArchitecture;
    return arch == PROCESSOR_ARCHITECTURE_IA64 || arch == PROCESSOR_ARCHITECTURE_ALPHA64 ||
           arch == PROCESSOR_ARCHITECTURE_AMD64;
}

// Several paths return early. Those taken before the text is built at the end leave m_servicePack
// empty, and a platform or version that matches no branch keeps code 0.
void CSystemInfo::DetectOS() {
    m_osCode = 0;
    std::wmemset(m_servicePack, 0, 128);
    m_versionInfo = OSVERSIONINFOEXW{};
    m_versionInfo.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    m_extended = GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&m_versionInfo));
    if (!m_extended) {
        // Retries with the size of the shorter structure. The product type and suite mask then
        // stay 0, so workstation is false and the first pass takes the non-workstation codes,
        // which the registry pass may replace.
        m_versionInfo = OSVERSIONINFOEXW{};
        m_versionInfo.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&m_versionInfo)))
            return;
    }
    GetNativeSystemInfo(&m_systemInfo);

    const OSVERSIONINFOEXW& v = m_versionInfo;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    const WORD arch = m_systemInfo.wProcessorArchitecture;
    const bool workstation = v.wProductType == VER_NT_WORKSTATION;
    const WORD suite = v.wSuiteMask;

    if (v.dwPlatformId == VER_PLATFORM_WIN32s) {
        m_osCode = 67;
        return;
    }
    if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // The letter is the second character of the text: " B" on version 4.0 gives code 2, an
        // empty text gives 1. The test of the first character covers the empty case.
        wchar_t letter = v.szCSDVersion[0] ? v.szCSDVersion[1] : 0;
        if (major == 4 && minor == 0)
            m_osCode = letter == L'C' || letter == L'B' ? 2 : 1;
        else if (major == 4 && minor == 10)
            m_osCode = letter == L'A' ? 4 : 3;
        else if (major == 4 && minor == 90)
            m_osCode = 5;
        return;
    }
    if (v.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return;

    // First pass: the version alone.
    if (major == 6 && minor == 0)
        m_osCode = workstation ? 31 : 40;
    else if (major == 6 && minor == 1)
        m_osCode = workstation ? 54 : 63;
    else if (major == 5 && minor == 2) {
        if (suite == VER_SUITE_WH_SERVER)
            m_osCode = 53;
        else if (workstation && arch == PROCESSOR_ARCHITECTURE_AMD64)
            m_osCode = 19;
        else
            m_osCode = GetSystemMetrics(SM_SERVERR2) ? 30 : 20;
    } else if (major == 5 && minor == 1)
        m_osCode = 16;
    else if (major == 5 && minor == 0)
        m_osCode = 11;
    else if (major <= 4)
        m_osCode = 6;

    // Second pass: the edition.
    if (m_extended) {
        // An AMD64 workstation matches neither this branch nor the server one and keeps its
        // first-pass code, such as 54 for version 6.1. Elsewhere version 5.1 becomes 17 with the
        // personal bit and 18 without, while version 6.0 without that bit stays at 31.
        if (workstation && arch != PROCESSOR_ARCHITECTURE_AMD64) {
            const bool personal = suite & VER_SUITE_PERSONAL;
            if (major == 4)
                m_osCode = 8;
            else if (major == 5 && minor == 1)
                m_osCode = personal ? 17 : 18;
            else if (major == 5 && minor == 0 && !personal)
                m_osCode = 12;
            else if (major == 6 && personal)
                m_osCode = 36;
        } else if (v.wProductType == VER_NT_SERVER || v.wProductType == VER_NT_DOMAIN_CONTROLLER) {
            // The three codes are passed in the order datacenter, enterprise, other. A 6.0 server
            // with both suite bits set therefore gets 46, not 42.
            if (major == 6 && minor == 1)
                m_osCode = ByEdition(suite, 64, 65, 66);
            else if (major == 6 && minor == 0)
                m_osCode = ByEdition(suite, 46, 42, 49);
            else if (major == 5 && minor == 2) {
                if (arch == PROCESSOR_ARCHITECTURE_IA64)
                    m_osCode = ByEdition(suite, 26, 25, 24);
                else if (arch == PROCESSOR_ARCHITECTURE_AMD64)
                    m_osCode = ByEdition(suite, 29, 28, 27);
                else
                    m_osCode = ByEdition(suite, 22, 21, suite == VER_SUITE_BLADE ? 23 : 20);
            } else if (major == 5 && minor == 0)
                m_osCode = ByEdition(suite, 14, 15, 13);
            else
                m_osCode = (suite & VER_SUITE_ENTERPRISE) ? 10 : 9;
        }
    } else {
        // Without the extended data the product type is read from the registry. If the key or
        // value cannot be read, the method ends with the first-pass code.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                          KEY_READ, &key) != ERROR_SUCCESS)
            return;
        // 80 bytes of UTF-16 text on Windows: 40 characters with the terminator.
        wchar_t productType[41] = {};
        // One element fewer than the zeroed array holds, so the text is terminated even if the
        // stored value is not, and _wcsicmp stops inside the array.
        DWORD size = 40 * sizeof(WCHAR);
        LSTATUS status = RegQueryValueExW(key, L"ProductType", nullptr, nullptr,
                                          reinterpret_cast<LPBYTE>(productType), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS)
            return;
        // Each branch changes only the versions it names. SERVERNT on 5.2 turns the first-pass
        // code into 21, while WINNT on 5.0 leaves it at 11.
        if (_wcsicmp(productType, L"WINNT") == 0) {
            if (major <= 4)
                m_osCode = 8;
        } else if (_wcsicmp(productType, L"LANMANNT") == 0) {
            if (major == 5 && minor == 2)
                m_osCode = 20;
            else if (major == 5 && minor == 0)
                m_osCode = 13;
            else if (major <= 4)
                m_osCode = 9;
        } else if (_wcsicmp(productType, L"SERVERNT") == 0) {
            if (major == 5 && minor == 2)
                m_osCode = 21;
            else if (major == 5 && minor == 0)
                m_osCode = 15;
            else if (major <= 4)
                m_osCode = 10;
        }
    }

    std::wstring text;
    // Only the low 16 bits are the build number: 0x0A28 prints as 2600.
    const int build = static_cast<int>(v.dwBuildNumber & 0xFFFF);
    // Service Pack 6a reports the same text as 6, so the hotfix key tells them apart. Without a
    // service pack the general format yields " (Build 2600)" with its leading space.
    if (major == 4 && _wcsicmp(v.szCSDVersion, L"Service Pack 6") == 0 &&
        KeyExists(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009"))
        text = platform::FormatW(L"Service Pack 6a (Build %d)\n", build);
    else
        text = platform::FormatW(L"%s (Build %d)\n", v.szCSDVersion, build);
    // At most 127 of the 128 characters are copied, so the last zero written by wmemset at the
    // start stays as the terminator.
    if (text.size() > 127)
        text.resize(127);
    std::wmemcpy(m_servicePack, text.c_str(), text.size());
}

// The newer release is looked for first, so with both keys present only v14 and its roles are
// recorded. kExchangeOther also covers a machine where no Exchange key is found.
void CSystemInfo::DetectExchange() {
    const wchar_t* base = nullptr;
    if (KeyExists(L"Software\\Microsoft\\ExchangeServer\\v14")) {
        m_exchangeFlags = kExchange2010;
        base = L"Software\\Microsoft\\ExchangeServer\\v14";
    } else if (KeyExists(L"Software\\Microsoft\\Exchange\\v8.0")) {
        m_exchangeFlags = kExchange2007;
        base = L"Software\\Microsoft\\Exchange\\v8.0";
    } else {
        m_exchangeFlags = kExchangeOther;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Exchange\\Setup", 0, KEY_READ, &key) ==
            ERROR_SUCCESS) {
            DWORD type = 0, value = 0, size = sizeof(value);
            // The value is used only if it is a DWORD of full size; 60 and 65 select a release,
            // and other numbers leave kExchangeOther.
            if (RegQueryValueExW(key, L"Services version", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                                 &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof(value)) {
                if (value == 60)
                    m_exchangeFlags = kExchange2000;
                else if (value == 65)
                    m_exchangeFlags = kExchange2003;
            }
            RegCloseKey(key);
        }
        // Roles are looked up only below the v14 and v8.0 keys, and base is still null here.
        return;
    }
    const struct {
        const wchar_t* name;
        int bit;
    } roles[] = {{L"EdgeTransportRole", kEdgeTransportRole},
                 {L"HubTransportRole", kHubTransportRole},
                 {L"MailboxRole", kMailboxRole}};
    // Each role is a subkey of the release's key, such as base followed by "\MailboxRole". Its bit
    // is added to the release value set above, so that assignment has to come first.
    for (const auto& role : roles) {
        std::wstring path = std::wstring(base) + L"\\" + role.name;
        if (KeyExists(path.c_str()))
            m_exchangeFlags |= role.bit;
    }
}
