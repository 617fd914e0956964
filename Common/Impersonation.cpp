/*
 * Checks a name and password through a PAM conversation and can then switch the calling thread to
 * that account. CheckUpnLogon and the CImpersonation constructor both cut the account text with
 * SplitAt and need exactly two pieces before CheckAccountLogon hands the name to PamLogon.
 * PamLogon copies the service settings under a mutex and turns PAM results into Windows codes.
 * After a successful logon the constructor records the previous thread account and file-system
 * ids, which the destructor puts back.
 */
#include "Common/Impersonation.h"

#include "platform/base/Text.h"
#include "platform/security/ThreadAccount.h"

#include <cstring>
#include <mutex>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/fsuid.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kLogonFailure = 1326;       // ERROR_LOGON_FAILURE
constexpr DWORD kAccountRestriction = 1327; // ERROR_ACCOUNT_RESTRICTION
constexpr DWORD kAccountExpired = 1793;     // ERROR_ACCOUNT_EXPIRED
constexpr DWORD kPasswordMustChange = 1907; // ERROR_PASSWORD_MUST_CHANGE

// The non-empty pieces of text between the "@" characters.
std::vector<std::wstring> SplitAt(const std::wstring& text) {
    // Empty pieces are dropped, so "a@b" and "a@@b" both give a and b, while "a@" gives one piece
    // and "a@b@c" three.
    std::vector<std::wstring> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'@', start);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::mutex g_pamMutex;
std::string g_pamService = "strata";
std::string g_pamFolder;

struct Secret {
    std::string password;
};

// Answers each PAM prompt with the password from the Secret in data; messages that are not prompts
// keep the null answer left by calloc. PAM releases the array and its strings with free, hence
// calloc and strdup rather than new.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* secret = static_cast<Secret*>(data);
    auto* answers = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            answers[i].resp = strdup(secret->password.c_str());
    }
    *responses = answers;
    return PAM_SUCCESS;
}

DWORD PamLogon(const std::wstring& name, const std::wstring& password) {
    std::string service, folder;
    {
        // The settings are copied so that the lock is released before PAM runs.
        std::lock_guard<std::mutex> lock(g_pamMutex);
        service = g_pamService;
        folder = g_pamFolder;
    }
    std::string user = platform::ToUtf8(name);
    if (user.empty() || password.empty())
        return kLogonFailure;
    // PAM reads C strings: a name or password with a NUL would be checked on its prefix
    // (and the rest would reach the logs), so control characters are refused.
    for (wchar_t c : name)
        if (c < 0x20 || c == 0x7F)
            return kLogonFailure;
    if (password.find(L'\0') != std::wstring::npos)
        return kLogonFailure;
    Secret secret{platform::ToUtf8(password)};
    // PAM keeps the pointer to secret for its callbacks, so secret must live until pam_end.
    pam_conv conv{Converse, &secret};
    pam_handle_t* handle = nullptr;
    DWORD error = kLogonFailure;
    if (::pam_start_confdir(service.c_str(), user.c_str(), &conv, folder.empty() ? nullptr : folder.c_str(),
                            &handle) == PAM_SUCCESS) {
        int result = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
        // The account check runs only once the password was accepted, and its result replaces the
        // first: an expired account with the right password ends as 1793.
        if (result == PAM_SUCCESS)
            result = ::pam_acct_mgmt(handle, PAM_SILENT);
        switch (result) {
        case PAM_SUCCESS:
            error = 0;
            break;
        case PAM_ACCT_EXPIRED:
            error = kAccountExpired;
            break;
        case PAM_NEW_AUTHTOK_REQD:
            error = kPasswordMustChange;
            break;
        case PAM_PERM_DENIED:
            error = kAccountRestriction;
            break;
        default:
            error = kLogonFailure;
            break;
        }
        ::pam_end(handle, result);
    }
    std::fill(secret.password.begin(), secret.password.end(), '\0');
    return error;
}

} // namespace

void SetLogonPamService(const std::string& service, const std::string& configFolder) {
    std::lock_guard<std::mutex> lock(g_pamMutex);
    g_pamService = service;
    g_pamFolder = configFolder;
}

bool CheckAccountLogon(const std::wstring& name, const std::wstring& password, const std::wstring& /*domain*/,
                       DWORD* error) {
    DWORD result = PamLogon(name, password);
    if (error)
        *error = result;
    return result == 0;
}

bool CheckUpnLogon(const std::wstring& account, const std::wstring& password, DWORD* error) {
    std::vector<std::wstring> pieces = SplitAt(account);
    if (pieces.size() != 2) {
        if (error)
            *error = kLogonFailure;
        return false;
    }
    return CheckAccountLogon(pieces[0], password, pieces[1], error);
}

CImpersonation::CImpersonation(const std::wstring& account, const std::wstring& password, bool* succeeded) {
    std::vector<std::wstring> pieces = SplitAt(account);
    if (pieces.size() == 2) {
        if (CheckAccountLogon(pieces[0], password, pieces[1], &m_logonError)) {
            m_savedAccount = platform::security::SetThreadAccount(account);
            m_impersonating = true;
            std::string user = platform::ToUtf8(pieces[0]);
            struct passwd entry, *found = nullptr;
            char buffer[4096];
            if (::getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
                // The file-system identity is per thread, so only this thread changes.
                m_savedGid = ::setfsgid(found->pw_gid);
                // The group was changed first because a thread that has given up a privileged user
                // may no longer change its group. The destructor restores the user first for the
                // same reason.
                m_savedUid = ::setfsuid(found->pw_uid);
                // setfsuid returns the previous id whether or not it worked. A second call with
                // the invalid id -1 changes nothing and so reports the id now in force; a mismatch
                // rolls both ids back.
                if (uid_t(::setfsuid(uid_t(-1))) != found->pw_uid) {
                    ::setfsuid(uid_t(m_savedUid));
                    ::setfsgid(gid_t(m_savedGid));
                    // -1 tells the destructor that there are no ids to restore. The thread account
                    // stays switched.
                    m_savedUid = m_savedGid = -1;
                }
            }
        }
    }
    if (succeeded)
        *succeeded = m_impersonating;
}

CImpersonation::~CImpersonation() {
    if (m_savedUid != -1) {
        ::setfsuid(uid_t(m_savedUid));
        ::setfsgid(gid_t(m_savedGid));
    }
    if (m_impersonating)
        platform::security::SetThreadAccount(m_savedAccount);
}
