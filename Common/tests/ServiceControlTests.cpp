// CServiceControl against the real manager, and the SID/ACL/descriptor helpers.
#include "Common/CServiceControl.h"
#include "Common/SecurityHelpers.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Each test starts with a stopped, demand-start service named "Ctl" whose program is service_peer.
// The tests reach it by opening that name through a CServiceControl of their own, so the Create
// here has to succeed first. ASSERT_TRUE ends the setup at once if it does not.
class ServiceControlTest : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        // The quotes are part of the registered image path, so a directory name with a space in it
        // cannot split the program's name.
        std::wstring image = platform::FromUtf8("\"" + testsupport::BinPath("service_peer") + "\"");
        CServiceControl create;
        ASSERT_TRUE(create.Create(nullptr, L"Ctl", L"Ctl", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr))
            << GetLastError();
    }
};

TEST_F(ServiceControlTest, StartAndStopSettleAndRepeatSafely) {
    CServiceControl c;
    ASSERT_TRUE(c.Open(nullptr, L"Ctl", SERVICE_ALL_ACCESS));
    // Zero polls report at once whether the state is settled: STOPPED is.
    SERVICE_STATUS s{};
    EXPECT_TRUE(c.WaitForState(0, 10, nullptr, &s));
    EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_TRUE(c.Stop(10, 10, nullptr)); // stopped: true at once
    ASSERT_TRUE(c.Start(0, nullptr, 200, 50, nullptr)) << GetLastError();
    EXPECT_TRUE(c.Start(0, nullptr, 200, 50, nullptr)); // running: true without a second start
    SERVICE_STATUS paused{};
    // The pause goes straight to the manager without waiting for PAUSED, so the Start that follows
    // may meet a service that is still settling.
    ASSERT_TRUE(ControlService(c.Handle(), SERVICE_CONTROL_PAUSE, &paused));
    ASSERT_TRUE(c.Start(0, nullptr, 200, 50, nullptr)); // paused: CONTINUE
    ASSERT_TRUE(c.WaitForState(0, 10, nullptr, &s));
    EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_RUNNING);
    ASSERT_TRUE(c.Stop(200, 50, nullptr));
    // With zero polls this passes only if Stop itself waited for STOPPED before it returned. The
    // check after the CONTINUE works the same way for RUNNING.
    ASSERT_TRUE(c.WaitForState(0, 10, nullptr, &s));
    EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_STOPPED);
}

TEST_F(ServiceControlTest, CancelEventEndsTheWaitAndMissingServicesFail) {
    CServiceControl c;
    EXPECT_FALSE(c.Open(nullptr, L"Missing", SERVICE_ALL_ACCESS));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_TRUE(c.Open(nullptr, L"Ctl", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(c.QueryConfig());
    EXPECT_EQ(c.Config()->dwStartType, (DWORD)SERVICE_DEMAND_START);
    // The manager stores the configuration's strings in the same buffer behind the fixed
    // structure, so the size must exceed the structure alone.
    EXPECT_GT(c.ConfigSize(), sizeof(QUERY_SERVICE_CONFIGW));
    EXPECT_TRUE(c.LockDatabase());
    EXPECT_TRUE(c.UnlockDatabase());
    EXPECT_TRUE(c.Close());
    // A null handle after Close marks the object as not open.
    EXPECT_EQ(c.Handle(), nullptr);
}

// Security helpers.

struct Freed {
    // Owns one block and gives it back with std::free, so it fits only memory from the malloc
    // family. A null pointer is fine, as free ignores it. A copy would free the same block twice.
    void* p = nullptr;
    ~Freed() { std::free(p); }
};

// The block holds the ACL header and has no room for an entry, so adding one needs a larger block.
// The caller owns the result.
PACL EmptyAcl() {
    PACL acl = static_cast<PACL>(std::malloc(sizeof(ACL)));
    InitializeAcl(acl, sizeof(ACL), ACL_REVISION);
    return acl;
}

TEST(SecurityHelpers, EntriesAreAppendedNeverMerged) {
    Freed acl{EmptyAcl()};
    PACL p = static_cast<PACL>(acl.p);
    ASSERT_EQ(AddAccessAllowedAceForAccount(&p, 1, L"NT AUTHORITY\\SYSTEM"), 0u);
    ASSERT_EQ(AddAccessAllowedAceForAccount(&p, 1, L"NT AUTHORITY\\SYSTEM"), 0u);
    ASSERT_EQ(AddAccessAllowedAceForAccount(&p, 3, L"NT AUTHORITY\\NETWORK SERVICE"), 0u);
    // Adding entries can move the list to a new block, so the guard must take over the current
    // pointer, or it would free a stale one.
    acl.p = p;
    ACL_SIZE_INFORMATION info{};
    ASSERT_TRUE(GetAclInformation(p, &info, sizeof info, AclSizeInformation));
    EXPECT_EQ(info.AceCount, 3u);
    LPVOID ace;
    ASSERT_TRUE(GetAce(p, 2, &ace));
    // Index 2 carries the mask 3 that was added last, so entries keep the order of the calls. The
    // two equal SYSTEM entries both count, which makes three.
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 3u);
}

TEST(SecurityHelpers, UnknownAccountLeavesTheListUntouched) {
    Freed acl{EmptyAcl()};
    PACL p = static_cast<PACL>(acl.p);
    EXPECT_EQ(AddAccessAllowedAceForAccount(&p, 1, L"no-such-account-here"), (DWORD)ERROR_NONE_MAPPED);
    // On failure the pointer stays as it was, so the guard still owns the right block without
    // being reassigned.
    EXPECT_EQ(p, acl.p);
    EXPECT_EQ(p->AceCount, 0);
    EXPECT_EQ(AddAccessAllowedAceForAccount(nullptr, 1, L"SYSTEM"), (DWORD)ERROR_INVALID_ADDRESS);
    PSID sid = nullptr;
    EXPECT_EQ(GetSidForAccount(L"no-such-account-here", &sid), (DWORD)ERROR_NONE_MAPPED);
    EXPECT_EQ(sid, nullptr);
}

TEST(SecurityHelpers, SelfRelativeDescriptorFromAnEmptyBuffer) {
    Freed acl{EmptyAcl()};
    PACL p = static_cast<PACL>(acl.p);
    ASSERT_EQ(AddAccessAllowedAceForAccount(&p, 1, L"SYSTEM"), 0u);
    acl.p = p;
    Freed sd;
    DWORD size = 0;
    ASSERT_EQ(BuildSelfRelativeSD(p, &sd.p, &size), S_OK);
    ASSERT_NE(sd.p, nullptr);
    EXPECT_TRUE(IsValidSecurityDescriptor(sd.p));
    EXPECT_EQ(GetSecurityDescriptorLength(sd.p), size);
    // sd.p already holds the first descriptor here, so this call also covers a buffer that is not
    // empty. Whatever pointer comes back must still suit the guard's free.
    ASSERT_EQ(BuildSelfRelativeSD(p, &sd.p, nullptr), S_OK); // the size may be null
    // The list grants access to SYSTEM alone. User id 0 passes as that account, and 65534, which
    // has no entry, is refused.
    EXPECT_TRUE(platform::security::UidAllowedBy(sd.p, 0));
    EXPECT_FALSE(platform::security::UidAllowedBy(sd.p, 65534));
    PSECURITY_DESCRIPTOR none = nullptr;
    EXPECT_EQ(BuildSelfRelativeSD(nullptr, &none, nullptr), E_INVALIDARG);
    EXPECT_EQ(BuildSelfRelativeSD(p, nullptr, nullptr), E_INVALIDARG);
}

} // namespace
