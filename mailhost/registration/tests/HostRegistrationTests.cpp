// The registrator inside the main service's parts: the class object runs the
// registration body once it is installed, and quarantine jobs still queued on the
// shared pool when it stops keep their objects.
#include "RegistrationDoubles.h"

#include "mailhost/InfectionRegistratorObj.h"
#include "mailhost/ThreadPoolEx.h"
#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/QuarantineWorker.h"

#include "platform/file/File.h"
#include "platform/kernel/Sync.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

// Counts the entries of a Windows-style folder at its Linux path. A folder not yet created counts
// as empty, since directory_iterator would throw on it.
size_t FilesIn(const wchar_t* folder) {
    fs::path dir = platform::ToLinuxPath(folder);
    if (!fs::exists(dir))
        return 0;
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Holds a pool thread until released.
class Blocker : public IRequest {
public:
    Blocker(HANDLE started, HANDLE release) : m_started(started), m_release(release) {}
    void Execute() override {
        // Signals first and waits afterwards, so the test can tell that this pool thread is taken.
        ReleaseSemaphore(m_started, 1, nullptr);
        WaitForSingleObject(m_release, INFINITE);
    }

private:
    HANDLE m_started, m_release;
};

// Queued last: deleting it unrun lets the blockers end.
class Gate : public IRequest {
public:
    explicit Gate(HANDLE release) : m_release(release) {}
    ~Gate() override { SetEvent(m_release); }
    void Execute() override {}

private:
    HANDLE m_release;
};

} // namespace

TEST(RegistrationHostTest, ClassObjectRunsTheInstalledBodyAndAnswersItsInterfaces) {
    Doubles d;
    CComObject<CInfectionRegistratorObj>* object = nullptr;
    // CreateInstance returns the object with a reference count of 0; the AddRef makes the test its
    // owner until the Release at the end.
    ASSERT_EQ(CComObject<CInfectionRegistratorObj>::CreateInstance(&object), S_OK);
    object->AddRef();

    // The stand-in body accepts anything; the installed one refuses a result of no kind.
    SAFEARRAY* updated = nullptr;
    EXPECT_EQ(object->RegisterInfection(RegistrationType(0), nullptr, nullptr, nullptr, &updated), S_OK);
    SetInfectionRegistrationEntry(&RegisterInfectionLocked);
    EXPECT_EQ(object->RegisterInfection(RegistrationType(0), nullptr, nullptr, nullptr, &updated),
              E_UNEXPECTED);
    EXPECT_EQ(object->RegisterInfection(rtClean, nullptr, nullptr, nullptr, &updated), S_OK);
    EXPECT_EQ(object->RegisterInfection(rtClean, nullptr, nullptr, nullptr, nullptr), E_POINTER);
    // The entry is set outside the object and would otherwise stay installed for the tests that
    // follow.
    SetInfectionRegistrationEntry(nullptr);

    // S_FALSE is a success code, so the two answers are compared exactly and not with SUCCEEDED.
    EXPECT_EQ(object->InterfaceSupportsErrorInfo(IID_IInfectionRegistrator), S_OK);
    EXPECT_EQ(object->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    object->Release();
}

// Fills the pool with blocked threads so that the quarantine job cannot start, then shuts the pool
// down and expects the object on disk all the same.
TEST(RegistrationHostTest, QuarantineJobsStillQueuedAtPoolShutdownStoreTheirObjects) {
    Doubles d;
    d.settings->Set(kProfile, L"Quarantine\\Type", Number(1));
    d.settings->Set(kProfile, L"Quarantine\\Disk\\Path", Text(L"C:\\Q"));
    HANDLE started = CreateSemaphoreW(nullptr, 0, CThreadPoolEx::kThreads, nullptr);
    // A manual-reset event: the single SetEvent of the gate lets all blockers go.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    CThreadPoolEx pool;
    pool.Start();
    for (int i = 0; i < CThreadPoolEx::kThreads; ++i)
        pool.Enqueue(new Blocker(started, release), true);
    // A blocked thread cannot take a second blocker, so kThreads signals mean that all threads are
    // held. Jobs queued from here on stay in the queue.
    for (int i = 0; i < CThreadPoolEx::kThreads; ++i)
        ASSERT_EQ(WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);

    PropertyMap infected{{L"FileName", Text(L"a.exe")}, {L"FileBody", Text(L"body")}};
    PropertyMap message{{L"ProfileName", Text(kProfile.c_str())}};
    pool.Enqueue(
        new CQuarantineWorker(kProfile, L"a.exe", infected[L"FileBody"].bstrVal, infected, message, {}),
        true);
    // With no thread free to run the gate, the blockers can end only when Shutdown deletes it.
    // Without it Shutdown would have to wait for threads that do not return.
    pool.Enqueue(new Gate(release), true);
    // Proves that the job was still waiting, so the files counted after Shutdown come from the
    // shutdown itself.
    EXPECT_EQ(FilesIn(L"C:\\Q"), 0u);
    pool.Shutdown();
    EXPECT_EQ(FilesIn(L"C:\\Q"), 2u);
    CloseHandle(started);
    CloseHandle(release);
}
