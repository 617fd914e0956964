// strata-sysinfo: prints what CSystemInfo reads on this machine (the emulated Windows
// version, the processor, the mail server's generation and roles) and the registry
// view the suite's settings are read through.
#include "Common/CSystemInfo.h"
#include "Common/Singleton.h"

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <string>

namespace {

// Tests the newest generation first, so flags carrying several generation bits give the newest
// name. Role bits are not looked at here: flags holding only roles give the last text.
const char* ExchangeText(int flags) {
    if (flags & CSystemInfo::kExchange2010)
        return "Exchange 2010";
    if (flags & CSystemInfo::kExchange2007)
        return "Exchange 2007";
    if (flags & CSystemInfo::kExchange2003)
        return "Exchange 2003";
    if (flags & CSystemInfo::kExchange2000)
        return "Exchange 2000";
    return "older, other or none";
}

} // namespace

int main() {
    const CSystemInfo& info = stdex::singleton<CSystemInfo>::Instance();
    std::string servicePack = platform::ToUtf8(info.GetServicePack());
    // Trailing line breaks would split the report, as printf adds its own. The empty test must
    // come first, because back() on an empty string is undefined.
    while (!servicePack.empty() && servicePack.back() == '\n')
        servicePack.pop_back();
    int flags = info.GetExchangeFlags();
    std::printf("OS code:          %d\n", info.GetOSVersion());
    // The casts make the arguments fit %lu whatever width the getters return, since printf
    // converts nothing.
    std::printf("Platform:         %lu (%s)\n", static_cast<unsigned long>(info.GetPlatformId()),
                info.IsNT()       ? "NT"
                : info.Is9x()     ? "9x"
                : info.IsWin32s() ? "Win32s"
                                  : "unknown");
    std::printf("Version:          %lu.%lu build %lu\n", static_cast<unsigned long>(info.GetMajorVersion()),
                static_cast<unsigned long>(info.GetMinorVersion()),
                static_cast<unsigned long>(info.GetBuildNumber()));
    std::printf("Service pack:     %s\n", servicePack.c_str());
    std::printf("Architecture:     %s\n", info.Is64Bit() ? "64-bit" : "32-bit");
    // Roles are independent of the generation and of each other: flags with the Edge and Mailbox
    // bits append ", Edge Transport, Mailbox". An absent role passes "" because %s needs a string.
    std::printf("Mail server:      0x%02X %s%s%s%s\n", static_cast<unsigned>(flags), ExchangeText(flags),
                flags & CSystemInfo::kEdgeTransportRole ? ", Edge Transport" : "",
                flags & CSystemInfo::kHubTransportRole ? ", Hub Transport" : "",
                flags & CSystemInfo::kMailboxRole ? ", Mailbox" : "");
    // This one comparison decides both remaining lines; neither the registry nor the permission is
    // probed. Code 19 prints KEY_READ and "not granted", code 20 the 64-bit view and "granted".
    bool view64 = info.GetOSVersion() >= 20;
    std::printf("Settings reads:   0x%05X (%s)\n",
                static_cast<unsigned>(view64 ? KEY_READ | KEY_WOW64_64KEY : KEY_READ),
                view64 ? "KEY_READ | KEY_WOW64_64KEY" : "KEY_READ");
    std::printf("NETWORK SERVICE launch permission: %s\n", view64 ? "granted" : "not granted");
    return 0;
}
