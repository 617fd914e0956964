// Messages per second through the stream scanner's Begin calls, end to end with
// doubles that answer at once, against direct calls of the same scenarios in the
// same run: the ratio is the cost of the job, the pool and the agent conversation.
#include "mailhost/scan/StreamScanner.h"
#include "mailhost/scan/VirusScanWorker.h"
#include "mailhost/scan/tests/ScanDoubles.h"

#include "Common/Helpers/CVariantArray.h"

#include "platform/kernel/Sync.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <chrono>
#include <cstdio>

using namespace scantest;

namespace {

// Both roads handle this many messages, and Completed compares against it, so a Begin run must
// start exactly this number.
constexpr int kMessages = 2000;
// Atomic because completions may arrive on several pool threads at once.
std::atomic<int> g_done{0};
HANDLE g_allDone = nullptr;

// The increment returns the new value atomically, so exactly one thread sees 2000 and sets the
// event.
void Completed() {
    if (++g_done == kMessages)
        SetEvent(g_allDone);
}

// Built anew for each message on both roads, so its cost weighs on both sides of the ratio.
PropertyMap Props() {
    PropertyMap props;
    props.insert({L"PR_MESSAGE_ID", CComVariant(L"<bench@x.org>")});
    props.insert({L"PR_ADDR_TO", CComVariant(L"[SMTP:a@x.org]")});
    props.insert({L"PR_SENDER_EMAIL_ADDRESS", CComVariant(L"s@y.org")});
    return props;
}

// One object plays the agent for all messages of both scenarios. It has no data of its own, so
// simultaneous calls from the pool need no lock.
class Agent : public CComObjectRootEx<CComMultiThreadModel>,
              public IKRXVirusScanAgent,
              public IKRXSpamScanAgent {
public:
    // Both scan interfaces lead to IKRXScanAgent, which makes a direct cast ambiguous; the last
    // entry settles it by going through IKRXVirusScanAgent.
    BEGIN_COM_MAP(Agent)
    COM_INTERFACE_ENTRY(IKRXVirusScanAgent)
    COM_INTERFACE_ENTRY(IKRXSpamScanAgent)
    COM_INTERFACE_ENTRY2(IKRXScanAgent, IKRXVirusScanAgent)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE GetStamp(BSTR* stamp) override {
        *stamp = nullptr;
        // A null BSTR counts as an empty string, so the message presents itself without a stamp.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStamp(BSTR) override { return S_OK; }
    // Describes one attachment as nested arrays: the list holds one item, the item holds a number
    // and a pair, and the pair holds the file name and the stream.
    HRESULT STDMETHODCALLTYPE GetMessageInfo(SAFEARRAY** props, SAFEARRAY** attachments) override {
        CVariantArray p, list, item, pair;
        ServiceUtils::Map2SafeArray(Props(), p);
        pair.CreateArray(VT_VARIANT, 2);
        pair.PutElement(0, CComVariant(L"a.txt"));
        CComPtr<IStream> stream = MakeStream("attachment text");
        // The cast selects the variant's IUnknown constructor, which adds a reference, so the
        // stream outlives the local pointer.
        pair.PutElement(1, CComVariant(static_cast<IUnknown*>(stream.p)));
        item.CreateArray(VT_VARIANT, 2);
        item.PutElement(0, CComVariant(LONG(1)));
        item.PutElement(1, pair);
        list.CreateArray(VT_VARIANT, 1);
        list.PutElement(0, item);
        // The caller receives copies that it owns; the local arrays free their own content on
        // return.
        SafeArrayCopy(p.GetArray(), props);
        SafeArrayCopy(list.GetArray(), attachments);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMessageInfo(INT, SAFEARRAY*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE AccompanyText(SAFEARRAY*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMimeStream(VARIANT* content, SAFEARRAY** props) override {
        CVariantArray p;
        ServiceUtils::Map2SafeArray(Props(), p);
        SafeArrayCopy(p.GetArray(), props);
        content->vt = VT_UNKNOWN;
        // Detach hands the stream's reference over to the caller, so nothing is released here.
        content->punkVal = MakeStream("Subject: hi\r\n\r\nbody").Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetChanges(BSTR, SAFEARRAY*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ScanCompleted(ScanResult) override {
        Completed();
        return S_OK;
    }
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    Doubles d;
    // Switched off for both roads, so neither spends time on these.
    for (const wchar_t* name : {L"AntiDistribution\\Enabled", L"Filtering\\Enabled", L"Disclaimer\\Enabled"})
        d.settings->Set(name, CComVariant(LONG(0)));
    d.settings->Set(L"Spam\\Enabled", CComVariant(LONG(1)));
    d.settings->Set(L"Spam\\WriteHeader", CComVariant(LONG(1)));
    // The direct road passes the components as an argument, but the scanner is given none; filling
    // the shared host makes the same doubles available there.
    stdex::singleton<ScanUtils::CComponentsHost>::Instance().Fill(d.components);
    // Auto-reset and initially unset: the wait that ends the first run also clears the event, so
    // the second run starts unsignalled.
    g_allDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    CComObject<Agent>* agentObject = nullptr;
    CComObject<Agent>::CreateInstance(&agentObject);
    CComPtr<IKRXVirusScanAgent> agent(agentObject);
    CComPtr<IKRXSpamScanAgent> spamAgent;
    agent->QueryInterface(IID_IKRXSpamScanAgent, reinterpret_cast<void**>(&spamAgent));

    // Direct: what a job does for the message, without the job.
    auto direct = [&](bool spam) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            PropertyMap props = Props();
            std::wstring recipients, sender;
            ScanUtils::ResolveProfiles(props, recipients, sender, d.components);
            CComPtr<IStream> stream = MakeStream(spam ? "Subject: hi\r\n\r\nbody" : "attachment text");
            if (spam) {
                BSTR subject = nullptr;
                int score = 0;
                std::wstring details;
                ScanUtils::ScenarioSpamScanning(stream, props, subject, score, details, d.components);
                SysFreeString(subject);
            } else {
                // The agent delivers this name beside the stream; here it has to be added by hand
                // to give the scenario the same input.
                props[L"PR_ATTACH_FILENAME"] = CComVariant(L"a.txt");
                CComVariant updated;
                ScanUtils::ScenarioVirusesScanning(stream, props, recipients, updated, d.components);
            }
            BSTR stamp = spam ? ScanUtils::CreateSpamStamp(L"<bench@x.org>", d.components)
                              : ScanUtils::CreateVirusStamp(L"<bench@x.org>", d.components);
            SysFreeString(stamp);
        }
        return kMessages / Seconds(start);
    };
    auto through = [&](bool spam) {
        CComObject<CStreamScanner>* object = nullptr;
        CComObject<CStreamScanner>::CreateInstance(&object);
        CComPtr<IStreamScanner> scanner(object);
        // Must be reset before the first Begin, as completions can come in while the loop is still
        // starting messages.
        g_done = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kMessages; ++i) {
            if (spam)
                scanner->BeginSpamCheck(spamAgent);
            else
                scanner->BeginVirusScan(agent);
        }
        // The Begin calls only start the work, so the clock runs until the last completion. The
        // wait has no limit and relies on ScanCompleted being called for each message.
        WaitForSingleObject(g_allDone, INFINITE);
        return kMessages / Seconds(start);
    };

    std::printf("%-28s %14s %14s %8s\n", "road", "direct msg/s", "Begin msg/s", "ratio");
    for (bool spam : {false, true}) {
        double plain = direct(spam);
        double job = through(spam);
        // The doubles record each call of both roads; emptying them keeps the virus run's records
        // from weighing on the spam run.
        d.registrator->calls.clear();
        d.engine->readBytes.clear();
        d.engine->fileNames.clear();
        d.engine->profiles.clear();
        d.engine->senders.clear();
        // Direct calls use one thread and Begin uses the pool, so the ratio can also exceed 1:
        // 8000 against 10000 direct prints 0.80, 20000 prints 2.00.
        std::printf("%-28s %14.0f %14.0f %8.2f\n", spam ? "BeginSpamCheck" : "BeginVirusScan", plain, job,
                    job / plain);
    }
    return 0;
}
