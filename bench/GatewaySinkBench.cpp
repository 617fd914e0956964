// The anti-spam sink: messages of 10 KB and 75 KB (one in five GTUBE) go through
// GatewaySink.so, loaded by its class as the transport loads it, with 1 and 8 senders
// (each sender a transport thread with a sink object of its own), against the
// installed main service and the stand-in engine. The reference, in the same run, is
// the engine proxy's spam scan of the same messages alone (the same text and message
// properties, 1 and 8 threads), the two roads taking turns a round of 40 messages at a
// time. Printed per size: messages per second of both, their ratio, and the sink's own
// cost per message (a message's time through the sink less its time through the proxy
// alone) at the median, with the part of it that is the sender thread's own CPU time;
// then the median time of each call the sink makes to the main service besides the
// scan (holder probe, version texts, registration of a clean and of a spam verdict).
#include "Common/HRX.h"
#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Helpers/ServiceUtils.h"
#include "exchange/GatewaySink/GatewaySink.h"
#include "mailhost/KRXExchService.h"
#include "scanbridge/ScanBridge/ScanBridge.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/smtp/CMailMsg.h"
#include "bench/SuiteRun.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

namespace {

using Clock = std::chrono::steady_clock;
const char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
const wchar_t kProfile[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
std::string Words(std::mt19937& random, size_t size) {
    static const char* const words[] = {"report", "meeting", "invoice", "the",    "quarter", "figures",
                                        "please", "review",  "and",     "thanks", "regards", "team"};
    std::string text;
    while (text.size() < size) {
        text += words[random() % (sizeof words / sizeof *words)];
        text += random() % 12 == 0 ? ".\r\n" : " ";
    }
    text.resize(size);
    return text;
}

std::string MakeMessage(unsigned index, size_t size) {
    std::mt19937 random(index * 7919u + unsigned(size));
    std::string m = "Message-ID: <sink-" + std::to_string(size) + "-" + std::to_string(index) +
                    "@x.test>\r\nFrom: Sender <s" + std::to_string(index % 13) +
                    "@outside.test>\r\nTo: user@example.test\r\nSubject: report " + std::to_string(index) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    std::string body = Words(random, size > m.size() + 100 ? size - m.size() - 100 : 100);
    if (index % 5 == 0)
        body.insert(body.size() / 2, std::string("\r\n") + kGtube + "\r\n");
    return m + body + "\r\n";
}

// The proxy alone: the text and properties the sink hands it for the message.
HRESULT ProxyScan(IKRXScanEngineProxy* proxy, const std::string& message) {
    std::wstring wide = platform::FromUtf8(message);
    CComBSTR data;
    data.m_str = SysAllocStringLen(wide.data(), UINT(wide.size()));
    PropertyMap props;
    props[L"PR_ADDR_TO"] = CComVariant(L"user@example.test");
    props[L"PR_ADDR_CC"] = CComVariant(L"Unknown recipient");
    props[L"PR_ADDR_BCC"] = CComVariant(L"Unknown recipient");
    props[L"PR_SENDER_EMAIL_ADDRESS"] = CComVariant(L"Sender <s@outside.test>");
    props[L"PR_SUBJECT"] = CComVariant(L"report");
    props[L"ProfileName"] = CComVariant(kProfile);
    CVariantArray array;
    SAFEARRAY* psa = ServiceUtils::Map2SafeArray(props, array);
    RegistrationType rt = rtClean;
    LONG score = 0;
    CComBSTR text;
    return proxy->ScanBufferForSpam(data, psa, &rt, &score, &text, 1);
}

HRESULT SinkRun(IMailTransportSubmission* sink, const std::string& message) {
    platform::smtp::MailEnvelope envelope{"s@outside.test", {"user@example.test"}, false};
    CComPtr<IMailMsgProperties> msg;
    HRESULT hr = platform::smtp::CreateMailMsg(envelope, message, &msg.p);
    if (FAILED(hr))
        return hr;
    hr = sink->OnMessageSubmission(msg, nullptr, nullptr);
    DWORD status = 0;
    if (SUCCEEDED(hr) && SUCCEEDED(msg->GetDWORD(IMMPID_MP_MESSAGE_STATUS, &status)) && status != 0)
        return E_FAIL;
    return hr;
}

// The calling thread's CPU time in milliseconds: what a road costs its own process,
// whatever the machine's load makes it wait.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Per message: its time and the sender thread's CPU time, in milliseconds.
struct Times {
    std::vector<double> wall, cpu;
};

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the work over the corpus on `threads` threads, each taking the next message
// and working with an object of its own; returns the seconds from the moment every
// thread is ready to the last message's end, and adds each message's times.
// The objects are kept in `kept` from one run to the next, as a transport keeps its
// cacheable sinks and a caller its proxy: a run measures messages, not the first
// message of a new object (lookups, version texts).
template <class Object, class Make, class Work>
double Measure(const std::vector<std::string>& corpus, unsigned rounds, unsigned threads,
               std::vector<Object>& kept, Make make, Work work, Times* out, bool* failed) {
    if (kept.size() < threads)
        kept.resize(threads);
    std::atomic<unsigned> next{0};
    std::atomic<bool> bad{false};
    std::atomic<long> firstFailure{0};
    std::vector<Times> times(threads);
    std::vector<std::thread> pool;
    unsigned total = unsigned(corpus.size()) * rounds;
    std::latch ready(threads), go(1);
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                Object& object = kept[t];
                if (!object)
                    object = make();
                if (!object)
                    std::fprintf(stderr, "no object for a sender\n");
                ready.count_down();
                go.wait();
                for (unsigned i; (i = next++) < total;) {
                    auto begin = Clock::now();
                    double cpu = ThreadCpuMs();
                    HRESULT hr = object ? work(object, corpus[i % corpus.size()]) : E_POINTER;
                    if (FAILED(hr)) {
                        bad = true;
                        long none = 0;
                        firstFailure.compare_exchange_strong(none, long(hr));
                    }
                    times[t].cpu.push_back(ThreadCpuMs() - cpu);
                    times[t].wall.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                }
            }
            CoUninitialize();
        });
    ready.wait();
    auto start = Clock::now();
    go.count_down();
    for (auto& t : pool)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (out)
        for (auto& v : times) {
            out->wall.insert(out->wall.end(), v.wall.begin(), v.wall.end());
            out->cpu.insert(out->cpu.end(), v.cpu.begin(), v.cpu.end());
        }
    if (bad)
        std::fprintf(stderr, "a message failed: 0x%08lX\n",
                     static_cast<unsigned long>(firstFailure.load()) & 0xFFFFFFFFul);
    *failed = *failed || bad;
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    // --size (KB) and --senders keep one row, for a profile of that row alone.
    unsigned rounds = 5, repeats = 3, onlySize = 0, onlySenders = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds")
            rounds = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (a == "--repeats")
            repeats = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (a == "--size")
            onlySize = unsigned(std::max(0, std::atoi(argv[++i])));
        else if (a == "--senders")
            onlySenders = unsigned(std::max(0, std::atoi(argv[++i])));
    }
    bench::UseBuiltPrograms();
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    const std::wstring spam = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default\\Spam";
    bench::SetDword(spam, L"Enabled", 1);
    bench::SetDword(spam, L"WriteHeader", 1);
    bench::SuiteRun suite;
    if (!suite.Start(&out))
        return 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    // The main service answers lookups a moment after it reports running.
    auto makeProxy = [] {
        CComPtr<IKRXScanEngineProxy> proxy;
        for (int i = 0; i < 100 && !proxy; ++i) {
            try {
                ServiceUtils::GetInterface<IKRXScanEngineProxy>(CID_SCAN_ENGINE_PROXY, proxy);
            } catch (const HRXEx& e) {
                if (i == 0)
                    std::fprintf(stderr, "the engine proxy: 0x%08X\n", unsigned(e.GetHr()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return proxy;
    };
    auto proxyWork = [](CComPtr<IKRXScanEngineProxy>& p, const std::string& m) { return ProxyScan(p, m); };
    auto makeSink = [] {
        CComPtr<IMailTransportSubmission> sink;
        HRESULT hr = CoCreateInstance(CLSID_KRXEIISSink, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IMailTransportSubmission, reinterpret_cast<void**>(&sink.p));
        if (FAILED(hr))
            std::fprintf(stderr, "the sink class: 0x%08X\n", unsigned(hr));
        return sink;
    };
    auto sinkWork = [](CComPtr<IMailTransportSubmission>& s, const std::string& m) { return SinkRun(s, m); };

    std::printf("| size  | senders | sink msg/s | proxy alone msg/s | ratio | sink's own cost (median) | of "
                "it CPU (median) |\n");
    std::printf("|-------|---------|------------|-------------------|-------|--------------------------|-----"
                "---------------|\n");
    bool failed = false;
    // The machine is shared: the table is measured `repeats` times, the rows of one size
    // and sender count side by side, and their spread is summed up below.
    struct Row {
        size_t size;
        unsigned senders;
        std::vector<double> ratios, ownMs, ownCpuMs, proxyMs;
    };
    std::vector<Row> rows;
    std::vector<std::vector<std::string>> corpora;
    std::vector<CComPtr<IMailTransportSubmission>> sinks;
    std::vector<CComPtr<IKRXScanEngineProxy>> proxies;
    for (size_t size : {size_t(10 * 1024), size_t(75 * 1024)}) {
        corpora.emplace_back();
        if (onlySize && onlySize * 1024 != size)
            continue;
        for (unsigned i = 0; i < 40; ++i)
            corpora.back().push_back(MakeMessage(i, size));
        for (unsigned senders : {1u, 8u})
            if (!onlySenders || onlySenders == senders)
                rows.push_back({size, senders, {}, {}, {}, {}});
        // Warm both roads (the module, every sender's object, the engine's first scans).
        Measure(corpora.back(), 1, 8, sinks, makeSink, sinkWork, nullptr, &failed);
        Measure(corpora.back(), 1, 8, proxies, makeProxy, proxyWork, nullptr, &failed);
    }
    // The two roads take turns a round at a time, so that a change in the machine's load
    // falls on both.
    for (unsigned repeat = 0; repeat < repeats; ++repeat)
        for (Row& row : rows) {
            const auto& corpus = corpora[row.size == 10 * 1024 ? 0 : 1];
            Times proxyMs, sinkMs;
            double proxySeconds = 0, sinkSeconds = 0;
            for (unsigned round = 0; round < rounds; ++round) {
                proxySeconds +=
                    Measure(corpus, 1, row.senders, proxies, makeProxy, proxyWork, &proxyMs, &failed);
                sinkSeconds += Measure(corpus, 1, row.senders, sinks, makeSink, sinkWork, &sinkMs, &failed);
            }
            double messages = double(corpus.size()) * rounds;
            double proxy = proxySeconds > 0 ? messages / proxySeconds : 0;
            double sink = sinkSeconds > 0 ? messages / sinkSeconds : 0;
            double ratio = sink > 0 ? proxy / sink : 0;
            double own = Median(sinkMs.wall) - Median(proxyMs.wall);
            double ownCpu = Median(sinkMs.cpu) - Median(proxyMs.cpu);
            row.ratios.push_back(ratio);
            row.ownMs.push_back(own);
            row.ownCpuMs.push_back(ownCpu);
            row.proxyMs.push_back(Median(proxyMs.wall));
            std::printf("| %3zu KB | %7u | %10.1f | %17.1f | %5.2f | %21.2f ms | %17.3f ms |\n",
                        row.size / 1024, row.senders, sink, proxy, ratio, own, ownCpu);
            std::fflush(stdout);
        }
    std::printf(
        "\n| size  | senders | ratio min | median | max | own cost min | median | max | own CPU min | "
        "median | max |\n");
    std::printf("|-------|---------|-----------|--------|-----|--------------|--------|-----|-------------|"
                "--------|-----|\n");
    for (Row& row : rows) {
        auto [rLow, rHigh] = std::minmax_element(row.ratios.begin(), row.ratios.end());
        auto [oLow, oHigh] = std::minmax_element(row.ownMs.begin(), row.ownMs.end());
        auto [cLow, cHigh] = std::minmax_element(row.ownCpuMs.begin(), row.ownCpuMs.end());
        std::printf("| %3zu KB | %7u | %9.2f | %6.2f | %4.2f | %9.2f ms | %6.2f | %4.2f | %8.3f ms | %6.3f | "
                    "%5.3f |\n",
                    row.size / 1024, row.senders, *rLow, Median(row.ratios), *rHigh, *oLow, Median(row.ownMs),
                    *oHigh, *cLow, Median(row.ownCpuMs), *cHigh);
    }
    std::printf("ratio: the proxy alone's rate over the sink's (goal: at most 1.25); own CPU: the sender "
                "thread's CPU time per message through the sink less through the proxy alone\n");

    // Where the sink's own cost goes: the calls it makes to the main service besides the
    // scan, one sender, median of 200 each.
    {
        CComPtr<IKRXScanEngineProxy> proxy = makeProxy();
        CComPtr<IInfectionRegistrator> registrator;
        try {
            ServiceUtils::GetInterface<IInfectionRegistrator>(CID_INFECTION_REGISTRATOR, registrator);
        } catch (...) {
        }
        auto median = [](auto call) {
            std::vector<double> ms;
            for (int i = 0; i < 200; ++i) {
                auto begin = Clock::now();
                call();
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
            return Median(ms);
        };
        PropertyMap props;
        props[L"ProfileName"] = CComVariant(kProfile);
        props[L"PR_SUBJECT"] = CComVariant(L"report");
        CVariantArray propsArray, infectedArray, virusArray;
        SAFEARRAY* psaProps = ServiceUtils::Map2SafeArray(props, propsArray);
        PropertyMap infected;
        infected[L"SpamScore"] = CComVariant(LONG(0));
        SAFEARRAY* psaInfected = ServiceUtils::Map2SafeArray(infected, infectedArray);
        VirusMap viruses;
        PropertyMap details;
        details[L"InfectionName"] = CComVariant(L"");
        details[L"InfectionType"] = CComVariant(LONG(-1));
        viruses.emplace(L"SpamDetails", details);
        SAFEARRAY* psaViruses = ServiceUtils::MultiMap2SafeArray(viruses, virusArray);
        if (proxy && registrator) {
            double probe = median([&] {
                void* p = nullptr;
                proxy->QueryInterface(IID_NULL, &p);
            });
            double version = median([&] {
                CComBSTR av, as;
                proxy->GetVersionString(&av, &as);
            });
            double registration = median([&] {
                SAFEARRAY* updated = nullptr;
                registrator->RegisterInfection(rtClean, psaViruses, psaInfected, psaProps, &updated);
                if (updated)
                    SafeArrayDestroy(updated);
            });
            infected[L"SpamScore"] = CComVariant(LONG(1000));
            CVariantArray spamInfected;
            SAFEARRAY* psaSpam = ServiceUtils::Map2SafeArray(infected, spamInfected);
            double spamRegistration = median([&] {
                SAFEARRAY* updated = nullptr;
                registrator->RegisterInfection(rtSpam, psaViruses, psaSpam, psaProps, &updated);
                if (updated)
                    SafeArrayDestroy(updated);
            });
            std::printf(
                "calls of the sink besides the scan (median): holder probe %.3f ms, version texts %.3f ms, "
                "registration of a clean message %.3f ms, of a spam message %.3f ms\n",
                probe, version, registration, spamRegistration);
            // The least these calls add to a message of the corpus (two probes and one
            // registration, a spam one for one message in five), beside the proxy alone.
            double calls = 2 * probe + 0.8 * registration + 0.2 * spamRegistration;
            for (Row& row : rows)
                if (row.senders == 1)
                    std::printf("%zu KB, 1 sender: these calls add %.3f ms to the proxy alone's %.3f ms a "
                                "message, a ratio of %.2f before any work of the sink itself\n",
                                row.size / 1024, calls, Median(row.proxyMs),
                                (Median(row.proxyMs) + calls) / Median(row.proxyMs));
        }
    }
    if (failed)
        std::printf("(some messages failed on one of the roads)\n");
    sinks.clear();
    proxies.clear();
    CoUninitialize();
    suite.Stop();
    return failed ? 1 : 0;
}
