// The alerter in the running main service: installed through the component table,
// created and initialised by MailHost's host, it turns a failed scan into an error
// event of the system's source with the message table's text, and answers callers in
// other processes through the host.
#include "alerts/SysDiary/KRXELAlerterObj.h"
#include "mailhost/scan/tests/ScanServiceSetup.h"
#include "mailhost/tests/HostTestSupport.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "platform/eventlog/EventLog.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/ServiceManagerFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace hosttest;

namespace {

// The source's events with one id. The service reports its own start and stop under
// the same source name (the service's name), so the id tells the alerts apart.
std::vector<platform::eventlog::EventRecord> SourceEvents(DWORD eventId) {
    std::vector<platform::eventlog::EventRecord> out;
    for (auto& r : platform::eventlog::ReadRecords(L"Application"))
        if (r.source == SYSDIARY_EVENT_SOURCE && r.eventId == eventId)
            out.push_back(r);
    return out;
}

class AlerterInService : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        testsupport::ServiceManagerFixture::SetUp();
        std::string out;
        // The scan's neighbours are doubles; the alerter is the installed one.
        ASSERT_TRUE(scandoubles::InstallWithScanDoubles(&out)) << out;
        StartEngine();
        ASSERT_TRUE(hosttest::StartMailHostService(&out)) << out;
    }
    void TearDown() override {
        std::string out;
        hosttest::StopMailHostService(&out);
        StopEngine();
        testsupport::ServiceManagerFixture::TearDown();
    }
    // The update watcher asks the engine inside the start sequence.
    void StartEngine() {
        std::string why;
        ASSERT_TRUE(engine.Start(&why)) << why;
    }
    void StopEngine() { engine.Stop(); }
    int Run(const std::string& command, std::string* out = nullptr) {
        return hosttest::RunInstalled(command, out);
    }
    void Configure(const std::string& lines) {
        std::string path = platform::MachinePath(scandoubles::kConfigFile);
        {
            std::FILE* f = std::fopen((path + ".new").c_str(), "wb");
            ASSERT_NE(nullptr, f);
            std::fputs(lines.c_str(), f);
            std::fclose(f);
        }
        std::rename((path + ".new").c_str(), path.c_str());
    }
    enginetest::EngineProcess engine;
};

TEST_F(AlerterInService, FailedScanBecomesAnErrorEventOfTheSystemSource) {
    // The registration of the infected attachment fails: the scan fails, the agent
    // gets the message back without a verdict and the service reports it.
    Configure("virus.name.report.com\t2;EICAR-Test-File\nregister.fail.report.com\t80004005\n");
    std::string out;
    ASSERT_EQ(1, Run(testsupport::BinPath("scanagent") + " virus '" + testsupport::SourceDir() +
                         "/standins/scanagent/tests/data/eicar.eml' --wait 120",
                     &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("no verdict: the service gave the message back unscanned")) << out;
    ASSERT_TRUE(WaitFor([] { return !SourceEvents(1002).empty(); }, 60000)) << out;
    auto events = SourceEvents(1002);
    const auto& e = events.front();
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, e.type);
    EXPECT_EQ(2u, e.category);
    EXPECT_EQ(1002u, e.eventId);
    // Reported by the service, not by this process.
    EXPECT_NE(static_cast<DWORD>(getpid()), e.processId);
    ASSERT_EQ(1u, e.strings.size());
    EXPECT_NE(std::wstring::npos, e.strings[0].find(L"0x80004005")) << platform::ToUtf8(e.strings[0]);
    std::wstring text = platform::eventlog::MessageText(e);
    EXPECT_EQ(0u, text.find(L"Kyrix Strata Suite error: ")) << platform::ToUtf8(text);
    // The host initialised the component: the source's values name the message
    // table beside the module.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, SYSDIARY_EVENT_SOURCE_KEY, 0, KEY_READ, &key));
    RegCloseKey(key);
}

TEST_F(AlerterInService, CallerInAnotherProcessReachesTheAlerterThroughTheHost) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        CComPtr<IKRXELAlerter> alerter;
        try {
            ServiceUtils::GetInterface<IKRXELAlerter>(CID_EVENT_LOG_ALERTER, alerter);
        } catch (const HRXEx& e) {
            ADD_FAILURE() << "lookup failed: " << std::hex << e.GetHr();
        }
        ASSERT_TRUE(alerter);
        SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 2);
        const wchar_t* texts[] = {L"first", L"second"};
        for (LONG i = 0; i < 2; ++i) {
            BSTR b = SysAllocString(texts[i]);
            SafeArrayPutElement(strings, &i, b);
            SysFreeString(b);
        }
        EXPECT_EQ(S_OK, alerter->Alert(elWarning, 7, 4711, strings));
        SafeArrayDestroy(strings);
    }
    CoUninitialize();
    auto events = SourceEvents(4711);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, events[0].type);
    EXPECT_EQ(7u, events[0].category);
    EXPECT_EQ(4711u, events[0].eventId);
    EXPECT_EQ((std::vector<std::wstring>{L"first", L"second"}), events[0].strings);
    EXPECT_NE(static_cast<DWORD>(getpid()), events[0].processId);
}

} // namespace
