// The mail road through Postfix: 75 KB messages made here (random text and a binary
// attachment, one in ten with EICAR) sent by 1 and 8 senders over SMTP into a private
// Postfix that hands each to strata-milter, which has it scanned by MailHost and
// kvengine, and relays what it accepts to smtpsink; beside it the same messages
// through a Postfix without the filter, and libclamav alone scanning the entries the
// filter hands over, on as many threads as there are senders. Printed: messages per
// second of each (until the last one is delivered, for the two Postfix roads) and the
// ratios.
#include "exchange/milter/ScanMessage.h"
#include "standins/engine/SignatureBases.h"
#include "standins/engine/tests/EngineProcess.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "bench/BenchMessage.h"
#include "bench/SuiteRun.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/PostfixFixture.h"
#include "testsupport/SmtpSinkFixture.h"
#include "testsupport/TestMachine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const bench::MessageNames kNames{"bench", "milter.test", "r@rcpt.test"};

void SetText(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

size_t Delivered(const testsupport::SmtpSinkFixture& sink) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sink.folder() + "/mail", ec)) {
        std::string name = e.path().filename().string();
        n += name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".eml") == 0;
    }
    return n;
}

// Sends the corpus with `senders` threads; messages per second until smtpsink holds
// every accepted one. Fills the count of refused answers.
double Road(const testsupport::PostfixFixture& postfix, const testsupport::SmtpSinkFixture& sink,
            const std::vector<std::string>& corpus, unsigned senders, unsigned* refused) {
    size_t before = Delivered(sink);
    std::atomic<unsigned> next{0}, accepted{0}, bad{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < senders; ++t)
        threads.emplace_back([&] {
            for (unsigned i; (i = next++) < corpus.size();) {
                testsupport::PostfixFixture::Reply r =
                    postfix.Send("s@sender.test", {"r@rcpt.test"}, corpus[i]);
                (r.code == 250 ? accepted : bad)++;
            }
        });
    for (auto& t : threads)
        t.join();
    while (Delivered(sink) < before + accepted && Clock::now() - start < std::chrono::minutes(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *refused = bad;
    return double(corpus.size()) / seconds;
}

} // namespace

int main(int argc, char** argv) {
    unsigned repeats = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--repeats")
            repeats = unsigned(std::max(1, std::atoi(argv[++i])));
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    bench::SetDword(L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", L"DisableCache", 1);
    const std::wstring milterKey = L"SOFTWARE\\Norvane\\Strata Suite\\Milter";
    std::string socket = platform::MachinePath("run/milter/milter.sock");
    SetText(milterKey, L"Socket", platform::FromUtf8("unix:" + socket));
    // The road measured is the virus scan; the sinks have benchmarks of their own.
    bench::SetDword(milterKey, L"GatewaySink", 0);
    bench::SetDword(milterKey, L"FooterSink", 0);
    if (platform::service::EnsureServiceManager() != 0) {
        std::fprintf(stderr, "no service manager\n");
        return 1;
    }
    enginetest::EngineProcess engine;
    std::string why;
    if (!engine.Start(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    auto stop = [&] {
        std::string ignored;
        bench::Run("sc stop strata-milter; sc wait strata-milter STOPPED 30000", &ignored);
        bench::Run("sc stop \"Kyrix Strata Suite\"; sc wait \"Kyrix Strata Suite\" STOPPED 60000", &ignored);
        engine.Stop();
        platform::service::StopServiceManager();
    };
    if (bench::Run(testsupport::BinPath("MailHost") + " -Service", &out) != 0 ||
        bench::Run(testsupport::BinPath("mailhost_testpeer") + " start-and-wait", &out) != 0 ||
        bench::Run(testsupport::BinPath("strata-milter") + " -install", &out) != 0 ||
        bench::Run("sc start strata-milter && sc wait strata-milter RUNNING 30000", &out) != 0) {
        std::fprintf(stderr, "the system did not start: %s\n", out.c_str());
        stop();
        return 1;
    }
    auto sink = std::make_unique<testsupport::SmtpSinkFixture>();
    testsupport::PostfixFixture::Options filtered, plain;
    filtered.relayPort = plain.relayPort = sink->port();
    filtered.milter = "unix:" + socket;
    auto withMilter = std::make_unique<testsupport::PostfixFixture>(filtered);
    auto alone = std::make_unique<testsupport::PostfixFixture>(plain);
    if (!sink->ok() || !withMilter->ok() || !alone->ok()) {
        std::fprintf(stderr, "no Postfix: %s %s\n", withMilter->error().c_str(), alone->error().c_str());
        stop();
        return 1;
    }
    auto bases = kvengine::LoadBases(testsupport::BinPath("kvengine-bases"), true, &why);
    if (!bases) {
        std::fprintf(stderr, "bases: %s\n", why.c_str());
        stop();
        return 1;
    }

    const unsigned count = 200;
    std::vector<std::string> corpus;
    std::vector<std::vector<std::string>> entries;
    for (unsigned i = 0; i < count; ++i) {
        corpus.push_back(bench::MakeMessage(kNames, i, 75 * 1024, i % 10 == 3));
        milter::ScanMessage parts(corpus.back(), "bench", "s@sender.test", "");
        std::vector<std::string> e;
        for (const auto& entry : parts.Entries())
            e.push_back(entry.bytes);
        entries.push_back(std::move(e));
    }
    // A first message warms every connection up.
    unsigned ignored = 0;
    Road(*withMilter, *sink, {corpus[0]}, 1, &ignored);

    std::printf("mail road: Postfix + strata-milter + MailHost + kvengine, 75 KB messages (10%% EICAR)\n");
    std::printf("(filter only: Postfix + strata-milter with its checks switched off, what the filter "
                "protocol costs)\n");
    std::printf("| %-7s | %12s | %13s | %13s | %15s | %14s | %16s | %7s |\n", "senders", "road msg/s",
                "filter only", "Postfix msg/s", "libclamav msg/s", "road / Postfix", "road / libclamav",
                "refused");
    std::printf(
        "|---------|--------------|---------------|---------------|-----------------|----------------|"
        "------------------|---------|\n");
    // The machine is shared: every row is measured `repeats` times, the three roads one
    // after the other each time, and the spread of the ratios is summed up below.
    struct Row {
        unsigned senders;
        std::vector<double> byPostfix, byRaw;
    };
    std::vector<Row> rows = {{1, {}, {}}, {8, {}, {}}};
    for (unsigned repeat = 0; repeat < repeats; ++repeat)
        for (Row& row : rows) {
            unsigned senders = row.senders, refused = 0, refusedAlone = 0;
            double road = Road(*withMilter, *sink, corpus, senders, &refused);
            double postfixAlone = Road(*alone, *sink, corpus, senders, &refusedAlone);
            bench::SetDword(milterKey, L"VirusScan", 0);
            double filterOnly = Road(*withMilter, *sink, corpus, senders, &refusedAlone);
            bench::SetDword(milterKey, L"VirusScan", 1);
            std::atomic<unsigned> next{0};
            auto start = Clock::now();
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < senders; ++t)
                threads.emplace_back([&] {
                    for (unsigned i; (i = next++) < count;)
                        for (const std::string& part : entries[i])
                            kvengine::ScanMemory(*bases, part.data(), part.size(), L"part");
                });
            for (auto& t : threads)
                t.join();
            double raw = double(count) / std::chrono::duration<double>(Clock::now() - start).count();
            row.byPostfix.push_back(road / postfixAlone);
            row.byRaw.push_back(road / raw);
            std::printf("| %-7u | %12.1f | %13.1f | %13.1f | %15.1f | %14.3f | %16.3f | %7u |\n", senders,
                        road, filterOnly, postfixAlone, raw, road / postfixAlone, road / raw,
                        refused + refusedAlone);
            std::fflush(stdout);
        }
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.3f / %.3f / %.3f", v.front(), v[v.size() / 2], v.back());
        return std::string(text);
    };
    std::printf(
        "\n| senders | road / Postfix (min / median / max) | road / libclamav (min / median / max) |\n");
    std::printf(
        "|---------|-------------------------------------|---------------------------------------|\n");
    for (const Row& row : rows)
        std::printf("| %-7u | %35s | %37s |\n", row.senders, spread(row.byPostfix).c_str(),
                    spread(row.byRaw).c_str());
    withMilter.reset();
    alone.reset();
    sink.reset();
    stop();
    return 0;
}
