// The scan road: messages of a corpus made here (random text and binary attachments,
// one in ten with EICAR; 75 KB, 1 MB and 10 MB classes) go through scanagent ->
// MailHost -> ScanBridge -> kvengine with 1 and 8 senders, and libclamav scans the
// same decoded parts with the same signatures in this process on 1 and 8 threads
// (the reference). Printed per class: messages per second of both and their ratio,
// and the system's own cost per message (the road's time for a message less the
// engine's time for its parts on one thread) at the median and the 99th percentile,
// with 8 senders too (there a message also waits for the others), and the CPU time per
// message of kvengine, MailHost and the scanagent processes (their submissions only,
// not their start and the reading of the message files). The clean cache is off on
// both sides.
//
// Arguments (for profiling one road): class names to run only those ("75KB", "1MB",
// "10MB"), "--rounds N" to send each corpus N times.
#include "standins/engine/SignatureBases.h"
#include "standins/scanagent/MessageFile.h"

#include "scanbridge/engineclient/base_client.h"

#include "platform/base/Machine.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "bench/SuiteRun.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include "platform/crypt/Crypt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using bench::Run;
using bench::SetDword;

using Clock = std::chrono::steady_clock;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Base64(const std::string& bytes) {
    std::string text = platform::Base64Encode(bytes.data(), bytes.size()), out;
    for (size_t at = 0; at < text.size(); at += 76)
        out += text.substr(at, 76) + "\r\n";
    return out;
}

std::string Words(std::mt19937& random, size_t size, bool lines = true) {
    static const char* const words[] = {"report", "meeting",  "invoice", "the", "quarter", "figures",
                                        "please", "attached", "review",  "and", "send",    "back",
                                        "thanks", "regards",  "total",   "of",  "numbers", "team"};
    std::string text;
    while (text.size() < size) {
        text += words[random() % (sizeof words / sizeof *words)];
        text += (lines && random() % 12 == 0) ? ".\r\n" : " ";
    }
    text.resize(size);
    return text;
}

std::string Binary(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// A message of about `size` bytes on disk: a text body and two binary attachments
// (base64), the second replaced by EICAR when infected.
std::string MakeMessage(unsigned index, size_t size, bool infected) {
    std::mt19937 random(index * 7919u + unsigned(size));
    size_t body = size / 3, attachment = (size - body) * 3 / 8; // base64 grows 4/3
    std::string id = "road-" + std::to_string(size) + "-" + std::to_string(index);
    std::string m =
        "Message-ID: <" + id + "@x.test>\r\nFrom: Sender " + std::to_string(index) + " <s" +
        std::to_string(index % 17) +
        "@y.test>\r\nTo: a@x.test, b@x.test\r\nSubject: " + Words(random, 40, false) +
        "\r\nDate: Sun, 27 Dec 2026 03:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" +
        Words(random, body) + "\r\n";
    for (int a = 0; a < 2; ++a) {
        std::string name = infected && a == 1 ? "eicar.com" : "data" + std::to_string(a) + ".bin";
        std::string content = infected && a == 1 ? std::string(kEicar) : Binary(random, attachment);
        m += "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
             "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
             name + "\"\r\n\r\n" + Base64(content);
    }
    return m + "--b1--\r\n";
}

// The parts scanagent hands over: the body, then each attachment, decoded.
std::vector<std::string> DecodedParts(const std::string& raw) {
    messagefile::Part top = messagefile::ParsePart(raw);
    std::string boundary = messagefile::Parameter(top.headers["content-type"], "boundary");
    std::vector<std::string> parts{std::string()};
    for (const messagefile::Piece& piece : messagefile::Pieces(top.body, boundary)) {
        if (piece.name.empty())
            parts[0] += piece.content;
        else
            parts.push_back(piece.content);
    }
    return parts;
}

struct Message {
    std::string path;
    std::vector<std::string> parts;
    bool infected = false;
};

struct Class {
    const char* name;
    size_t size;
    unsigned count;
};

std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The CPU seconds used so far by this machine's processes of one program (found by
// the machine folder in their environment, since other machines may run the same
// programs at the same time).
double ProgramCpu(const std::string& program) {
    static const std::string mine = "STRATA_MACHINE=" + platform::MachineRoot();
    const double tick = double(::sysconf(_SC_CLK_TCK));
    double total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string line = Text("/proc/" + pid + "/stat");
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            line.compare(open + 1, close - open - 1, program) != 0)
            continue;
        bool ours = false;
        std::ifstream environ("/proc/" + pid + "/environ", std::ios::binary);
        for (std::string entry; !ours && std::getline(environ, entry, '\0');)
            ours = entry == mine;
        if (!ours)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string field; fields.size() < 13 && rest >> field;)
            fields.push_back(field);
        if (fields.size() == 13)
            total += (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
    }
    return total;
}

// One sender: a scanagent process that submits its messages one after another.
struct Sender {
    pid_t pid = -1;
    std::string output;
};

// Runs `senders` scanagent processes over the list (message i to sender i % senders);
// returns the time of each submission by path and the whole span in seconds.
bool RunSenders(const std::vector<const Message*>& list, unsigned senders, const std::string& folder,
                std::map<std::string, std::vector<double>>* times, double* span, unsigned* infectedSeen,
                double* agentCpu) {
    std::vector<std::string> outputs;
    std::vector<pid_t> pids;
    std::string agent = testsupport::BinPath("scanagent");
    for (unsigned s = 0; s < senders; ++s) {
        std::vector<std::string> args{agent, "virus"};
        for (size_t i = s; i < list.size(); i += senders)
            args.push_back(list[i]->path);
        for (const char* option : {"--quiet", "--times", "--wait", "600"})
            args.push_back(option);
        std::string out = folder + "/sender-" + std::to_string(s) + ".out";
        outputs.push_back(out);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            return false;
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
    bool ok = true;
    *agentCpu = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    long long first = 0, last = 0;
    for (const std::string& out : outputs) {
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string what;
            words >> what;
            if (what == "time") {
                double us = 0;
                std::string unit, path;
                words >> us >> unit >> path;
                (*times)[path].push_back(us / 1000.0);
            } else if (what == "cpu") {
                double us = 0;
                words >> us;
                *agentCpu += us / 1e6;
            } else if (what == "span") {
                long long a = 0, b = 0;
                words >> a >> b;
                first = first == 0 ? a : std::min(first, a);
                last = std::max(last, b);
            } else if (what == "verdict:" && line.find("sr_clean") == std::string::npos) {
                ++*infectedSeen;
            }
        }
        if (!ok)
            std::fprintf(stderr, "a sender failed; its output %s:\n%s\n", out.c_str(),
                         Text(out).substr(0, 2000).c_str());
    }
    *span = double(last - first) / 1e6;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> only;
    unsigned rounds = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc)
            rounds = unsigned(std::max(1, std::atoi(argv[++i])));
        else
            only.push_back(a);
    }
    // Run by hand, the programs are the neighbours of this one's folder.
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    SetDword(L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", L"DisableCache", 1);
    bench::SuiteRun suite;
    if (!suite.Start(&out))
        return 1;
    std::string error;
    auto bases = kvengine::LoadBases(testsupport::BinPath("kvengine-bases"), true, &error);
    if (!bases) {
        std::fprintf(stderr, "bases: %s\n", error.c_str());
        suite.Stop();
        return 1;
    }

    const std::string folder = platform::EnsureMachineFolder("road-corpus");
    const Class classes[] = {
        {"75 KB", 75 * 1024, 200}, {"1 MB", 1024 * 1024, 20}, {"10 MB", 10 * 1024 * 1024, 4}};
    std::printf(
        "scan road: scanagent -> MailHost -> ScanBridge -> kvengine against libclamav on the same parts\n");
    std::printf("| %-6s | %-7s | %10s | %14s | %7s | %16s | %13s | %-31s |\n", "class", "senders",
                "road msg/s", "libclamav msg/s", "ratio", "own cost median", "own cost p99",
                "CPU ms/msg kvengine/Host/agent");
    std::printf(
        "|--------|---------|------------|-----------------|---------|------------------|---------------|"
        "---------------------------------|\n");
    for (const Class& c : classes) {
        std::string compact = c.name;
        compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
        if (!only.empty() && std::find(only.begin(), only.end(), compact) == only.end())
            continue;
        std::vector<Message> corpus(c.count);
        for (unsigned i = 0; i < c.count; ++i) {
            corpus[i].infected = i % 10 == 3;
            std::string raw = MakeMessage(i, c.size, corpus[i].infected);
            corpus[i].path = folder + "/" + std::to_string(c.size) + "-" + std::to_string(i) + ".eml";
            std::ofstream(corpus[i].path, std::ios::binary) << raw;
            corpus[i].parts = DecodedParts(raw);
        }
        // The engine alone: each message's parts on one thread (the best of three runs),
        // then the corpus on eight threads.
        std::map<std::string, double> engineMs;
        for (int run = 0; run < 3; ++run)
            for (const Message& m : corpus) {
                auto start = Clock::now();
                for (const std::string& part : m.parts)
                    kvengine::ScanMemory(*bases, part.data(), part.size(), L"part");
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                auto it = engineMs.find(m.path);
                engineMs[m.path] = it == engineMs.end() ? ms : std::min(it->second, ms);
            }
        double oneThread = 0;
        for (auto& e : engineMs)
            oneThread += e.second;
        double raw1 = double(c.count) / (oneThread / 1000.0);
        const unsigned rounds8 = 2;
        std::atomic<unsigned> next{0};
        auto start8 = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (unsigned i; (i = next++) < c.count * rounds8;)
                    for (const std::string& part : corpus[i % c.count].parts)
                        kvengine::ScanMemory(*bases, part.data(), part.size(), L"part");
            });
        for (auto& t : threads)
            t.join();
        double raw8 =
            double(c.count * rounds8) / std::chrono::duration<double>(Clock::now() - start8).count();

        for (unsigned senders : {1u, 8u}) {
            std::vector<const Message*> list;
            for (unsigned r = 0; r < (senders == 1 ? 1u : rounds8) * rounds; ++r)
                for (const Message& m : corpus)
                    list.push_back(&m);
            std::map<std::string, std::vector<double>> times;
            double span = 0, agentCpu = 0;
            unsigned infected = 0;
            double engineCpu = ProgramCpu("kvengine"), hostCpu = ProgramCpu("MailHost");
            if (!RunSenders(list, senders, folder, &times, &span, &infected, &agentCpu)) {
                std::printf("| %-6s | %7u | the road failed\n", c.name, senders);
                continue;
            }
            unsigned expected = 0;
            for (const Message* m : list)
                expected += m->infected;
            if (infected != expected)
                std::printf("(%u of %u infected messages came back infected)\n", infected, expected);
            engineCpu = ProgramCpu("kvengine") - engineCpu;
            hostCpu = ProgramCpu("MailHost") - hostCpu;
            double road = span > 0 ? double(list.size()) / span : 0;
            double reference = senders == 1 ? raw1 : raw8;
            std::vector<double> own;
            for (auto& [path, list] : times)
                for (double ms : list)
                    own.push_back(ms - engineMs[path]);
            auto perMessage = [&](double seconds) { return seconds * 1000 / double(list.size()); };
            std::printf("| %-6s | %7u | %10.1f | %15.1f | %7.3f | %13.2f ms | %10.2f ms | %9.2f / %6.2f / "
                        "%6.2f   |\n",
                        c.name, senders, road, reference, road / reference, Percentile(own, 0.5),
                        Percentile(own, 0.99), perMessage(engineCpu), perMessage(hostCpu),
                        perMessage(agentCpu));
            std::fflush(stdout);
        }
    }
    std::printf(
        "goal: own cost at most 1 ms at the median; 8 senders at least 0.8 of libclamav on 8 threads\n");
    suite.Stop();
    return 0;
}
