#include "Common/Helpers/NamedObjects.h"

#include "platform/kernel/Sync.h"

#include <gtest/gtest.h>

namespace {

TEST(RestartGate, CreatedClosedManualResetAndSharedWhenItExists) {
    HANDLE gate = KRXNamedObjects::CreateRestartGate();
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(WaitForSingleObject(gate, 0), WAIT_TIMEOUT) << "the creator opens it";
    ASSERT_TRUE(SetEvent(gate));
    // Manual reset: every waiter passes, not just one.
    HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kRestartGate);
    ASSERT_NE(waiter, nullptr);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_OBJECT_0);
    // A second creator gets the same event in the state it is in.
    HANDLE again = KRXNamedObjects::CreateRestartGate();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(again));
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT);
    for (HANDLE h : {gate, waiter, again})
        CloseHandle(h);
    HANDLE gone = OpenEventW(SYNCHRONIZE, FALSE, KRXNamedObjects::kRestartGate);
    EXPECT_EQ(gone, nullptr) << "the gate ends with its last handle";
}

} // namespace
