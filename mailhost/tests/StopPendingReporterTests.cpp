// The stop-pending reporter: a rising check point while it lives, cleared after.
#include "mailhost/StopPendingReporter.h"

#include "platform/base/Time.h"

#include <gtest/gtest.h>

namespace {

TEST(StopPendingReporter, CheckPointRisesWhileTheStopRuns) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    {
        CStopPendingReporter reporter(nullptr, &status);
        // The reporter starts its count at 0; wait for two of its beats.
        for (int i = 0; i < 1000 && status.dwCheckPoint < 2; ++i)
            Sleep(10);
        EXPECT_EQ(DWORD(SERVICE_STOP_PENDING), status.dwCurrentState);
        EXPECT_EQ(2000u, status.dwWaitHint);
        EXPECT_GE(status.dwCheckPoint, 2u);
    }
    EXPECT_EQ(0u, status.dwCheckPoint);
    EXPECT_EQ(0u, status.dwWaitHint);
    EXPECT_EQ(DWORD(SERVICE_STOP_PENDING), status.dwCurrentState);
}

} // namespace
