// Logon checks and impersonation against a Linux account made for the test and a PAM
// service file kept in the test machine.
#include "Common/Impersonation.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/security/ThreadAccount.h"
#include "testsupport/PamMatrix.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A local account checked by pam_unix; made only when the test runs as root.
class LocalAccount {
public:
    // Returns true only when the account exists, its password is set and the logon service points
    // at pam_unix. Without root it returns false and changes nothing, and the tests then skip.
    bool Make() {
        if (::geteuid() != 0)
            return false;
        // A random name keeps parallel runs apart. At most eight digits follow the prefix, so the
        // name has no more than 11 characters.
        user_ = "imp" + std::to_string(std::random_device{}() % 100000000);
        // Digits, letters and dashes only: the text goes between single quotes in a shell command
        // and after a colon in the input of chpasswd.
        password_ = "Pw-" + std::to_string(std::random_device{}()) + "-x";
        for (int attempt = 0; attempt < 20 && !made_; ++attempt) { // useradd waits for others' locks
            // No home folder, no group of its own and no login shell, so userdel has little to
            // clean up.
            made_ = testsupport::RunCommand("useradd -M -N -s /usr/sbin/nologin " + user_ + " 2>&1") == 0;
            if (!made_)
                std::this_thread::sleep_for(100ms);
        }
        bool ok = false;
        for (int attempt = 0; made_ && attempt < 20 && !ok; ++attempt) {
            ok = testsupport::RunCommand("echo '" + user_ + ":" + password_ + "' | chpasswd 2>&1") == 0;
            if (!ok)
                std::this_thread::sleep_for(100ms);
        }
        std::string folder = platform::EnsureMachineFolder("pam");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the service is selected.
        std::ofstream(folder + "/strata-logon") << "auth required pam_unix.so nodelay\n"
                                                   "account required pam_unix.so\n";
        SetLogonPamService("strata-logon", folder);
        return ok;
    }
    // Runs after a failed Make and after an early return from a test too. made_ limits it to
    // accounts that useradd really created, and the retries cover a locked account database.
    ~LocalAccount() {
        for (int attempt = 0; made_ && attempt < 20; ++attempt) {
            if (testsupport::RunCommand("userdel " + user_ + " 2>&1") == 0)
                break;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::wstring user() const { return platform::FromUtf8(user_); }
    std::wstring password() const { return platform::FromUtf8(password_); }

private:
    std::string user_, password_;
    bool made_ = false;
};

// Account texts that never reach a logon attempt.
TEST(UpnLogon, TextsThatDoNotSplitIntoNameAndDomainFailWithLogonFailure) {
    // No PAM service at all: a logon attempt would fail the same way, so the service
    // is pointed at one that accepts everybody to show that no attempt is made.
    std::string folder = platform::EnsureMachineFolder("pam");
    std::ofstream(folder + "/strata-anyone")
        << "auth sufficient pam_permit.so\naccount sufficient pam_permit.so\n";
    SetLogonPamService("strata-anyone", folder);
    struct Case {
        const wchar_t* account;
        // The service accepts everybody, so a successful result is the same as an attempt having
        // been made. The cases fit one rule: splitting at @ and dropping empty pieces must leave
        // exactly two. "@name@domain@" leaves two, "name@" one and "a@b@c" three.
        bool tried;
    } cases[] = {
        {L"name", false}, {L"name@", false},       {L"@domain", false},      {L"a@b@c", false},
        {L"", false},     {L"name@@domain", true}, {L"@name@domain@", true}, {L"name@domain", true},
    };
    for (const Case& c : cases) {
        // A value that neither outcome produces, so the check also proves that the call wrote to
        // it, with 0 on success and 1326 on a logon failure.
        DWORD error = 77;
        bool ok = CheckUpnLogon(c.account, L"secret", &error);
        EXPECT_EQ(c.tried, ok) << platform::ToUtf8(c.account);
        EXPECT_EQ(c.tried ? 0u : 1326u, error) << platform::ToUtf8(c.account);
    }
}

TEST(AccountLogon, RightAndWrongPasswordsOfALocalAccount) {
    LocalAccount account;
    if (!account.Make())
        GTEST_SKIP() << "needs root to make a local account";
    struct Case {
        std::wstring name, password;
        DWORD error;
    } cases[] = {
        {account.user(), account.password(), 0},
        {account.user(), account.password() + L"x", 1326},
        {account.user(), L"", 1326},
        {account.user() + L"nobody", account.password(), 1326},
        // Checked on their prefix, these would pass.
        {account.user() + std::wstring(1, L'\0') + L"root", account.password(), 1326},
        {account.user() + L"\n", account.password(), 1326},
        {account.user(), account.password() + std::wstring(1, L'\0') + L"tail", 1326},
    };
    for (const Case& c : cases) {
        DWORD error = 77;
        EXPECT_EQ(c.error == 0, CheckAccountLogon(c.name, c.password, L"example.com", &error));
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.error == 0, CheckAccountLogon(c.name, c.password, L"example.com")); // error is optional
    }
    DWORD error = 77;
    EXPECT_TRUE(CheckUpnLogon(account.user() + L"@example.com", account.password(), &error));
    EXPECT_EQ(0u, error);
}

TEST(Impersonation, TheThreadWritesFilesAsTheAccountUntilTheObjectIsGone) {
    LocalAccount account;
    if (!account.Make())
        GTEST_SKIP() << "needs root to make a local account";
    // A folder every account can reach (the machine folder is the test runner's only).
    std::string pattern = (std::filesystem::temp_directory_path() / "impersonationXXXXXX").string();
    // mkdtemp replaces the X characters in place, so folder may be built from pattern only after
    // this call.
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    std::filesystem::path folder = pattern;
    ::chmod(folder.c_str(), 0777);
    // Removes the folder on every way out, including a failed ASSERT. It is declared after account
    // and so destroyed first, while the account still exists. The overload with an error code
    // keeps the destructor from throwing.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code error;
            std::filesystem::remove_all(path, error);
        }
    } cleanup{folder};
    // setfsuid returns the previous id, and -1 is not a valid one, so this reads the current file
    // system user without changing it.
    uid_t before = uid_t(::setfsuid(uid_t(-1)));
    {
        // The inner scope ends the impersonation. The file is created and closed inside it, so its
        // owner is the account.
        bool succeeded = false;
        CImpersonation as(account.user() + L"@example.com", account.password(), &succeeded);
        ASSERT_TRUE(succeeded);
        EXPECT_TRUE(as.IsImpersonating());
        std::ofstream(folder / "as-account") << "x";
    }
    EXPECT_EQ(before, uid_t(::setfsuid(uid_t(-1))));
    std::ofstream(folder / "as-service") << "x";
    struct stat asAccount {
    }, asService{};
    // A new file belongs to the file system user at its creation, so the two owners show under
    // which user each was written.
    ASSERT_EQ(0, ::stat((folder / "as-account").c_str(), &asAccount));
    ASSERT_EQ(0, ::stat((folder / "as-service").c_str(), &asService));
    EXPECT_NE(asAccount.st_uid, asService.st_uid);
    EXPECT_EQ(before, asService.st_uid);
}

TEST(Impersonation, NameAloneOrWrongPasswordDoesNotImpersonateAndChangesNothing) {
    LocalAccount account;
    if (!account.Make())
        GTEST_SKIP() << "needs root to make a local account";
    uid_t before = uid_t(::setfsuid(uid_t(-1)));
    for (const std::wstring& text : {account.user(), account.user() + L"@example.com"}) {
        // The name alone gets the right password and the full form a wrong one, so each case has a
        // single reason to fail.
        std::wstring password = text.find(L'@') == std::wstring::npos ? account.password() : L"wrong";
        // Starts as true, so a constructor that did not write the result would be caught.
        bool succeeded = true;
        CImpersonation as(text, password, &succeeded);
        EXPECT_FALSE(succeeded);
        EXPECT_FALSE(as.IsImpersonating());
        EXPECT_EQ(before, uid_t(::setfsuid(uid_t(-1))));
    }
}

// Accounts of a password file (pam_wrapper's pam_matrix): no system account changes.
TEST(Impersonation, ALogonThatSucceedsMakesTheThreadActForTheAccountUntilTheObjectIsGone) {
    // Accounts come from a password file, so this test also runs without root.
    testsupport::PamMatrix pam({{std::string("mailer"), std::string("Right-1")}});
    if (!pam.ok())
        GTEST_SKIP() << "needs pam_wrapper's pam_matrix module";
    SetLogonPamService(pam.service(), pam.folder());
    struct Case {
        const wchar_t* account;
        const wchar_t* password;
        bool impersonating;
        DWORD error;
    } cases[] = {
        {L"mailer@example.test", L"Right-1", true, 0},
        {L"mailer@EXAMPLE.test", L"Right-1", true, 0},
        {L"mailer@example.test", L"Wrong", false, 1326},
        {L"mailer@example.test", L"", false, 1326},
        {L"nobody@example.test", L"Right-1", false, 1326},
        {L"mailer", L"Right-1", false, 0}, // not name@domain: no logon is tried
        {L"mailer@a@b", L"Right-1", false, 0},
    };
    for (const Case& c : cases) {
        // A marker to be restored later: going back to "before" differs from merely clearing the
        // account.
        platform::security::SetThreadAccount(L"before");
        {
            // Starts as the opposite of the expected result, so the constructor has to write it in
            // both directions.
            bool succeeded = !c.impersonating;
            CImpersonation as(c.account, c.password, &succeeded);
            EXPECT_EQ(c.impersonating, succeeded) << platform::ToUtf8(c.account);
            EXPECT_EQ(c.impersonating, as.IsImpersonating()) << platform::ToUtf8(c.account);
            EXPECT_EQ(c.error, as.LogonError()) << platform::ToUtf8(c.account);
            // The whole account text becomes the thread's account exactly as passed, domain and
            // letter case included; on failure the earlier one stays.
            EXPECT_EQ(c.impersonating ? std::wstring(c.account) : L"before",
                      platform::security::GetThreadAccount());
            // Other threads keep acting for themselves.
            std::wstring seen = L"unset";
            // Joined at once, so seen can be read without a lock. A new thread starts with an
            // empty account and does not inherit its creator's.
            std::thread([&] { seen = platform::security::GetThreadAccount(); }).join();
            EXPECT_EQ(L"", seen);
        }
        EXPECT_EQ(L"before", platform::security::GetThreadAccount()) << platform::ToUtf8(c.account);
    }
    // Nested impersonations end in the reverse order.
    platform::security::SetThreadAccount(L"");
    {
        CImpersonation outer(L"mailer@one.test", L"Right-1", nullptr);
        {
            CImpersonation inner(L"mailer@two.test", L"Right-1", nullptr);
            EXPECT_EQ(L"mailer@two.test", platform::security::GetThreadAccount());
        }
        // The end of the inner object brings back the outer account and not an empty one, because
        // each object restores what it found. Destroying them in another order would leave the
        // wrong account on the thread.
        EXPECT_EQ(L"mailer@one.test", platform::security::GetThreadAccount());
    }
    EXPECT_EQ(L"", platform::security::GetThreadAccount());
}

} // namespace
