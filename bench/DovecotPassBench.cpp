// The store's background pass over Dovecot: 1000 messages of 75 KB made here (text and
// a binary attachment, one in ten with EICAR) imported into a private Dovecot, then one
// pass of the store host with StoreScan.so over the mailbox (doveadm lists and fetches,
// the module scans through the running MailHost and kvengine, verdicts are written back
// through doveadm) on 1 and on 8 store threads, each over a mailbox of its own. The
// reference, in the same run: libclamav alone, with the signatures kvengine loads,
// scanning the same parts (each message's body and attachment, decoded) on as many
// threads. Printed: messages per second of both, the ratio, how much of the pass went
// to listing and fetching the mailbox, and how many messages a next pass would take
// again (0: every verdict and keyword was written).
#include "standins/engine/SignatureBases.h"
#include "standins/infostore/DovecotSource.h"
#include "standins/infostore/MimeItems.h"
#include "standins/infostore/StoreHost.h"

#include "bench/BenchMessage.h"
#include "bench/SuiteRun.h"
#include "platform/base/Machine.h"
#include "platform/com/Com.h"
#include "testsupport/DovecotFixture.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const bench::MessageNames kNames{"pass", "bench.test", "r@bench.test"};

// The corpus into a user's INBOX in one import, from a Maildir the mail account reads.
bool Fill(const testsupport::DovecotFixture& dovecot, const std::string& user,
          const std::vector<std::string>& corpus, std::string* why) {
    const std::string home = dovecot.folder() + "/home/" + user;
    struct stat owner {};
    if (::stat(home.c_str(), &owner) != 0) {
        *why = "no home " + home;
        return false;
    }
    const std::string stage = home + "/stage";
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(stage + "/" + sub);
    for (size_t i = 0; i < corpus.size(); ++i)
        std::ofstream(stage + "/cur/" + std::to_string(1000000 + i) + ".bench:2,S", std::ios::binary)
            << corpus[i];
    for (const auto& e : fs::recursive_directory_iterator(stage))
        (void)!::chown(e.path().c_str(), owner.st_uid, owner.st_gid);
    (void)!::chown(stage.c_str(), owner.st_uid, owner.st_gid);
    std::string out;
    int status = testsupport::RunCommand(dovecot.Doveadm() + " import -u '" + user + "' maildir:'" + stage +
                                             "':LAYOUT=fs '' mailbox INBOX all 2>&1",
                                         &out);
    fs::remove_all(stage);
    if (status != 0)
        *why = "import: " + out;
    return status == 0;
}

struct PassFigures {
    double messagesPerSecond = 0, loadShare = 0;
    size_t messages = 0, unscanned = 0, left = 0;
    bool written = false;
};

PassFigures Pass(infostore::StoreHost& host, const testsupport::DovecotFixture& dovecot,
                 const std::string& user, uint32_t version, unsigned threads) {
    PassFigures f;
    infostore::DovecotOptions options;
    options.config = dovecot.config();
    options.user = user;
    options.version = version;
    options.fetchThreads = threads;
    infostore::DovecotSource source(options);
    std::string why;
    auto start = Clock::now();
    if (!source.Load(&why)) {
        std::fprintf(stderr, "%s: %s\n", user.c_str(), why.c_str());
        return f;
    }
    auto loaded = Clock::now();
    f.messages = source.Messages().size();
    infostore::HostOptions hostOptions;
    hostOptions.threads = threads;
    std::atomic<size_t> unscanned{0};
    f.written = host.Run(
        source, hostOptions, [&](const infostore::ItemRecord& r) { unscanned += !r.outcome.scanned; },
        [](const std::string& note) { std::fprintf(stderr, "%s\n", note.c_str()); });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.unscanned = unscanned;
    f.messagesPerSecond = double(f.messages) / seconds;
    f.loadShare = std::chrono::duration<double>(loaded - start).count() / seconds;
    // What a second pass would take again: nothing, once every keyword was written.
    infostore::DovecotSource again(options);
    if (again.Load(&why))
        f.left = again.Messages().size();
    return f;
}

double RawLibclamav(const kvengine::LoadedBases& bases, const std::vector<std::vector<std::string>>& parts,
                    unsigned threads) {
    std::atomic<size_t> next{0};
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < parts.size();)
                for (const std::string& part : parts[i])
                    kvengine::ScanMemory(bases, part.data(), part.size(), L"part");
        });
    for (auto& t : pool)
        t.join();
    return double(parts.size()) / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    bench::SetDword(L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", L"DisableCache", 1);
    const unsigned kThreads[] = {1, 8};
    testsupport::DovecotFixture dovecot({{"one@bench.test", "0ne-pass"}, {"eight@bench.test", "e1ght-pass"}});
    if (!dovecot.ok()) {
        std::fprintf(stderr, "no Dovecot: %s\n", dovecot.error().c_str());
        return 1;
    }
    const unsigned kMessages = 1000;
    std::vector<std::string> corpus;
    std::vector<std::vector<std::string>> parts;
    infostore::InitMime();
    for (unsigned i = 0; i < kMessages; ++i) {
        corpus.push_back(bench::MakeMessage(kNames, i, 75 * 1024, i % 10 == 3));
        infostore::SourceMessage items;
        std::string why;
        infostore::MessageItems(corpus.back(), std::to_string(i), "r@bench.test", "INBOX", &items, &why);
        std::vector<std::string> p;
        for (const auto& item : items.items)
            p.push_back(item.content);
        parts.push_back(std::move(p));
    }
    std::string why;
    for (const char* user : {"one@bench.test", "eight@bench.test"})
        if (!Fill(dovecot, user, corpus, &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
    auto bases = kvengine::LoadBases(testsupport::BinPath("kvengine-bases"), true, &why);
    if (!bases) {
        std::fprintf(stderr, "bases: %s\n", why.c_str());
        return 1;
    }
    bench::SuiteRun suite;
    if (!suite.Start(&out))
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = 0;
    {
        infostore::StoreHost host;
        uint32_t version = 0;
        if (!host.Load(testsupport::BinPath("StoreScan.so"), &why) || host.Init(64, nullptr, &version) != 0) {
            std::fprintf(stderr, "StoreScan.so: %s\n", why.c_str());
            status = 1;
        } else {
            std::printf(
                "store pass over Dovecot: doveadm + infostore + StoreScan.so + MailHost + kvengine, %u "
                "messages of 75 KB (10%% EICAR), against libclamav alone on the same parts\n",
                kMessages);
            std::printf("| %-7s | %11s | %15s | %7s | %18s | %10s | %13s |\n", "threads", "pass msg/s",
                        "libclamav msg/s", "ratio", "list+fetch share", "unscanned", "left for next");
            std::printf(
                "|---------|-------------|-----------------|---------|--------------------|------------|"
                "---------------|\n");
            for (unsigned threads : kThreads) {
                PassFigures f = Pass(host, dovecot, threads == 1 ? "one@bench.test" : "eight@bench.test",
                                     version, threads);
                double raw = RawLibclamav(*bases, parts, threads);
                std::printf("| %-7u | %11.1f | %15.1f | %7.3f | %17.0f%% | %10zu | %13zu |%s\n", threads,
                            f.messagesPerSecond, raw, f.messagesPerSecond / raw, f.loadShare * 100,
                            f.unscanned, f.left,
                            f.messages != kMessages ? (" (" + std::to_string(f.messages) + " listed)").c_str()
                            : f.written             ? ""
                                                    : " (some write-back failed)");
                std::fflush(stdout);
            }
            host.Term();
        }
    }
    CoUninitialize();
    suite.Stop();
    return status;
}
