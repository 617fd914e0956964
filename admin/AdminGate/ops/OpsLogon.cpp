// The console's login check against the configured service account.
#include "admin/AdminGate/ops/OpsCore.h"

#include "Common/CFunctionTracer.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"

#include "Common/CFileLogger.h"

#include <chrono>
#include <cwctype>
#include <map>
#include <mutex>

namespace AdminOps {
namespace {

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        c = wchar_t(std::towupper(wint_t(c)));
    return text;
}

// Compares without stopping at the first difference, so the time taken tells
// nothing about how much of a guess was right.
bool SameText(const std::wstring& a, const std::wstring& b) {
    size_t length = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        wchar_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        difference |= unsigned(x ^ y);
    }
    return difference == 0;
}

// Guessing the service account's password is slowed down: after kMaxFailures wrong
// logins of one caller within kWindow no login of that caller is accepted until the
// window has passed. Each caller (console account) has its own count, so one
// console's guesses lock no other console out.
constexpr int kMaxFailures = 5;
constexpr std::chrono::seconds kWindow(60);
constexpr size_t kMaxCallers = 4096;
struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point first;
};
std::mutex g_failuresMutex;
std::map<std::wstring, Failures> g_failures;

bool LockedOut(const std::wstring& caller) {
    std::lock_guard<std::mutex> lock(g_failuresMutex);
    auto found = g_failures.find(caller);
    if (found == g_failures.end())
        return false;
    if (std::chrono::steady_clock::now() - found->second.first > kWindow) {
        g_failures.erase(found);
        return false;
    }
    return found->second.count >= kMaxFailures;
}

void CountResult(const std::wstring& caller, bool valid) {
    std::lock_guard<std::mutex> lock(g_failuresMutex);
    if (valid) {
        g_failures.erase(caller);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (g_failures.size() >= kMaxCallers)
        for (auto it = g_failures.begin(); it != g_failures.end();)
            it = now - it->second.first > kWindow ? g_failures.erase(it) : std::next(it);
    Failures& f = g_failures[caller];
    if (f.count++ == 0)
        f.first = now;
}

void LogRefusal(const std::wstring& name, bool lockedOut) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage() << (lockedOut ? "Login refused while locked out: " : "Login refused: ")
                                      << EscapedName(name),
                     nullptr);
}

} // namespace

// Names arrive from the network: control characters are escaped, so a name cannot
// end the line or write one of its own.
std::wstring EscapedName(const std::wstring& name) {
    static const wchar_t* hex = L"0123456789abcdef";
    std::wstring out;
    for (wchar_t c : name) {
        unsigned u = unsigned(c);
        if (c == L'\\') {
            out += L"\\\\";
        } else if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029) {
            out += L"\\x";
            if (u > 0xFF) {
                out += hex[(u >> 12) & 15];
                out += hex[(u >> 8) & 15];
            }
            out += hex[(u >> 4) & 15];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}


void CheckLoginParameters(BSTR user, BSTR password, LONG* isValid, const std::wstring& caller) {
    CFunctionTracer tracer("CAdminGateImpl::CheckLoginParameters", __FILE__, __LINE__);
    *isValid = 0;
    CComPtr<IConfStore> store;
    ServiceUtils::GetInterface(CID_SETTINGS, store);
    CComVariant storedUser;
    HRXEx hr = store->GetSetting(CComBSTR(SettingNames::SuiteRoot),
                                 CComBSTR(SettingNames::ServiceAccountUser), &storedUser);
    hr = storedUser.ChangeType(VT_BSTR);
    std::wstring stored = storedUser.bstrVal ? std::wstring(storedUser.bstrVal) : std::wstring();
    std::wstring storedPassword = SettingsHelpers::GetProtectedText(
        SettingNames::SuiteRoot, SettingNames::ServiceAccountPassword, store);

    std::wstring name = user ? std::wstring(user, SysStringLen(user)) : std::wstring();
    std::wstring given = password ? std::wstring(password, SysStringLen(password)) : std::wstring();
    if (LockedOut(caller)) {
        LogRefusal(name, true);
        return;
    }
    std::wstring asGiven = name;
    std::vector<std::wstring> pieces;
    if (name.find(L'\\') != std::wstring::npos) {
        SplitString(name, L"\\", pieces);
        if (pieces.size() != 2) {
            CountResult(caller, false);
            LogRefusal(asGiven, false);
            return;
        }
        name = pieces[1] + L"@" + pieces[0] + L".com";
    } else if (name.find(L'@') == std::wstring::npos) {
        SplitString(stored, L"@", pieces);
        if (pieces.size() != 2) {
            CountResult(caller, false);
            LogRefusal(asGiven, false);
            return;
        }
        name += L"@" + pieces[1];
    }
    bool sameUser = Upper(stored) == Upper(name);
    bool samePassword = SameText(storedPassword, given);
    if (sameUser && samePassword)
        *isValid = 1;
    CountResult(caller, *isValid == 1);
    if (!*isValid)
        LogRefusal(asGiven, false);
}

} // namespace AdminOps
