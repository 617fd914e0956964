// The store road: items of a corpus made here (75 KB attachments of random text and
// bytes, one in ten with EICAR) go from the store host through StoreScan.so to the
// running MailHost (profiles, settings, engine proxy, registration) on 1, 4 and 8
// store threads. The reference, in the same run: the same contents scanned through
// the engine proxy alone (ScanBufferForViruses from this process) on as many threads.
// Printed per thread count: items per second of both and their ratio, and the
// module's own cost per item (its time for an item less the proxy's time for the same
// content) at the median and the 99th percentile, from the best of three rounds (the
// machine is shared). An argument names another module to load in place of
// StoreScan.so (an older build, for a figure before a change).
#include "standins/infostore/StoreHost.h"
#include "standins/infostore/StoreProperties.h"

#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "scanbridge/engineclient/base_client.h"

#include "platform/base/Machine.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "bench/SuiteRun.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using bench::Run;
using bench::SetDword;

using Clock = std::chrono::steady_clock;

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Builds exactly size bytes: words up to about the half, then random bytes. The virus text
// overwrites as many characters as it has, without its NUL, so an infected content is as long as a
// plain one. For 76800 bytes it starts at 25600, inside the text half.
std::string Content(std::mt19937& random, size_t size, bool infected) {
    static const char* const words[] = {"report", "meeting",  "invoice", "the", "quarter", "figures",
                                        "please", "attached", "review",  "and", "send",    "back"};
    std::string text;
    while (text.size() < size / 2) {
        text += words[random() % 12];
        text += (random() % 9 == 0) ? "\n" : " ";
    }
    while (text.size() < size)
        text += char(random() % 256);
    if (infected)
        text.replace(size / 3, sizeof kEicar - 1, kEicar);
    return text;
}

// Apply reports success and drops the outcomes, so the messages stay as they were made and the
// same source can be run again for each round and thread count.
class MemorySource : public infostore::ItemSource {
public:
    std::vector<infostore::SourceMessage>& Messages() override { return messages; }
    bool Apply(infostore::SourceMessage&, const std::vector<infostore::ItemOutcome>&, std::string*) override {
        return true;
    }
    std::vector<infostore::SourceMessage> messages;
};

infostore::ItemProperty Text(const std::wstring& text) {
    infostore::ItemProperty p;
    p.text = text;
    return p;
}

// The engine proxy alone: each content once with the profile the items get, on the
// given threads; per-item times.
double ProxyRun(const std::vector<std::string>& contents, unsigned threads, std::vector<double>* ms) {
    // Sized before the threads start: each thread then writes to slots of its own, and the vector
    // neither grows nor needs a lock.
    ms->assign(contents.size(), 0);
    // The threads draw their next index from this counter, so a content is scanned once and a slow
    // one does not hold up the rest.
    std::atomic<size_t> next{0};
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // COM is set up per thread. The inner block makes the proxy and the arrays go away
            // before CoUninitialize.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                PropertyMap props;
                props.emplace(L"ProfileName", CComVariant(L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default"));
                CVariantArray propsArray;
                ServiceUtils::Map2SafeArray(props, propsArray);
                CComPtr<IKRXScanEngineProxy> proxy;
                ServiceUtils::GetInterface<IKRXScanEngineProxy>(CID_SCAN_ENGINE_PROXY, proxy);
                // The old value of the counter is the index taken. Each thread draws one index too
                // many before it stops, so 400 contents on 8 threads leave the counter at 408.
                for (size_t i; (i = next++) < contents.size();) {
                    CComBSTR data;
                    // The byte length form copies the content unconverted, zero bytes and odd
                    // lengths included; the CComBSTR then owns the string.
                    data.m_str = SysAllocStringByteLen(contents[i].data(), UINT(contents[i].size()));
                    CComBSTR cured, text;
                    RegistrationType type = RegistrationType(0);
                    SAFEARRAY* viruses = nullptr;
                    // The clock starts after the content has been copied into its BSTR, so that
                    // copy does not count as proxy time.
                    auto began = Clock::now();
                    proxy->ScanBufferForViruses(data, CComBSTR(L"part.bin"), propsArray.GetArray(), &cured,
                                                &type, &viruses, &text);
                    (*ms)[i] = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
                    // The array of virus names is handed to the caller, who has to destroy it.
                    if (viruses)
                        SafeArrayDestroy(viruses);
                }
            }
            CoUninitialize();
        });
    for (std::thread& t : pool)
        t.join();
    // The rate covers the whole run, with thread start, COM setup and getting the proxy, while the
    // times in ms cover the scan call alone.
    return contents.size() / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    // Written before suite.Start spawns kvengine, so the value is in place when the engine comes
    // up. The same contents pass many times here, and remembered results would make the later
    // passes look faster than a real scan.
    SetDword(L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", L"DisableCache", 1);
    bench::SuiteRun suite;
    if (!suite.Start(&out))
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    const unsigned kItems = 400;
    // The fixed seed gives the same contents in every run of the program, so figures of two runs
    // can be compared.
    std::mt19937 random(7);
    std::vector<std::string> contents;
    MemorySource source;
    for (unsigned i = 0; i < kItems; ++i) {
        // Items 3, 13, 23 and so on up to 393 carry the virus, 40 of the 400.
        contents.push_back(Content(random, 75 * 1024, i % 10 == 3));
        infostore::SourceMessage m;
        // The name is the index in decimal. The record callback below turns it back into the
        // index, so it has to stay a plain number.
        m.name = std::to_string(i);
        infostore::StoreItemData item;
        item.name = m.name;
        // The item gets the same bytes as contents[i], which is what allows the proxy's time to be
        // subtracted from the item's time index by index.
        item.content = contents.back();
        item.properties[infostore::StoreTag("PR_SUBJECT")] = Text(L"figures " + std::to_wstring(i));
        item.properties[infostore::StoreTag("PR_ATTACH_FILENAME")] =
            Text(L"part" + std::to_wstring(i) + L".bin");
        item.properties[infostore::StoreTag("PR_ADDR_TO")] = Text(L"/o=Test/ou=AG/cn=Recipients/cn=alice");
        item.properties[infostore::StoreTag("PR_SENDER_EMAIL_ADDRESS")] =
            Text(L"/o=Test/ou=AG/cn=Recipients/cn=bob");
        infostore::ItemProperty size;
        size.kind = infostore::ItemProperty::Number;
        size.number = int32_t(item.content.size());
        item.properties[infostore::StoreTag("PR_CONTENT_LENGTH")] = size;
        m.items.push_back(item);
        source.messages.push_back(m);
    }

    infostore::StoreHost host;
    std::string why;
    uint32_t version = 0;
    const std::string module = argc > 1 ? argv[1] : testsupport::BinPath("StoreScan.so");
    // Init runs only after a successful Load. The suite has to be stopped on this way out too,
    // since kvengine and the services are processes of their own.
    if (!host.Load(module, &why) || host.Init(64, nullptr, &version) != 0) {
        std::fprintf(stderr, "StoreScan.so: %s\n", why.c_str());
        suite.Stop();
        return 1;
    }
    // A first pass binds the module's components and warms both sides.
    std::vector<double> ignored;
    ProxyRun(contents, 4, &ignored);
    {
        infostore::HostOptions options;
        options.threads = 4;
        host.Run(
            source, options, [](const infostore::ItemRecord&) {}, [](const std::string&) {});
    }

    std::printf(
        "store road: infostore -> StoreScan.so -> MailHost -> ScanBridge -> kvengine, %u items of 75 KB "
        "(one in ten infected), against the engine proxy alone on the same contents\n",
        kItems);
    std::printf("| %-7s | %12s | %14s | %7s | %17s | %14s |\n", "threads", "items/s", "proxy items/s",
                "ratio", "own cost median", "own cost p99");
    std::printf(
        "|---------|--------------|----------------|---------|-------------------|----------------|\n");
    for (unsigned threads : {1u, 4u, 8u}) {
        // The large starting value makes the first round count as the best so far, whatever its
        // median is.
        double bestMedian = 1e9, bestP99 = 0, bestRate = 0, bestProxyRate = 0;
        unsigned failed = 0;
        // The proxy and the store road run one after the other within a round, so both meet the
        // shared machine in much the same state.
        for (int round = 0; round < 3; ++round) {
            std::vector<double> proxyMs;
            double proxyRate = ProxyRun(contents, threads, &proxyMs);
            std::vector<double> itemMs(kItems, 0);
            std::mutex lock;
            infostore::HostOptions options;
            options.threads = threads;
            auto start = Clock::now();
            host.Run(
                source, options,
                [&](const infostore::ItemRecord& r) {
                    // The lock covers both the item times and the counter, as records may be
                    // reported from several store threads.
                    std::lock_guard<std::mutex> g(lock);
                    itemMs[std::stoul(r.name)] = r.outcome.lastScanMs;
                    // Adds one for an item that was not scanned or took more than one try. The
                    // counter lives across the three rounds, so one item can count up to three
                    // times.
                    failed += !r.outcome.scanned || r.outcome.tries > 1;
                },
                [](const std::string&) {});
            double rate = kItems / std::chrono::duration<double>(Clock::now() - start).count();
            std::vector<double> own;
            // A single difference can be negative, as the two times come from separate scans of
            // the same content.
            for (unsigned i = 0; i < kItems; ++i)
                own.push_back(itemMs[i] - proxyMs[i]);
            double median = Percentile(own, 0.5);
            // The median alone picks the round, and the other figures come from that same round.
            // With medians of 0.9, 0.7 and 0.8 ms the whole row is that of the second round.
            if (median < bestMedian) {
                bestMedian = median;
                bestP99 = Percentile(own, 0.99);
                bestRate = rate;
                bestProxyRate = proxyRate;
            }
        }
        std::printf("| %-7u | %12.1f | %14.1f | %7.2f | %14.3f ms | %11.3f ms |%s\n", threads, bestRate,
                    bestProxyRate, bestRate / bestProxyRate, bestMedian, bestP99,
                    failed ? (" (" + std::to_string(failed) + " items retried)").c_str() : "");
    }
    // Torn down in reverse order: the module first, while COM and the services it talks to are
    // still up, then COM, then the suite.
    host.Term();
    CoUninitialize();
    suite.Stop();
    return 0;
}
