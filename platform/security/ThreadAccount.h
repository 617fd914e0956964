// The account a thread acts for after a checked logon, as outside systems see the
// caller (the message store asks it at logon). On Windows that is the thread's
// impersonation token; here a thread can change only its file-system identity, and
// not at all for an account without a local user, so the account is kept beside it.
// Empty: the thread acts as its process. It belongs to the thread that set it.
#pragma once

#include <string>

namespace platform::security {

// Sets the account the calling thread acts for; returns the one it replaces.
std::wstring SetThreadAccount(const std::wstring& account);
std::wstring GetThreadAccount();

} // namespace platform::security
