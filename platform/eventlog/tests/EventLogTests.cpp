// Event sources, the record file, catalogues and the reader command.
#include "platform/eventlog/EventLog.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace platform::eventlog;

namespace {

void Report(const wchar_t* source, WORD type, DWORD id, std::vector<const wchar_t*> strings,
            WORD category = 0) {
    HANDLE h = RegisterEventSourceW(nullptr, source);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(
        ReportEventW(h, type, category, id, nullptr, (WORD)strings.size(), 0, strings.data(), nullptr));
    ASSERT_TRUE(DeregisterEventSource(h));
}

void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   (DWORD)((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(k);
}

TEST(EventLogRecords, ReportedEventsReadBackExactly) {
    Report(L"Kyrix Strata Suite", EVENTLOG_INFORMATION_TYPE, 0, {L"Service started"});
    Report(L"Other", EVENTLOG_ERROR_TYPE, 1002, {L"line one\r\nline\ttwo\\", L""}, 2);
    auto records = ReadRecords(L"Application");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, L"Kyrix Strata Suite");
    EXPECT_EQ(records[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(records[0].eventId, 0u);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_EQ(records[0].strings[0], L"Service started");
    EXPECT_EQ(records[0].processId, (DWORD)getpid());
    EXPECT_EQ(records[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[1].category, 2);
    EXPECT_EQ(records[1].eventId, 1002u);
    ASSERT_EQ(records[1].strings.size(), 2u);
    EXPECT_EQ(records[1].strings[0], L"line one\r\nline\ttwo\\");
    EXPECT_EQ(records[1].strings[1], L"");
    // One record per line, whatever the strings hold.
    std::ifstream in(LogFilePath(L"Application"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line))
        ++lines;
    EXPECT_EQ(lines, 2);
}

TEST(EventLogRecords, BadHandlesAndServersFail) {
    EXPECT_EQ(RegisterEventSourceW(L"\\\\OTHER", L"x"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(RegisterEventSourceW(nullptr, L""), nullptr);
    LPCWSTR s[] = {L"x"};
    EXPECT_FALSE(
        ReportEventW((HANDLE)(intptr_t)12345, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, s, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(EventLogRecords, MalformedLinesAreSkipped) {
    for (const char* bad : {"", "garbage", "t\tNoSuchType\t0\t0\ts\tc\t1\t0",
                            "t\tError\t0\t0\ts\tc\t1\t2\tonly-one", "t\tError\tx\t0\ts\tc\t1\t0"}) {
        EventRecord r;
        EXPECT_FALSE(ParseRecord(bad, &r)) << bad;
    }
}

TEST(EventLogCatalogue, MessagesComeFromTheSourcesCatalogue) {
    std::string catalogue = platform::MachinePath("demo.cat");
    {
        std::ofstream out(catalogue);
        out << "# demo\n7=Disk %1 is %2%% full\n8=no inserts\n";
    }
    SetString(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Demo", L"EventMessageFile",
              platform::FromUtf8(catalogue));
    Report(L"Demo", EVENTLOG_WARNING_TYPE, 7, {L"C:", L"93"});
    Report(L"Demo", EVENTLOG_WARNING_TYPE, 8, {});
    Report(L"Demo", EVENTLOG_WARNING_TYPE, 9, {L"no", L"text"});
    auto records = ReadRecords(L"Application");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(MessageText(records[0]), L"Disk C: is 93% full");
    EXPECT_EQ(MessageText(records[1]), L"no inserts");
    EXPECT_EQ(MessageText(records[2]), L"no text");
}

TEST(EventLogCatalogue, SourceRegisteredUnderAnotherLogWritesThere) {
    SetString(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Kernelish", L"EventMessageFile", L"");
    Report(L"Kernelish", EVENTLOG_INFORMATION_TYPE, 1, {L"hello"});
    EXPECT_EQ(ReadRecords(L"System").size(), 1u);
    EXPECT_EQ(ReadRecords(L"Application").size(), 0u);
}

TEST(EventLogTool, ShowFiltersAndClears) {
    Report(L"A", EVENTLOG_INFORMATION_TYPE, 0, {L"first"});
    Report(L"B", EVENTLOG_INFORMATION_TYPE, 0, {L"second"});
    Report(L"A", EVENTLOG_ERROR_TYPE, 0, {L"third"});
    std::string tool = testsupport::BinPath("eventlog"), out;
    ASSERT_EQ(testsupport::RunCommand(tool + " show --source A", &out), 0);
    EXPECT_NE(out.find("first"), std::string::npos);
    EXPECT_NE(out.find("third"), std::string::npos);
    EXPECT_EQ(out.find("second"), std::string::npos);
    ASSERT_EQ(testsupport::RunCommand(tool + " show --last 1", &out), 0);
    EXPECT_EQ(out.find("first"), std::string::npos);
    EXPECT_NE(out.find("Error"), std::string::npos);
    ASSERT_EQ(testsupport::RunCommand(tool + " list", &out), 0);
    EXPECT_NE(out.find("Application\t3"), std::string::npos);
    EXPECT_EQ(testsupport::RunCommand(tool + " bogus", &out), 1);
    EXPECT_EQ(testsupport::RunCommand(tool + " show --last", &out), 1);
    ASSERT_EQ(testsupport::RunCommand(tool + " clear", &out), 0);
    EXPECT_TRUE(ReadRecords(L"Application").empty());
}

} // namespace
