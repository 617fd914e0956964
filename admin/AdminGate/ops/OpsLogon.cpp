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
// logins within kWindow no login is accepted until the window has passed.
constexpr int kMaxFailures = 5;
constexpr std::chrono::seconds kWindow(60);
std::mutex g_failuresMutex;
int g_failures = 0;
std::chrono::steady_clock::time_point g_firstFailure;

bool LockedOut() {
    std::lock_guard<std::mutex> lock(g_failuresMutex);
    if (g_failures && std::chrono::steady_clock::now() - g_firstFailure > kWindow)
        g_failures = 0;
    return g_failures >= kMaxFailures;
}

void CountResult(bool valid) {
    std::lock_guard<std::mutex> lock(g_failuresMutex);
    if (valid) {
        g_failures = 0;
        return;
    }
    if (g_failures++ == 0)
        g_firstFailure = std::chrono::steady_clock::now();
}

void LogRefusal(const std::wstring& name, bool lockedOut) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(1))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage() << (lockedOut ? "Login refused while locked out: " : "Login refused: ")
                                      << name.c_str(),
                     nullptr);
}

} // namespace

void CheckLoginParameters(BSTR user, BSTR password, LONG* isValid) {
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
    if (LockedOut()) {
        LogRefusal(name, true);
        return;
    }
    std::wstring asGiven = name;
    std::vector<std::wstring> pieces;
    if (name.find(L'\\') != std::wstring::npos) {
        SplitString(name, L"\\", pieces);
        if (pieces.size() != 2) {
            CountResult(false);
            LogRefusal(asGiven, false);
            return;
        }
        name = pieces[1] + L"@" + pieces[0] + L".com";
    } else if (name.find(L'@') == std::wstring::npos) {
        SplitString(stored, L"@", pieces);
        if (pieces.size() != 2) {
            CountResult(false);
            LogRefusal(asGiven, false);
            return;
        }
        name += L"@" + pieces[1];
    }
    bool sameUser = Upper(stored) == Upper(name);
    bool samePassword = SameText(storedPassword, given);
    if (sameUser && samePassword)
        *isValid = 1;
    CountResult(*isValid == 1);
    if (!*isValid)
        LogRefusal(asGiven, false);
}

} // namespace AdminOps
