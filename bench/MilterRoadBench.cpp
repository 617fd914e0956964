// The mail road through Postfix: 75 KB messages made here (random text and a binary
// attachment, one in ten with EICAR) sent by 1 and 8 senders over SMTP into a private
// Postfix that hands each to strata-milter, which has it scanned by MailHost and
// kvengine, and relays what it accepts to smtpsink; beside it the same messages
// through a Postfix without the filter, the filter's own pipeline called in this
// process (no Postfix), and libclamav alone scanning the entries the filter hands over,
// on as many threads as there are senders. Each sender keeps one SMTP session for its
// messages on both Postfix roads. Printed: messages per second of each (until the last
// one is delivered, for the Postfix roads), the ratios, and the CPU each program spent
// per message.
#include "exchange/milter/MessagePipeline.h"
#include "exchange/milter/MilterMessage.h"
#include "exchange/milter/MilterSettings.h"
#include "exchange/milter/ScanMessage.h"
#include "standins/engine/SignatureBases.h"
#include "standins/engine/tests/EngineProcess.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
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
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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

// CPU seconds used so far by each program this benchmark started, its children
// included: Postfix (both instances' masters and their daemons), the processes the
// service manager runs (the filter, the main service), kvengine, smtpsink; "client" is
// this process. A daemon that ended counts through its parent's waited-for children.
using Cpu = std::map<std::string, double>;

// The service manager of this machine (it runs detached from whoever started it).
bool OurManager(pid_t pid) {
    static const std::string mine = "STRATA_MACHINE=" + platform::MachineRoot();
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry == mine)
            return true;
    return false;
}

Cpu CpuNow() {
    struct Process {
        pid_t parent = 0;
        std::string name;
        double self = 0, children = 0;
    };
    std::map<pid_t, Process> all;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (rest >> field && f.size() < 15)
            f.push_back(field);
        if (f.size() < 15)
            continue;
        Process p;
        p.name = line.substr(open + 1, close - open - 1);
        p.parent = pid_t(std::atol(f[1].c_str()));
        p.self = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
        p.children = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
        all[pid_t(std::atol(pid.c_str()))] = p;
    }
    Cpu cpu;
    const pid_t me = ::getpid();
    std::map<pid_t, bool> managers;
    auto ours = [&](pid_t at) {
        auto it = managers.find(at);
        return it != managers.end() ? it->second : (managers[at] = OurManager(at));
    };
    for (const auto& [pid, p] : all) {
        if (pid == me)
            continue; // counted below, without the commands it ran
        // The program a process belongs to: its ancestor just below this process, or
        // just below this machine's service manager (which runs detached).
        pid_t at = pid, child = 0, root = 0;
        for (int depth = 0; at > 1 && depth < 64; child = at, at = all[at].parent, ++depth) {
            if (!all.count(at))
                break;
            if (at == me || (all[at].name == "strata-scm" && ours(at))) {
                root = child ? child : at;
                break;
            }
        }
        if (!root)
            continue;
        std::string name = all[root].name == "master" ? "Postfix" : all[root].name;
        cpu[name] += p.self + p.children;
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    cpu["client"] = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                    double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    return cpu;
}

// Sends the corpus with `senders` threads; messages per second until smtpsink holds
// every accepted one. Fills the count of refused answers and the CPU milliseconds per
// message of each program.
double Road(const testsupport::PostfixFixture& postfix, const testsupport::SmtpSinkFixture& sink,
            const std::vector<std::string>& corpus, unsigned senders, unsigned* refused, Cpu* perMessage) {
    size_t before = Delivered(sink);
    Cpu cpuBefore = CpuNow();
    std::atomic<unsigned> next{0}, accepted{0}, bad{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < senders; ++t)
        threads.emplace_back([&] {
            // Each sender keeps its session, as a relay keeps its connection to the next hop.
            testsupport::PostfixFixture::Session session(postfix);
            for (unsigned i; (i = next++) < corpus.size();) {
                testsupport::PostfixFixture::Reply r =
                    session.Send("s@sender.test", {"r@rcpt.test"}, corpus[i]);
                (r.code == 250 ? accepted : bad)++;
            }
        });
    for (auto& t : threads)
        t.join();
    while (Delivered(sink) < before + accepted && Clock::now() - start < std::chrono::minutes(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *refused = bad;
    perMessage->clear();
    for (const auto& [name, total] : CpuNow())
        (*perMessage)[name] = (total - cpuBefore[name]) * 1000 / double(corpus.size());
    return double(corpus.size()) / seconds;
}

// The filter's own work on each message (the pipeline strata-milter runs at the end of
// a message: take it apart, have it scanned by the main service, apply the verdict, seal
// it) called from `senders` threads of this process, without Postfix or the filter
// protocol. Messages per second; *median gets the median milliseconds per message.
double Pipeline(const std::vector<std::string>& corpus, unsigned senders, unsigned* refused, double* median) {
    std::atomic<unsigned> next{0}, bad{0};
    std::vector<double> ms(corpus.size());
    const milter::MilterSettings settings = milter::MilterSettings::Read();
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < senders; ++t)
        threads.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (unsigned i; (i = next++) < corpus.size();) {
                milter::MilterMessage m;
                m.sender = "<s@sender.test>";
                m.recipients = {"<r@rcpt.test>"};
                m.queueId = "bench" + std::to_string(i);
                milter::Split(corpus[i], m.headers, m.body);
                auto begun = Clock::now();
                milter::Decision d = milter::RunPipeline(m, settings);
                ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                bad += d.action != milter::Decision::Action::Accept;
            }
            CoUninitialize();
        });
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *refused = bad;
    std::sort(ms.begin(), ms.end());
    *median = ms[ms.size() / 2];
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
    Cpu cpu;
    Road(*withMilter, *sink, {corpus[0]}, 1, &ignored, &cpu);
    double ms = 0;
    Pipeline({corpus[0]}, 1, &ignored, &ms);

    std::printf("mail road: Postfix + strata-milter + MailHost + kvengine, 75 KB messages (10%% EICAR)\n");
    std::printf("(filter only: Postfix + strata-milter with its checks switched off, what the filter "
                "protocol costs;\n pipeline: the filter's own work on each message called in this process, "
                "without Postfix, and its median ms)\n");
    std::printf("| %-7s | %12s | %13s | %13s | %15s | %11s | %15s | %14s | %16s | %7s |\n", "senders",
                "road msg/s", "filter only", "Postfix msg/s", "libclamav msg/s", "pipeline ms",
                "pipeline msg/s", "road / Postfix", "road / libclamav", "refused");
    std::printf("|---------|--------------|---------------|---------------|-----------------|-------------|"
                "-----------------|----------------|------------------|---------|\n");
    // The machine is shared: every row is measured `repeats` times, the three roads one
    // after the other each time, and the spread of the ratios is summed up below.
    struct Row {
        unsigned senders;
        std::vector<double> byPostfix, byRaw;
        std::map<std::string, std::vector<Cpu>> cpu; // per road, one per repeat
    };
    std::vector<Row> rows = {{1, {}, {}, {}}, {8, {}, {}, {}}};
    for (unsigned repeat = 0; repeat < repeats; ++repeat)
        for (Row& row : rows) {
            unsigned senders = row.senders, refused = 0, refusedAlone = 0;
            double road = Road(*withMilter, *sink, corpus, senders, &refused, &cpu);
            row.cpu["road"].push_back(cpu);
            double postfixAlone = Road(*alone, *sink, corpus, senders, &refusedAlone, &cpu);
            row.cpu["Postfix alone"].push_back(cpu);
            bench::SetDword(milterKey, L"VirusScan", 0);
            double filterOnly = Road(*withMilter, *sink, corpus, senders, &refusedAlone, &cpu);
            row.cpu["filter only"].push_back(cpu);
            bench::SetDword(milterKey, L"VirusScan", 1);
            unsigned refusedPipeline = 0;
            Cpu pipelineBefore = CpuNow();
            double pipeline = Pipeline(corpus, senders, &refusedPipeline, &ms);
            for (const auto& [name, total] : CpuNow())
                cpu[name] = (total - pipelineBefore[name]) * 1000 / double(count);
            row.cpu["pipeline"].push_back(cpu);
            Cpu rawBefore = CpuNow();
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
            row.cpu["libclamav"].push_back(
                {{"client", (CpuNow()["client"] - rawBefore["client"]) * 1000 / count}});
            row.byPostfix.push_back(road / postfixAlone);
            row.byRaw.push_back(road / raw);
            std::printf(
                "| %-7u | %12.1f | %13.1f | %13.1f | %15.1f | %11.2f | %15.1f | %14.3f | %16.3f | %7u |\n",
                senders, road, filterOnly, postfixAlone, raw, ms, pipeline, road / postfixAlone, road / raw,
                refused + refusedAlone + refusedPipeline);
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
    // Where the time goes: CPU per message of each program (median of the repeats), and
    // the rate the machine's cores would allow if each road had them all.
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"Postfix", "Postfix"},   {"strata-milter", "filter"}, {"MailHost", "MailHost"},
        {"kvengine", "kvengine"}, {"smtpsink", "smtpsink"},    {"client", "client"}};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("\nCPU ms per message (median of %u), and messages/s if the road had all %u cores\n", repeats,
                cores);
    std::printf("| senders | %-13s |", "road");
    for (const auto& program : programs)
        std::printf(" %9s |", program.second.c_str());
    std::printf(" %9s | %9s | %10s |\n", "other", "total", "cores cap");
    std::printf("|---------|---------------|");
    for (size_t i = 0; i < programs.size() + 3; ++i)
        std::printf(i + 1 == programs.size() + 3 ? "------------|" : "-----------|");
    std::printf("\n");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (const Row& row : rows)
        for (const char* road : {"road", "filter only", "Postfix alone", "pipeline", "libclamav"}) {
            const std::vector<Cpu>& runs = row.cpu.at(road);
            std::printf("| %-7u | %-13s |", row.senders, road);
            std::vector<double> totals, others;
            for (const Cpu& run : runs) {
                double total = 0, other = 0;
                for (const auto& [name, ms] : run) {
                    total += ms;
                    bool known = false;
                    for (const auto& program : programs)
                        known = known || program.first == name;
                    other += known ? 0 : ms;
                }
                totals.push_back(total);
                others.push_back(other);
            }
            for (const auto& program : programs) {
                std::vector<double> v;
                for (const Cpu& run : runs)
                    v.push_back(run.count(program.first) ? run.at(program.first) : 0.0);
                std::printf(" %9.2f |", median(v));
            }
            double total = median(totals);
            std::printf(" %9.2f | %9.2f | %10.0f |\n", median(others), total,
                        total > 0 ? cores * 1000.0 / total : 0.0);
        }
    milter::ReleaseScanner();
    withMilter.reset();
    alone.reset();
    sink.reset();
    stop();
    return 0;
}
