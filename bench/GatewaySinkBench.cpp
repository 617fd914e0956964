// The anti-spam sink: messages of 10 KB and 75 KB (one in five GTUBE) go through
// GatewaySink.so, loaded by its class as the transport loads it, with 1 and 8 senders
// (each sender a transport thread with a sink object of its own), against the
// installed main service and the stand-in engine. The reference, in the same run, is
// the engine proxy's spam scan of the same messages alone (the same text and message
// properties, 1 and 8 threads). Printed per size: messages per second of both, their
// ratio, and the sink's own cost per message (a message's time through the sink less
// its time through the proxy alone) at the median; then the median time of each call
// the sink makes to the main service besides the scan (holder probe, version texts,
// registration of a clean and of a spam verdict), where that cost goes.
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
#include <cstdlib>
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

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the work over the corpus on `threads` threads (message i on thread i % threads,
// each thread with its own object from make); returns messages per second and fills
// the per-message milliseconds.
template <class Make, class Work>
double Measure(const std::vector<std::string>& corpus, unsigned rounds, unsigned threads, Make make,
               Work work, std::vector<double>* ms, bool* failed) {
    std::atomic<unsigned> next{0};
    std::atomic<bool> bad{false};
    std::atomic<long> firstFailure{0};
    std::vector<std::vector<double>> times(threads);
    std::vector<std::thread> pool;
    unsigned total = unsigned(corpus.size()) * rounds;
    auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                auto object = make();
                if (!object)
                    std::fprintf(stderr, "no object for a sender\n");
                for (unsigned i; (i = next++) < total;) {
                    auto begin = Clock::now();
                    HRESULT hr = object ? work(object, corpus[i % corpus.size()]) : E_POINTER;
                    if (FAILED(hr)) {
                        bad = true;
                        long none = 0;
                        firstFailure.compare_exchange_strong(none, long(hr));
                    }
                    times[t].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                }
            }
            CoUninitialize();
        });
    for (auto& t : pool)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ms)
        for (auto& v : times)
            ms->insert(ms->end(), v.begin(), v.end());
    if (bad)
        std::fprintf(stderr, "a message failed: 0x%08lX\n",
                     static_cast<unsigned long>(firstFailure.load()) & 0xFFFFFFFFul);
    *failed = *failed || bad;
    return seconds > 0 ? total / seconds : 0;
}

} // namespace

int main(int argc, char** argv) {
    unsigned rounds = 2, repeats = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds")
            rounds = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (a == "--repeats")
            repeats = unsigned(std::max(1, std::atoi(argv[++i])));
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

    std::printf("| size  | senders | sink msg/s | proxy alone msg/s | ratio | sink's own cost (median) |\n");
    std::printf("|-------|---------|------------|-------------------|-------|--------------------------|\n");
    bool failed = false;
    // The machine is shared: the table is measured `repeats` times, the rows of one size
    // and sender count side by side, and their spread is summed up below.
    struct Row {
        size_t size;
        unsigned senders;
        std::vector<double> ratios, ownMs;
    };
    std::vector<Row> rows;
    std::vector<std::vector<std::string>> corpora;
    for (size_t size : {size_t(10 * 1024), size_t(75 * 1024)}) {
        corpora.emplace_back();
        for (unsigned i = 0; i < 40; ++i)
            corpora.back().push_back(MakeMessage(i, size));
        for (unsigned senders : {1u, 8u})
            rows.push_back({size, senders, {}, {}});
        // Warm both roads (the module, lookups, the engine's first scans).
        Measure(corpora.back(), 1, 1, makeSink, sinkWork, nullptr, &failed);
        Measure(corpora.back(), 1, 1, makeProxy, proxyWork, nullptr, &failed);
    }
    for (unsigned repeat = 0; repeat < repeats; ++repeat)
        for (Row& row : rows) {
            const auto& corpus = corpora[row.size == 10 * 1024 ? 0 : 1];
            std::vector<double> proxyMs, sinkMs;
            double proxy = Measure(corpus, rounds, row.senders, makeProxy, proxyWork, &proxyMs, &failed);
            double sink = Measure(corpus, rounds, row.senders, makeSink, sinkWork, &sinkMs, &failed);
            double ratio = sink > 0 ? proxy / sink : 0;
            double own = Median(sinkMs) - Median(proxyMs);
            row.ratios.push_back(ratio);
            row.ownMs.push_back(own);
            std::printf("| %3zu KB | %7u | %10.1f | %17.1f | %5.2f | %21.2f ms |\n", row.size / 1024,
                        row.senders, sink, proxy, ratio, own);
            std::fflush(stdout);
        }
    std::printf("\n| size  | senders | ratio min | median | max | own cost min | median | max |\n");
    std::printf("|-------|---------|-----------|--------|-----|--------------|--------|-----|\n");
    for (Row& row : rows) {
        auto [rLow, rHigh] = std::minmax_element(row.ratios.begin(), row.ratios.end());
        auto [oLow, oHigh] = std::minmax_element(row.ownMs.begin(), row.ownMs.end());
        std::printf("| %3zu KB | %7u | %9.2f | %6.2f | %4.2f | %9.2f ms | %6.2f | %4.2f |\n", row.size / 1024,
                    row.senders, *rLow, Median(row.ratios), *rHigh, *oLow, Median(row.ownMs), *oHigh);
    }
    std::printf("ratio: the proxy alone's rate over the sink's (goal: at most 1.25)\n");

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
        }
    }
    if (failed)
        std::printf("(some messages failed on one of the roads)\n");
    CoUninitialize();
    suite.Stop();
    return failed ? 1 : 0;
}
