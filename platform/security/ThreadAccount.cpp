/*
 * The account lives in one string per thread, so no lock is needed, and callers restore it by
 * setting the returned value.
 */
#include "platform/security/ThreadAccount.h"

namespace platform::security {
namespace {
thread_local std::wstring t_account;
}

std::wstring SetThreadAccount(const std::wstring& account) {
    std::wstring previous = std::move(t_account);
    t_account = account;
    return previous;
}

std::wstring GetThreadAccount() {
    return t_account;
}

} // namespace platform::security
