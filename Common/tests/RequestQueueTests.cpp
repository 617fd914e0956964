#include "Common/CFileLogWorkerThread.h"
#include "Common/CRequestQueue.h"
#include "Common/tests/LogTestSupport.h"

#include "platform/base/Text.h"
#include "platform/kernel/Sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace {

struct Fields {
    std::string source;
    int line;
    std::string thread;
    std::string message;
    std::string expectedAfterTime;
};

void PrintTo(const Fields& f, std::ostream* out) {
    *out << "line " << f.line << " thread " << f.thread;
}

class LineFormat : public ::testing::TestWithParam<Fields> {};

TEST_P(LineFormat, ColumnsAreNulPaddedAndTheMessageEndsWithNulCrLf) {
    const Fields& f = GetParam();
    CFileLogWorkerThread job(L"unused.log", f.source.c_str(), f.line, f.message, f.thread);
    std::string line = job.FormatLine();
    ASSERT_EQ(job.TimeText().size(), 24u);
    EXPECT_EQ(line.substr(0, 24), job.TimeText());
    EXPECT_EQ(line.substr(24), f.expectedAfterTime);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFormat,
    ::testing::Values(
        // ".\" + a 12-character name: 8 NUL bytes of filler; "(25)" + one NUL; 3136 unpadded.
        Fields{".\\CFileLog.cpp", 25, "3136", "abc\0"s,
               " | CFileLog.cpp\0\0\0\0\0\0\0\0(25)\0 | 3136 | abc\0\r\n"s},
        // A 30-character source is cut to 20 bytes after its first two; a long line part is whole.
        Fields{"./abcdefghijklmnopqrstuvwxyz12", 12345, "7", "x\0"s,
               " | abcdefghijklmnopqrst(12345) | 7\0\0\0 | x\0\r\n"s},
        // A long thread id is written whole; a source without a folder is its own name.
        Fields{"a", 1, "123456", "\0"s, " | a"s + std::string(19, '\0') + "(1)\0\0 | 123456 | \0\r\n"s},
        // A header included by an absolute path shows its file name, not the path's middle.
        Fields{"/usr/include/strata/platform/base/Handle.h", 7, "9", "y\0"s,
               " | Handle.h"s + std::string(12, '\0') + "(7)\0\0 | 9\0\0\0 | y\0\r\n"s},
        Fields{"C:\\src\\logs\\logserver\\Keeper.cpp", 88, "1234", "z\0"s,
               " | Keeper.cpp"s + std::string(10, '\0') + "(88)\0 | 1234 | z\0\r\n"s},
        // An empty path leaves the column all filler.
        Fields{"", 3, "1234", "\0"s, " | "s + std::string(20, '\0') + "(3)\0\0 | 1234 | \0\r\n"s},
        // The message stays UTF-8 as given.
        Fields{".\\m.cpp", 100, "42", "\xD0\x9F\xD1\x80\xD0\xB8\0"s,
               " | m.cpp"s + std::string(15, '\0') + "(100) | 42\0\0 | \xD0\x9F\xD1\x80\xD0\xB8\0\r\n"s}));

TEST(LineTime, IsTheCtimeLayoutWithAZeroPaddedDay) {
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        long long seconds;
        const char* text;
    } cases[] = {{1360232493, "Thu Feb 07 10:21:33 2013"}, {1709251205, "Fri Mar 01 00:00:05 2024"}};
    for (const Case& c : cases)
        EXPECT_EQ(CFileLogWorkerThread::FormatTime(c.seconds), c.text);
}

// A job that records its run and its deletion, and can hold the queue's thread.
struct Recorder {
    std::mutex lock;
    std::vector<int> ran;
    std::atomic<int> deleted{0};
};

class RecordingJob : public IRequest {
public:
    RecordingJob(Recorder& recorder, int id, HANDLE gate = nullptr, DWORD sleepMs = 0)
        : m_recorder(recorder), m_id(id), m_gate(gate), m_sleepMs(sleepMs) {}
    ~RecordingJob() override { ++m_recorder.deleted; }
    void Execute() override {
        if (m_gate)
            WaitForSingleObject(m_gate, INFINITE);
        if (m_sleepMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_sleepMs));
        std::lock_guard<std::mutex> guard(m_recorder.lock);
        m_recorder.ran.push_back(m_id);
    }

private:
    Recorder& m_recorder;
    int m_id;
    HANDLE m_gate;
    DWORD m_sleepMs;
};

TEST(RequestQueue, RunsJobsInPushOrderAndDeletesEach) {
    Recorder recorder;
    {
        CRequestQueue queue;
        queue.Start();
        queue.Start(); // a second start does nothing
        for (int i = 0; i < 200; ++i)
            EXPECT_TRUE(queue.Push(new RecordingJob(recorder, i)));
        queue.Stop();
    }
    ASSERT_EQ(recorder.ran.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(recorder.ran[i], i);
    EXPECT_EQ(recorder.deleted.load(), 200);
}

// Each push must wake the thread: a second push that comes while the wake-up of the
// first is still pending must not swallow it, or both jobs sit until a stop.
TEST(RequestQueue, JobsPushedBackToBackRunWithoutAStop) {
    Recorder recorder;
    CRequestQueue queue;
    queue.Start();
    for (int round = 0; round < 300; ++round) {
        queue.Push(new RecordingJob(recorder, 2 * round));
        queue.Push(new RecordingJob(recorder, 2 * round + 1));
        size_t expected = 2 * static_cast<size_t>(round) + 2;
        ASSERT_TRUE(logtest::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(recorder.lock);
            return recorder.ran.size() == expected;
        })) << "round "
            << round;
    }
    queue.Stop();
    EXPECT_EQ(recorder.deleted.load(), 600);
}

TEST(RequestQueue, CleanStopWritesTheJobsStillQueued) {
    Recorder recorder;
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CRequestQueue queue;
    queue.Start();
    queue.Push(new RecordingJob(recorder, -1, gate));
    for (int i = 0; i < 100; ++i)
        queue.Push(new RecordingJob(recorder, i));
    // The stop runs while the thread is held inside a job; the thread must survive
    // the stop's return path untouched, and the 100 queued jobs are run, not dropped.
    std::thread stopper([&] { queue.Stop(); });
    SetEvent(gate);
    stopper.join();
    EXPECT_EQ(recorder.ran.size(), 101u);
    EXPECT_EQ(recorder.deleted.load(), 101);
    EXPECT_FALSE(queue.IsStarted());
    CloseHandle(gate);
}

TEST(RequestQueue, StopThatOutlastsTheDrainBoundDropsTheRest) {
    Recorder recorder;
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CRequestQueue queue;
    queue.Start();
    queue.Push(new RecordingJob(recorder, -1, gate));
    queue.Push(new RecordingJob(recorder, 0, nullptr, CRequestQueue::kDrainMilliseconds + 300));
    for (int i = 1; i <= 50; ++i)
        queue.Push(new RecordingJob(recorder, i));
    std::thread stopper([&] { queue.Stop(); });
    SetEvent(gate);
    stopper.join();
    // The slow job outlives the bound: what was behind it is deleted unrun.
    std::vector<int> expected = {-1, 0};
    EXPECT_EQ(recorder.ran, expected);
    EXPECT_EQ(recorder.deleted.load(), 52);
    CloseHandle(gate);
}

// Threads push until a stop refuses them: whatever a push took is run, in each thread's
// order, and every job is deleted once, run or refused. Then the ended threads' items
// are let go and the queue starts again for new ones.
TEST(RequestQueue, APushThatAStopLetsInIsRunInItsThreadsOrder) {
    const int kThreads = 4;
    Recorder recorder;
    CRequestQueue queue;
    for (int round = 0; round < 2; ++round) {
        recorder.ran.clear();
        recorder.deleted = 0;
        queue.Start();
        std::atomic<int> taken{0}, made{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0;; ++i) {
                    ++made;
                    if (!queue.Push(new RecordingJob(recorder, t * 1000000 + i)))
                        break;
                    ++taken;
                }
            });
        // A backlog that the queue's thread drains well within the stop's bound.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (taken.load() < 20000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        queue.Stop();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(recorder.ran.size(), static_cast<size_t>(taken.load())) << "round " << round;
        EXPECT_EQ(recorder.deleted.load(), made.load());
        std::vector<int> next(kThreads, 0);
        for (int id : recorder.ran) {
            int thread = id / 1000000;
            ASSERT_EQ(id % 1000000, next[thread]) << "thread " << thread;
            ++next[thread];
        }
    }
}

// More threads than the queue has slots push at once and end; once their slots have
// stood empty long enough they are let go, and as many new threads push again: every
// job runs once, in its thread's order, through slots shared, kept and let go.
TEST(RequestQueue, SlotsOfEndedThreadsAreLetGoAndServeNewThreads) {
    const int kThreads = 300, kJobs = 20, kAtOnce = 30;
    Recorder recorder;
    CRequestQueue queue;
    queue.Start();
    auto round = [&](int first) {
        for (int group = 0; group < kThreads; group += kAtOnce) {
            std::vector<std::thread> threads;
            for (int t = group; t < group + kAtOnce; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kJobs; ++i)
                        ASSERT_TRUE(queue.Push(new RecordingJob(recorder, (first + t) * 1000 + i)));
                });
            for (std::thread& thread : threads)
                thread.join();
        }
    };
    auto waitFor = [&](size_t count) {
        return logtest::WaitUntil([&] {
            std::lock_guard<std::mutex> guard(recorder.lock);
            return recorder.ran.size() == count;
        });
    };
    round(0);
    // The first batch after the threads end finds their slots empty, one two seconds
    // later lets them go.
    ASSERT_TRUE(queue.Push(new RecordingJob(recorder, -1)));
    ASSERT_TRUE(waitFor(kThreads * kJobs + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    ASSERT_TRUE(queue.Push(new RecordingJob(recorder, -1)));
    ASSERT_TRUE(waitFor(kThreads * kJobs + 2));
    round(kThreads);
    queue.Stop();

    std::vector<int> next(2 * kThreads, 0);
    for (int id : recorder.ran) {
        if (id < 0)
            continue;
        ASSERT_EQ(id % 1000, next[id / 1000]) << "thread " << id / 1000;
        ++next[id / 1000];
    }
    EXPECT_EQ(next, std::vector<int>(2 * kThreads, kJobs));
    EXPECT_EQ(recorder.deleted.load(), 2 * kThreads * kJobs + 2);
}

// Holds the queue's thread until the gate opens, telling when it got there.
class GateJob : public IRequest {
public:
    GateJob(HANDLE entered, HANDLE gate) : m_entered(entered), m_gate(gate) {}
    void Execute() override {
        SetEvent(m_entered);
        WaitForSingleObject(m_gate, INFINITE);
    }

private:
    HANDLE m_entered;
    HANDLE m_gate;
};

// Lines are queued as records among the jobs: each runs in its turn, one longer than
// the queue's blocks arrives whole, and one in front is handed out by Pop as its job.
TEST(RequestQueue, LinesRunAmongJobsInPushOrderAndPopHandsOutALineAsItsJob) {
    std::string path = logtest::MakeFolder("queue") + "lines.log";
    std::wstring widePath = logtest::W(path);
    Recorder recorder;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CRequestQueue queue;
    queue.Start();
    ASSERT_TRUE(queue.Push(new GateJob(entered, gate)));
    ASSERT_EQ(WaitForSingleObject(entered, 20000), WAIT_OBJECT_0);
    auto line = [&](const std::wstring& text) {
        return CFileLogWorkerThread::QueueLine(queue, nullptr, widePath, ".\\Queue.cpp", 7, text, "42", 2);
    };
    std::wstring longText(100000, L'l');
    longText += L"\u00e9nd";
    ASSERT_TRUE(line(L"popped"));
    ASSERT_TRUE(queue.Push(new RecordingJob(recorder, 1)));
    ASSERT_TRUE(line(longText));
    ASSERT_TRUE(line(L"last"));

    IRequest* popped = queue.Pop();
    ASSERT_NE(popped, nullptr);
    popped->Execute();
    delete popped;
    SetEvent(gate);
    queue.Stop();
    EXPECT_EQ(recorder.ran, std::vector<int>{1});

    std::string bytes = logtest::ReadFile(path);
    std::string columns = " | Queue.cpp"s + std::string(11, '\0') + "(7)\0\0 | 42\0\0 | "s;
    std::vector<std::string> expected = {"popped", platform::ToUtf8(longText), "last"};
    size_t at = bytes.find("-------------------------------------------------------------------\r\n");
    ASSERT_NE(at, std::string::npos);
    at += 69;
    for (const std::string& message : expected) {
        ASSERT_LE(at + 24 + columns.size(), bytes.size());
        EXPECT_EQ(bytes.substr(at + 24, columns.size()), columns);
        at += 24 + columns.size();
        EXPECT_EQ(bytes.substr(at, message.size() + 3), message + "\0\r\n"s) << message.substr(0, 20);
        at += message.size() + 3;
    }
    EXPECT_EQ(at, bytes.size());
    CloseHandle(entered);
    CloseHandle(gate);
}

// A queued line's message is written as UTF-8 with one NUL, whichever way it is laid
// out: plain ASCII narrowed in place (eight characters at a time, so the cases sit
// around those steps), other short text converted in place, long text measured first.
TEST(RequestQueue, AQueuedMessageIsItsUtf8WithOneNul) {
    auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    struct Case {
        std::wstring message;
        std::string bytes;
    } cases[] = {
        {L"", ""},
        {L"a", "a"},
        {L"1234567", "1234567"},
        {L"12345678", "12345678"},
        {L"123456789", "123456789"},
        {L"\x7f~ ", "\x7f~ "},
        {L"\u00e9abcdefgh", "\xC3\xA9"
                            "abcdefgh"},
        {L"abcdefg\u00e9", "abcdefg\xC3\xA9"},
        {L"abcdefgh\u00e9", "abcdefgh\xC3\xA9"},
        {L"abcdefghijklmno\u0080", "abcdefghijklmno\xC2\x80"},
        {std::wstring(L"ab\0cdefghij", 11), "ab\0cdefghij"s},
        {std::wstring(L"abcdefgh") + wchar_t(0xD800) + wchar_t(0x110000), "abcdefgh\xEF\xBF\xBD\xEF\xBF\xBD"},
        // The longest text converted in place, each character taking the most bytes.
        {std::wstring(1024, wchar_t(0x1F600)), repeat("\xF0\x9F\x98\x80", 1024)},
        {std::wstring(1025, wchar_t(0x1F600)), repeat("\xF0\x9F\x98\x80", 1025)},
        {std::wstring(5000, L'a'), std::string(5000, 'a')},
        {std::wstring(5000, L'a') + L"\u00e9", std::string(5000, 'a') + "\xC3\xA9"},
    };
    std::string path = logtest::MakeFolder("queue") + "utf8.log";
    CRequestQueue queue;
    queue.Start();
    for (const Case& c : cases)
        ASSERT_TRUE(CFileLogWorkerThread::QueueLine(queue, nullptr, logtest::W(path), ".\\Queue.cpp", 7,
                                                    c.message, "42", 2));
    queue.Stop();

    std::string bytes = logtest::ReadFile(path);
    std::string columns = " | Queue.cpp"s + std::string(11, '\0') + "(7)\0\0 | 42\0\0 | "s;
    size_t at = bytes.find("-------------------------------------------------------------------\r\n");
    ASSERT_NE(at, std::string::npos);
    at += 69;
    for (const Case& c : cases) {
        ASSERT_LE(at + 24 + columns.size(), bytes.size());
        ASSERT_EQ(bytes.substr(at + 24, columns.size()), columns);
        at += 24 + columns.size();
        EXPECT_EQ(bytes.substr(at, c.bytes.size() + 3), c.bytes + "\0\r\n"s) << c.bytes.substr(0, 20);
        at += c.bytes.size() + 3;
    }
    EXPECT_EQ(at, bytes.size());
}

TEST(RequestQueue, PushToAQueueThatDoesNotRunDeletesTheJob) {
    Recorder recorder;
    CRequestQueue queue;
    EXPECT_FALSE(queue.Push(new RecordingJob(recorder, 1)));
    queue.Start();
    queue.Stop();
    EXPECT_FALSE(queue.Push(new RecordingJob(recorder, 2)));
    EXPECT_TRUE(recorder.ran.empty());
    EXPECT_EQ(recorder.deleted.load(), 2);
    queue.Start(); // a stopped queue starts again
    EXPECT_TRUE(queue.Push(new RecordingJob(recorder, 3)));
    queue.Stop();
    EXPECT_EQ(recorder.ran, std::vector<int>{3});
}

} // namespace
