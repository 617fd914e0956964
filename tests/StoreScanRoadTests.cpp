// The store road end to end: the store host loads StoreScan.so and hands it items,
// which go through the installed main service (registration, quarantine, incidents,
// notifications), its engine proxy and the stand-in engine, with the log server's
// watchdog running.
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/crypt/Crypt.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/ServiceManagerFixture.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char* const kServices[] = {"kvengine", "Kyrix Strata Suite Attendant", "Kyrix Strata Suite"};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Md5(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : platform::Md5(bytes.data(), bytes.size())) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    std::wstring data = value + L'\0';
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   DWORD(data.size() * sizeof(wchar_t)));
    RegCloseKey(key);
}

// One record line of the store host, split into its fields.
struct Record {
    std::string status, virus, name, md5;
    int tries = 0;
};

std::string Unquote(std::istringstream& in) {
    std::string out;
    char c = 0;
    in >> std::ws;
    if (!in.get(c) || c != '"')
        return out;
    while (in.get(c) && c != '"') {
        if (c == '\\')
            in.get(c);
        out += c;
    }
    return out;
}

std::map<std::string, Record> Records(const std::string& output) {
    std::map<std::string, Record> records;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "item ") != 0)
            continue;
        std::istringstream in(line.substr(5));
        std::string item = Unquote(in), word;
        Record r;
        in >> r.status >> word;
        r.virus = Unquote(in);
        in >> word >> std::ws;
        if (in.peek() == '"')
            r.name = Unquote(in);
        else
            in >> r.name;
        in >> word >> r.md5 >> word >> r.tries;
        records[item] = r;
    }
    return records;
}

class StoreRoad : public testsupport::ServiceManagerFixture {
protected:
    void SetUp() override {
        ServiceManagerFixture::SetUp();
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        logs = platform::EnsureMachineFolder("logs");
        SetString(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DebugLogsPath",
                  platform::FromUtf8(logs + "/"));
        SetDword(L"SOFTWARE\\Norvane\\Strata Suite\\Logging", L"DumpToLog", 3);
        for (const char* step : {"kvengine -install", "Keeper -Service", "MailHost -Service"})
            ASSERT_EQ(Run(step, &out), 0) << step << ": " << out;
        for (const char* name : kServices) {
            ASSERT_EQ(0, Run(std::string("sc start \"") + name + "\"", &out)) << out;
            ASSERT_EQ(0, Run(std::string("sc wait \"") + name + "\" RUNNING 60000", &out)) << name << out;
        }
    }
    void TearDown() override {
        for (int i = int(std::size(kServices)) - 1; i >= 0; --i) {
            Run(std::string("sc stop \"") + kServices[i] + "\"");
            Run(std::string("sc wait \"") + kServices[i] + "\" STOPPED 30000");
        }
        ServiceManagerFixture::TearDown();
    }
    int Run(const std::string& command, std::string* out = nullptr) {
        std::string ignored;
        return testsupport::RunCommand("PATH=" + testsupport::BinDir() + ":$PATH " + command + " 2>&1",
                                       out ? out : &ignored);
    }
    // An item folder of the store host's fixtures.
    void Item(const std::string& name, const std::string& json, const std::string& content) {
        WriteFile(fixtures + "/" + name + "/item.json", json);
        WriteFile(fixtures + "/" + name + "/content", content);
    }
    int Host(const std::string& options, std::string* out) {
        return Run(testsupport::BinPath("infostore") + " --fixtures '" + fixtures + "' --out '" + results +
                       "' " + options,
                   out);
    }

    std::string logs;
    std::string fixtures = platform::MachinePath("fixtures");
    std::string results = platform::MachinePath("results");
};

TEST_F(StoreRoad, ACleanBodyPassesAndAnEicarAttachmentIsReplaced) {
    Item("1-clean", R"({"properties": {"PR_SUBJECT": "lunch", "PR_ATTACH_FILENAME": "",
        "PR_ADDR_TO": "/o=Test/cn=alice", "PR_SENDER_EMAIL_ADDRESS": "/o=Test/cn=bob"}})",
         "See you at noon.\r\n");
    Item("2-eicar", R"({"properties": {"PR_SUBJECT": "invoice", "PR_ATTACH_FILENAME": "eicar.com",
        "PR_CONTENT_LENGTH": "68", "PR_ADDR_TO": "/o=Test/cn=alice", "PR_SENDER_EMAIL_ADDRESS": "/o=Test/cn=bob"}})",
         kEicar);
    std::string out;
    ASSERT_EQ(0, Host("--threads 2", &out)) << out << ReadFile(logs + "/StoreScan.log");
    auto records = Records(out);
    ASSERT_EQ(2u, records.size()) << out;
    EXPECT_EQ("pass", records["1-clean"].status) << out;
    EXPECT_EQ(Md5("See you at noon.\r\n"), records["1-clean"].md5);
    const Record& eicar = records["2-eicar"];
    EXPECT_EQ("replace", eicar.status) << out;
    EXPECT_NE(std::string::npos, eicar.virus.find("EICAR")) << out;
    EXPECT_EQ("eicar.com.txt", eicar.name) << out;
    // The notice text as a text attachment: UTF-16LE after its byte order mark.
    std::string replaced = ReadFile(results + "/2-eicar.content");
    ASSERT_GE(replaced.size(), 2u);
    EXPECT_EQ("\xff\xfe", replaced.substr(0, 2));
    std::string notice = platform::ToUtf8(platform::FromUtf16LE(replaced.substr(2)));
    EXPECT_NE(std::string::npos, notice.find("infected")) << notice;
    EXPECT_EQ(Md5(replaced), eicar.md5);
    // The module's own log: the banner once, the road's lines.
    std::string log = ReadFile(logs + "/StoreScan.log");
    EXPECT_NE(std::string::npos, log.find("Log started")) << log.substr(0, 2000);
}

} // namespace
