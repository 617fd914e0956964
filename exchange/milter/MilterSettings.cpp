/*
 * Reads the filter's settings from the registry and checks a listening address. Read starts from
 * the defaults and overwrites a field only when its value was found with the right type, so it
 * returns a complete set even without the key. Checking is a separate step: Read takes the Socket
 * text as it stands, and CheckSocket judges it.
 */
#include "exchange/milter/MilterSettings.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <vector>

namespace milter {

// A const array would have internal linkage by itself; the extern declaration in the header makes
// it visible to other sources.
const wchar_t kSettingsKey[] = L"SOFTWARE\\Norvane\\Strata Suite\\Milter";

namespace {

bool ReadDword(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD data = 0, size = sizeof data, type = 0;
    // size goes in as four bytes, so longer data makes the call fail instead of overrunning data.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return false;
    *value = data;
    return true;
}

bool ReadText(HKEY key, const wchar_t* name, std::string* value) {
    DWORD size = 0, type = 0;
    // This call only gets the type and the size in bytes; the second one fetches the text.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // A stored string may lack its terminator, so one extra zeroed element ends it in either case.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    *value = platform::ToUtf8(std::wstring(buffer.data()));
    return true;
}

} // namespace

std::string DefaultSocket() {
    return "unix:" + platform::MachinePath("run/milter/milter.sock");
}

MilterSettings MilterSettings::Read() {
    MilterSettings s;
    s.socket = DefaultSocket();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return s;
    std::string text;
    // An empty Socket keeps the default, whereas an empty SocketGroup replaces its default.
    if (ReadText(key, L"Socket", &text) && !text.empty())
        s.socket = text;
    if (ReadText(key, L"SocketGroup", &text))
        s.socketGroup = text;
    DWORD value = 0;
    if (ReadDword(key, L"VirusScan", &value))
        s.virusScan = value != 0;
    if (ReadDword(key, L"GatewaySink", &value))
        s.gatewaySink = value != 0;
    if (ReadDword(key, L"FooterSink", &value))
        s.footerSink = value != 0;
    // Only 1 turns acceptance on; any other number, such as 2, counts as 0.
    if (ReadDword(key, L"OnFailure", &value))
        s.acceptOnFailure = value == 1;
    // Zero is ignored, so the default wait stays.
    if (ReadDword(key, L"ScanTimeout", &value) && value > 0)
        s.scanTimeoutMs = value;
    RegCloseKey(key);
    return s;
}

// why may be null; the result is then all the caller gets.
bool CheckSocket(const std::string& spec, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return fail("no kind in \"" + spec + "\" (unix:<path> or inet:<port>@127.0.0.1)");
    std::string kind = spec.substr(0, colon), rest = spec.substr(colon + 1);
    if (kind == "unix" || kind == "local") {
        if (rest.empty() || rest[0] != '/')
            return fail("a Unix socket needs an absolute path: \"" + spec + "\"");
        // On Linux a Unix socket address holds 108 bytes including the closing zero, so 107 is the
        // longest path accepted.
        if (rest.size() >= 108)
            return fail("the socket path is too long: \"" + spec + "\"");
        return true;
    }
    if (kind == "inet") {
        size_t at = rest.find('@');
        std::string port = rest.substr(0, at), host = at == std::string::npos ? "" : rest.substr(at + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
            return fail("no port in \"" + spec + "\"");
        if (host != "127.0.0.1" && host != "localhost")
            return fail("the filter listens on the loopback interface only (inet:<port>@127.0.0.1): \"" +
                        spec + "\"");
        return true;
    }
    return fail("unknown socket kind \"" + kind + "\"");
}

} // namespace milter
