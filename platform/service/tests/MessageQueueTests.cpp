// Thread message queues: posting before the loop, filters, quit, bad thread ids.
#include "platform/base/LastError.h"
#include "platform/base/WinError.h"
#include "platform/kernel/Thread.h"
#include "platform/service/MessageQueue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// Runs the thread message queue through posting, retrieval and refusal. The first test posts from
// one thread to another and joins the reader before looking at its results. The others use the
// calling thread's own queue, so each leaves it drained for whatever test runs next on that
// thread.
TEST(MessageQueue, MessagesPostedBeforeTheLoopArriveInOrderThenQuit) {
    std::atomic<DWORD> tid{0};
    std::atomic<bool> go{false};
    std::vector<UINT> seen;
    int quitCode = 0;
    std::thread t([&] {
        tid = GetCurrentThreadId();
        // The reader holds back here until all three messages are posted, so the loop below finds
        // them already queued and their order cannot depend on timing.
        while (!go)
            std::this_thread::yield();
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0))
            seen.push_back(m.message);
        quitCode = (int)m.wParam;
    });
    // The id stays 0 until the reader stores it, and posting needs the real id.
    while (!tid)
        std::this_thread::yield();
    ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 2, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(tid, WM_QUIT, 7, 0));
    go = true;
    t.join();
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(quitCode, 7);
}

TEST(MessageQueue, PeekHonoursFilterAndRemoval) {
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    // The quit request is made before WM_APP is posted, yet the filtered peeks must pass over it.
    // It surfaces only in the unfiltered GetMessageW, which returns FALSE and carries 3 in wParam.
    PostQuitMessage(3);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 1, 2));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(m.message, (UINT)WM_APP);
    EXPECT_EQ(m.lParam, 2);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, (UINT)WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
}

TEST(MessageQueue, BadThreadAndArgumentsFail) {
    EXPECT_FALSE(PostThreadMessageW(0x7ffffff0, WM_QUIT, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_THREAD_ID);
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, L"Could not open service", L"Kyrix Strata Suite", MB_OK), IDOK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kyrix Strata Suite: Could not open service\n");
}
