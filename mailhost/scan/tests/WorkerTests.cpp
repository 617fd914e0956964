#include "mailhost/scan/StreamScanner.h"
#include "mailhost/scan/VirusScanWorker.h"
#include "mailhost/scan/tests/RealEngine.h"
#include "mailhost/scan/tests/ScanDoubles.h"

#include "Common/Helpers/CVariantArray.h"

#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace scantest;

namespace {

const std::wstring kDefault = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

// What every agent double records: the calls in order and what they carried.
struct AgentLog {
    // Guards the recorded data, because queued jobs write the log from their own threads while the
    // test thread reads it. The HRESULT fields are set before a job starts and only read
    // afterwards.
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<int, PropertyMap> messageInfo; // key -> updated properties (empty for a null array)
    std::map<int, bool> messageInfoNull;
    PropertyMap accompany;
    std::wstring subject;
    // Starts true, so a log that never received SetChanges looks the same as one that received a
    // null subject; headersNull works the same way.
    bool subjectNull = true;
    PropertyMap headers;
    bool headersNull = true;
    std::vector<std::string> headerOrder;
    std::wstring stamp;
    bool hasStamp = false;
    std::vector<int> results;
    // What the virus agent returns from the matching call. A call is logged before its failure is
    // returned, so a failing call still shows up in Calls().
    HRESULT getStampHr = S_OK;
    HRESULT getMessageInfoHr = S_OK;
    HRESULT setMessageInfoHr = S_OK;
    HRESULT scanCompletedHr = S_OK;
    // A manual-reset event: once a verdict has arrived it stays signalled, so a test that starts
    // waiting after the job has ended does not block.
    HANDLE completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    void Add(const char* call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    // Returns a copy taken under the lock, so a test can compare it while a job may still be
    // adding calls.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// A null array and an empty one both give an empty map. Callers that care about the difference
// record the null separately.
PropertyMap ToMap(SAFEARRAY* array) {
    PropertyMap map;
    if (array)
        ServiceUtils::SafeArrayPtr2Map(array, map);
    return map;
}

// Plays the mail server's side of a virus scan. It uses the multithreaded ATL model because jobs
// may hold and release it on threads other than the test's.
class VirusAgent : public CComObjectRootEx<CComMultiThreadModel>, public IKRXVirusScanAgent {
public:
    BEGIN_COM_MAP(VirusAgent)
    COM_INTERFACE_ENTRY(IKRXVirusScanAgent)
    COM_INTERFACE_ENTRY(IKRXScanAgent)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE GetStamp(BSTR* stamp) override {
        // Add takes the log's mutex itself and the mutex is not recursive, so it has to be called
        // before the guard below. The other way round the thread would lock against itself. The
        // same order is kept in the other methods.
        log->Add("GetStamp");
        std::lock_guard<std::mutex> guard(log->lock);
        if (FAILED(log->getStampHr))
            return log->getStampHr;
        *stamp = log->hasStamp ? SysAllocString(log->stamp.c_str()) : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStamp(BSTR stamp) override {
        log->Add("SetStamp");
        std::lock_guard<std::mutex> guard(log->lock);
        log->stamp = stamp ? stamp : L"";
        log->hasStamp = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMessageInfo(SAFEARRAY** props, SAFEARRAY** attachments) override {
        log->Add("GetMessageInfo");
        if (FAILED(log->getMessageInfoHr))
            return log->getMessageInfoHr;
        // The worker gets copies, so the agent can be submitted again with the same data, as the
        // stamp tests do. When no list was built, the caller's attachments pointer is left as it
        // was.
        SafeArrayCopy(properties.GetArray(), props);
        if (attachmentList.GetArray())
            SafeArrayCopy(attachmentList.GetArray(), attachments);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMessageInfo(INT key, SAFEARRAY* updated) override {
        log->Add("SetMessageInfo");
        std::lock_guard<std::mutex> guard(log->lock);
        log->messageInfo[key] = ToMap(updated);
        // Kept apart from the map because ToMap turns a null array into an empty map, and the
        // tests need to know that the worker passed null for an attachment it left alone.
        log->messageInfoNull[key] = updated == nullptr;
        return log->setMessageInfoHr;
    }
    HRESULT STDMETHODCALLTYPE AccompanyText(SAFEARRAY* text) override {
        log->Add("AccompanyText");
        std::lock_guard<std::mutex> guard(log->lock);
        log->accompany = ToMap(text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ScanCompleted(ScanResult result) override {
        log->Add("ScanCompleted");
        {
            std::lock_guard<std::mutex> guard(log->lock);
            log->results.push_back(int(result));
        }
        // Signalled after the result is stored and the mutex is released, so a test woken by the
        // event finds the verdict in the log and can lock it at once.
        SetEvent(log->completed);
        return log->scanCompletedHr;
    }
    // Assigned by Make. Every interface method dereferences it, so an agent created in another way
    // must be given a log before a worker sees it.
    std::shared_ptr<AgentLog> log;
    CVariantArray properties, attachmentList;
};

// The counterpart for spam checks: it hands over the whole message as one stream and takes subject
// and header changes back in a single SetChanges call. Its calls return S_OK throughout; a failure
// is provoked through the content type or the engine double.
class SpamAgent : public CComObjectRootEx<CComMultiThreadModel>, public IKRXSpamScanAgent {
public:
    BEGIN_COM_MAP(SpamAgent)
    COM_INTERFACE_ENTRY(IKRXSpamScanAgent)
    COM_INTERFACE_ENTRY(IKRXScanAgent)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE GetStamp(BSTR* stamp) override {
        log->Add("GetStamp");
        std::lock_guard<std::mutex> guard(log->lock);
        *stamp = log->hasStamp ? SysAllocString(log->stamp.c_str()) : nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStamp(BSTR stamp) override {
        log->Add("SetStamp");
        std::lock_guard<std::mutex> guard(log->lock);
        log->stamp = stamp ? stamp : L"";
        log->hasStamp = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMimeStream(VARIANT* content, SAFEARRAY** props) override {
        log->Add("GetMimeStream");
        SafeArrayCopy(properties.GetArray(), props);
        // Gives the worker a variant that holds a string where a stream object is expected, to
        // test how it leaves early.
        if (contentNotUnknown) {
            content->vt = VT_BSTR;
            content->bstrVal = SysAllocString(L"not a stream");
        } else {
            content->vt = VT_UNKNOWN;
            // Detach passes the stream's reference on to the variant, so the receiver owns it and
            // releases it by clearing the variant.
            content->punkVal = MakeStream(mime).Detach();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetChanges(BSTR subject, SAFEARRAY* headers) override {
        log->Add("SetChanges");
        std::lock_guard<std::mutex> guard(log->lock);
        log->subjectNull = subject == nullptr;
        log->subject = subject ? subject : L"";
        log->headersNull = headers == nullptr;
        log->headers = ToMap(headers);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ScanCompleted(ScanResult result) override {
        log->Add("ScanCompleted");
        {
            std::lock_guard<std::mutex> guard(log->lock);
            log->results.push_back(int(result));
        }
        SetEvent(log->completed);
        return S_OK;
    }
    std::shared_ptr<AgentLog> log;
    CVariantArray properties;
    std::string mime = "Subject: hello\r\n\r\nbody";
    bool contentNotUnknown = false;
};

// One entry of a virus agent's message. The key comes back as the first argument of
// SetMessageInfo, which is how a test ties an answer to its attachment.
struct Attachment {
    int key;
    std::wstring name;
    std::string bytes;
    bool stream = true;
};

template <class T> CComPtr<T> Make() {
    CComObject<T>* p = nullptr;
    CComObject<T>::CreateInstance(&p);
    // CreateInstance returns an object with a reference count of zero. This pointer takes the
    // first reference and keeps the object alive until the caller holds it.
    CComPtr<T> keep(p);
    keep->log = std::make_shared<AgentLog>();
    return keep;
}

void SetProps(CVariantArray& out, const PropertyMap& props) {
    ServiceUtils::Map2SafeArray(props, out);
}

// Builds the nested arrays that GetMessageInfo hands out: each element is a pair of key and inner
// pair, and the inner pair holds name and stream. For example {2, L"a.exe", kEicar} becomes [2,
// [L"a.exe", stream]].
void SetAttachments(CVariantArray& out, const std::vector<Attachment>& list) {
    // Without attachments no array is created at all, which GetMessageInfo detects through
    // GetArray.
    if (list.empty())
        return;
    out.CreateArray(VT_VARIANT, ULONG(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        CVariantArray pair, item;
        pair.CreateArray(VT_VARIANT, 2);
        pair.PutElement(0, CComVariant(list[i].name.c_str()));
        CComPtr<IStream> stream = MakeStream(list[i].bytes);
        CComPtr<IUnknown> object;
        if (list[i].stream)
            object = stream.p;
        else
            object = scantest::MakeStream("").p; // replaced below by an object without IStream
        // With stream set to false the element still has the type VT_UNKNOWN, but its pointer is
        // null.
        CComVariant unk(static_cast<IUnknown*>(list[i].stream ? object.p : nullptr));
        unk.vt = VT_UNKNOWN;
        pair.PutElement(1, unk);
        item.CreateArray(VT_VARIANT, 2);
        item.PutElement(0, CComVariant(LONG(list[i].key)));
        item.PutElement(1, pair);
        out.PutElement(LONG(i), item);
    }
}

// The smallest property set the tests use for an ordinary message. A message with no properties
// takes another road, see VirusOutcomes.
PropertyMap BaseProps() {
    PropertyMap props;
    props.insert({L"PR_MESSAGE_ID", CComVariant(L"<m1@x.org>")});
    props.insert({L"PR_ADDR_TO", CComVariant(L"[SMTP:a@x.org]")});
    props.insert({L"PR_SENDER_EMAIL_ADDRESS", CComVariant(L"s@y.org")});
    return props;
}

// Holds a fresh set of doubles for each test and fills the holder with them. Scopes inside one
// test share those doubles, so settings, scripted answers and recorded calls carry over from one
// scope to the next.
class ScanWorker : public ::testing::Test {
protected:
    void SetUp() override {
        // The holder takes d.components as they are now, so an engine that should replace the
        // double must be in place before this line.
        stdex::singleton<ScanUtils::CComponentsHost>::Instance().Fill(d.components);
        d.settings->Set(L"AntiDistribution\\Enabled", CComVariant(LONG(0)));
        d.settings->Set(L"Filtering\\Enabled", CComVariant(LONG(1)));
        d.settings->Set(L"Disclaimer\\Enabled", CComVariant(LONG(1)));
        d.settings->Set(L"Disclaimer\\Text", CComVariant(L""));
        d.settings->Set(L"Disclaimer\\HTML", CComVariant(L""));
        d.settings->Set(L"Registrator\\UncurableAction", CComVariant(LONG(3)));
        d.settings->Set(L"Registrator\\SuspiciousAction", CComVariant(LONG(0)));
        d.settings->Set(L"Spam\\Enabled", CComVariant(LONG(1)));
        d.settings->Set(L"Spam\\WriteHeader", CComVariant(LONG(1)));
        d.settings->Set(L"Spam\\RedirectionAddress", CComVariant(L"quarantine@x.org"));
    }
    CComPtr<VirusAgent> Virus(const std::vector<Attachment>& list, PropertyMap props = BaseProps()) {
        CComPtr<VirusAgent> agent = Make<VirusAgent>();
        SetProps(agent->properties, props);
        SetAttachments(agent->attachmentList, list);
        return agent;
    }
    CComPtr<SpamAgent> Spam(PropertyMap props = BaseProps()) {
        CComPtr<SpamAgent> agent = Make<SpamAgent>();
        SetProps(agent->properties, props);
        return agent;
    }
    // Execute does the whole job on the calling thread. The log is therefore complete when this
    // returns, and the tests read it without waiting for the event.
    void RunVirus(IKRXVirusScanAgent* agent) { CVirusScanWorker(agent, nullptr).Execute(); }
    void RunSpam(IKRXSpamScanAgent* agent) { CSpamCheckWorker(agent, nullptr).Execute(); }
    Doubles d;
};

typedef std::vector<std::string> Calls;
// Attachment name that marks the entry as the message body. The tests expect such an entry to be
// scanned but not filtered, and to be passed over when a mass mailing is named.
const std::wstring kBody = L"Body of the message: \"hello\" From: s@y.org At: noon";

// The jobs whose verdicts the stand-in engine gives run with either engine.
class ScanWorkerEngine : public ScanWorker, public ::testing::WithParamInterface<EngineKind> {
protected:
    void SetUp() override {
        if (GetParam() == EngineKind::StandIn) {
            std::string why;
            ASSERT_TRUE(real.Start(&why)) << why;
            // The double stays alive for what the cases script on it.
            keep = static_cast<IUnknown*>(d.components.engine.p);
            d.components.engine = real.proxy;
        }
        ScanWorker::SetUp();
    }
    // Every reference to the real proxy goes while the engine still runs: its last
    // release asks the engine once more.
    void TearDown() override {
        if (WithDouble())
            return;
        // The holder and d.components each keep a reference to the proxy, so both have to let go.
        // A test that has already released the holder calls Release a second time here.
        stdex::singleton<ScanUtils::CComponentsHost>::Instance().Release();
        d.components.engine.Release();
    }
    bool WithDouble() const { return GetParam() == EngineKind::Double; }
    std::wstring VersionLine() { return WithDouble() ? d.engine->avVersion : real.VersionLine(); }
    // A new engine version: the double's text, or a new base for the stand-in.
    void UpdateEngine() {
        if (WithDouble()) {
            d.engine->avVersion = L"plugin: 2";
        } else {
            std::string why;
            ASSERT_TRUE(real.AddBase(&why)) << why;
        }
    }
    // Members of this class are destroyed before the base fixture's d. A proxy left in
    // d.components would thus be released after the engine had gone, which is why TearDown cannot
    // leave it to the destructors.
    RealEngine real;
    CComPtr<IUnknown> keep;
};

} // namespace

TEST_P(ScanWorkerEngine, VirusCallsInOrderAndStampSkipsTheSecondScan) {
    d.engine->virusRt = rtInfected;
    d.engine->virusList = StandInEicarList(L"a.exe");
    auto agent = Virus({{1, kBody, "body text"}, {2, L"a.exe", kEicar}});
    RunVirus(agent);
    EXPECT_EQ(agent->log->Calls(), (Calls{"GetMessageInfo", "GetStamp", "SetMessageInfo", "SetMessageInfo",
                                          "AccompanyText", "SetStamp", "ScanCompleted"}));
    // One infected attachment decides the verdict for the message, although the body is clean.
    EXPECT_EQ(agent->log->results, std::vector<int>{sr_block});
    // The body is not filtered, the attachment is; both are scanned from their start.
    EXPECT_EQ(d.filter->filterCalls, std::vector<std::wstring>{L"a.exe"});
    if (WithDouble()) {
        EXPECT_EQ(d.engine->readBytes, (std::vector<std::string>{"body text", kEicar}));
    }
    // Clean parts are registered as well: the body gives the first record and a.exe the second.
    ASSERT_EQ(d.registrator->calls.size(), 2u);
    const auto& infected = d.registrator->calls[1];
    EXPECT_EQ(infected.rt, rtInfected);
    // One file name can have several entries here; the test file is expected to yield two.
    EXPECT_EQ(infected.viruses.count(L"a.exe"), 2u);
    EXPECT_EQ(Text(infected.infected.at(L"FileName")), L"a.exe");
    EXPECT_EQ(Text(infected.props.at(L"ProfileName")), kDefault);
    EXPECT_EQ(infected.props.at(L"PR_CONTENT_LENGTH").vt, VT_UI4);
    EXPECT_EQ(infected.props.at(L"PR_CONTENT_LENGTH").ulVal, std::strlen(kEicar));
    EXPECT_EQ(agent->log->accompany.size(), 2u);
    ASSERT_TRUE(agent->log->hasStamp);
    EXPECT_EQ(agent->log->stamp.size(), 24u);

    // Same message with its stamp: filtered again, not scanned, not stamped again.
    agent->log->calls.clear();
    agent->log->results.clear();
    RunVirus(agent);
    EXPECT_EQ(agent->log->Calls(),
              (Calls{"GetMessageInfo", "GetStamp", "SetMessageInfo", "SetMessageInfo", "ScanCompleted"}));
    if (WithDouble()) {
        EXPECT_EQ(d.engine->readBytes.size(), 2u);
    }
    EXPECT_EQ(d.registrator->calls.size(), 2u);
    // The first run ended in sr_block, this one in sr_clean: with a valid stamp only the filter
    // runs, and it has nothing against a.exe.
    EXPECT_EQ(agent->log->results, std::vector<int>{sr_clean});

    // An engine update invalidates the stamp: both are scanned and registered again,
    // and the new stamp, made with the version the check asked for, holds.
    UpdateEngine();
    agent->log->calls.clear();
    // Taken after UpdateEngine and before the run, so the difference counts only the queries this
    // one job makes.
    int versions = d.engine->versionCalls;
    RunVirus(agent);
    if (WithDouble()) {
        EXPECT_EQ(d.engine->readBytes.size(), 4u);
        EXPECT_EQ(d.engine->versionCalls, versions + 1) << "checked and stamped with one version query";
    }
    EXPECT_EQ(d.registrator->calls.size(), 4u);
    // The log was not cleared since the rescan. A count that stays at 4 shows that the stamp just
    // written was accepted.
    RunVirus(agent);
    EXPECT_EQ(d.registrator->calls.size(), 4u);
}

TEST_F(ScanWorker, VirusOutcomes) {
    {
        SCOPED_TRACE("no attachments");
        auto agent = Virus({});
        RunVirus(agent);
        EXPECT_EQ(agent->log->Calls(),
                  (Calls{"GetMessageInfo", "GetStamp", "AccompanyText", "SetStamp", "ScanCompleted"}));
        EXPECT_EQ(Text(agent->log->accompany.at(L"HTML")), L"");
    }
    {
        SCOPED_TRACE("filtered attachment, size 0 and no stream");
        d.filter->filteredNames[L"bad.vbs"] = L"scripts";
        // Three entries that must not reach the engine: one is stopped by its name, one has no
        // bytes and one has no stream.
        auto agent = Virus({{1, L"bad.vbs", "x"}, {2, L"empty.txt", ""}, {3, L"nostream.bin", "", false}});
        RunVirus(agent);
        EXPECT_EQ(agent->log->results, std::vector<int>{sr_block});
        EXPECT_TRUE(agent->log->messageInfoNull[2]);
        EXPECT_TRUE(agent->log->messageInfoNull[3]);
        // Counts from the start of the test, so it holds only as long as no earlier scope scans
        // anything.
        EXPECT_EQ(d.engine->readBytes.size(), 0u);
        // As the last record is that of bad.vbs, the empty and the streamless attachment after it
        // left no record of their own.
        EXPECT_EQ(d.registrator->calls.back().rt, rtFiltered);
    }
    {
        SCOPED_TRACE("mass mailing names the first real attachment");
        d.settings->Set(L"AntiDistribution\\Enabled", CComVariant(LONG(1)));
        d.settings->Set(L"AntiDistribution\\Description", CComVariant(L"mass"));
        d.settings->Set(L"AntiDistribution\\MAPIAction", CComVariant(LONG(4)));
        d.filter->suspicious = true;
        auto agent = Virus({{1, kBody, "b"}, {2, L"second.doc", "d"}});
        RunVirus(agent);
        // A mass mailing is decided before the stamp is even asked for, so the single attachments
        // get no SetMessageInfo.
        EXPECT_EQ(agent->log->Calls(), (Calls{"GetMessageInfo", "ScanCompleted"}));
        EXPECT_EQ(agent->log->results, std::vector<int>{sr_block});
        EXPECT_EQ(Text(d.registrator->calls.back().props.at(L"PR_ATTACH_FILENAME")), L"second.doc");
        // Undone because the next scope works with the same doubles and would otherwise be stopped
        // as a mass mailing too.
        d.filter->suspicious = false;
        d.settings->Set(L"AntiDistribution\\Enabled", CComVariant(LONG(0)));
    }
    {
        SCOPED_TRACE("no properties");
        auto agent = Virus({{1, L"a", "a"}}, PropertyMap());
        RunVirus(agent);
        EXPECT_EQ(agent->log->Calls(), (Calls{"GetMessageInfo", "ScanCompleted"}));
    }
}

// A job that fails on the way gives no verdict at all: the agent keeps the message
// and submits it again, so nothing the job did not look at passes as clean.
TEST_F(ScanWorker, AVirusScanThatFailsOnTheWayEndsWithoutAVerdict) {
    struct Case {
        const char* what;
        // Pointer to the log field that is to fail, so each row of the table breaks exactly one
        // agent call and leaves the others at S_OK.
        HRESULT AgentLog::*hr;
        std::vector<Attachment> list;
        Calls calls;
    };
    const Case cases[] = {
        {"failing GetMessageInfo", &AgentLog::getMessageInfoHr, {{1, L"a", "a"}}, {"GetMessageInfo"}},
        {"failing GetStamp", &AgentLog::getStampHr, {{1, L"a", "a"}}, {"GetMessageInfo", "GetStamp"}},
        {"failing SetMessageInfo",
         &AgentLog::setMessageInfoHr,
         {{1, L"a", "a"}, {2, L"b", "b"}},
         {"GetMessageInfo", "GetStamp", "SetMessageInfo"}},
        {"failing ScanCompleted",
         &AgentLog::scanCompletedHr,
         {{1, L"a", "a"}},
         {"GetMessageInfo", "GetStamp", "SetMessageInfo", "AccompanyText", "SetStamp", "ScanCompleted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto agent = Virus(c.list);
        (*agent->log).*c.hr = E_FAIL;
        RunVirus(agent);
        // The list ends with the call that failed. With two attachments and a failing
        // SetMessageInfo, for instance, just one such call appears: the second attachment is not
        // touched and no stamp is written.
        EXPECT_EQ(agent->log->Calls(), c.calls);
        // A failed ScanCompleted is not followed by a clean one.
        EXPECT_LE(agent->log->results.size(), 1u);
        // The double stores the verdict before it returns the failure, so the ScanCompleted row
        // has one result here and the other rows have none.
        if (!agent->log->results.empty()) {
            EXPECT_EQ(agent->log->results[0], sr_clean);
        }
    }
}

// An attachment list that breaks off (an entry of the wrong shape) is not scanned in
// part: the entries before the bad one are not passed as the whole message.
TEST_F(ScanWorker, AnAttachmentListThatBreaksOffIsNotScannedInPart) {
    auto agent = Virus({{1, L"a.txt", "a"}});
    CComVariant first;
    // The valid entry is copied out first, since CreateArray below replaces the one-element array
    // with a new one of two.
    ASSERT_TRUE(agent->attachmentList.GetElement(0, &first));
    agent->attachmentList.CreateArray(VT_VARIANT, 2);
    agent->attachmentList.PutElement(0, first);
    // A plain number where the pair of key and contents belongs.
    agent->attachmentList.PutElement(1, CComVariant(LONG(7)));
    RunVirus(agent);
    // The list is checked as a whole before anything else happens, so the job stops without asking
    // for the stamp.
    EXPECT_EQ(agent->log->Calls(), Calls{"GetMessageInfo"});
    EXPECT_EQ(d.engine->readBytes.size(), 0u);
}

TEST_F(ScanWorker, FailedScanIsNeverStamped) {
    // Two failures are queued, so that a second attempt would fail like the first.
    d.engine->virusFailures = {E_FAIL, E_FAIL};
    // The hooks take the place of the real process check and the real sleep, so the test does not
    // wait. They apply to the whole process and must be reset afterwards, or later tests would run
    // with them.
    ScanUtils::SetProcessWaitHooks([](const std::wstring&) { return true; }, [](DWORD) {});
    auto agent = Virus({{1, L"a.exe", "abc"}});
    RunVirus(agent);
    ScanUtils::SetProcessWaitHooks(nullptr, nullptr);
    // After a failed virus scan the agent gets neither stamp nor verdict.
    EXPECT_EQ(agent->log->Calls(), (Calls{"GetMessageInfo", "GetStamp"}));
    EXPECT_TRUE(agent->log->results.empty());
    EXPECT_FALSE(agent->log->hasStamp);

    d.engine->spamFailures = {E_FAIL, E_FAIL};
    ScanUtils::SetProcessWaitHooks([](const std::wstring&) { return true; }, [](DWORD) {});
    auto spam = Spam();
    RunSpam(spam);
    ScanUtils::SetProcessWaitHooks(nullptr, nullptr);
    // A failed spam check differs from a failed virus scan: the job still calls ScanCompleted, but
    // changes and stamp are left out.
    EXPECT_EQ(spam->log->Calls(), (Calls{"GetMimeStream", "GetStamp", "ScanCompleted"}));
    EXPECT_FALSE(spam->log->hasStamp);
}

TEST_F(ScanWorker, SpamHeadersAndVerdicts) {
    d.engine->spamRt = rtSpam;
    d.engine->spamScore = -5;
    d.engine->spamText = L"rule A\r\nX-Injected: yes";
    // The registrator's answer, not the engine's verdict, chooses what happens to the message:
    // action 33 (32 | 1) ends in sr_redir, and the PR_SUBJECT it returns becomes the new subject.
    d.registrator->answer = PropertyMap{{L"SpamAction", CComVariant(LONG(32 | 1))},
                                        {L"PR_SUBJECT", CComVariant(L"[SPAM] hello")}};
    auto agent = Spam();
    RunSpam(agent);
    EXPECT_EQ(agent->log->Calls(),
              (Calls{"GetMimeStream", "GetStamp", "SetChanges", "SetStamp", "ScanCompleted"}));
    EXPECT_EQ(agent->log->results, std::vector<int>{sr_redir});
    EXPECT_EQ(agent->log->subject, L"[SPAM] hello");
    const PropertyMap& h = agent->log->headers;
    std::vector<std::wstring> names;
    for (const auto& e : h)
        names.push_back(e.first);
    // Compared in the map's iteration order, which says nothing about the order in which the
    // worker added the headers.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"X-AntiVirus", L"X-Kyrix-RedirectTo", L"X-Kyrix-SpamRate",
                                                L"X-Kyrix-SpamReason", L"X-Kyrix-SpamState",
                                                L"X-Kyrix-SpamVersion"}));
    EXPECT_EQ(Text(h.at(L"X-Kyrix-SpamRate")), L"-5");
    EXPECT_EQ(Text(h.at(L"X-Kyrix-SpamState")), L"Yes");
    EXPECT_EQ(Text(h.at(L"X-Kyrix-RedirectTo")), L"quarantine@x.org");
    // CR and LF each become a space, hence the two spaces after "rule A". Otherwise text from the
    // engine could begin a header line of its own in the message.
    EXPECT_EQ(Text(h.at(L"X-Kyrix-SpamReason")), L"rule A  X-Injected: yes");
    EXPECT_EQ(Text(h.at(L"X-AntiVirus")), L"Checked by Kyrix [" + d.engine->avVersion + L"]");
    EXPECT_EQ(d.engine->readBytes.at(0), "Subject: hello\r\n\r\nbody");

    // Stamped: the second submission is not checked.
    agent->log->calls.clear();
    RunSpam(agent);
    EXPECT_EQ(agent->log->Calls(), (Calls{"GetMimeStream", "GetStamp", "ScanCompleted"}));

    // A new anti-spam version: checked again; with headers, the version is asked for the
    // stale stamp and for the header, not a third time for the new stamp.
    d.engine->asVersion += L" updated";
    agent->log->calls.clear();
    int versions = d.engine->versionCalls;
    RunSpam(agent);
    EXPECT_EQ(agent->log->Calls(),
              (Calls{"GetMimeStream", "GetStamp", "SetChanges", "SetStamp", "ScanCompleted"}));
    EXPECT_EQ(d.engine->versionCalls, versions + 2);
    agent->log->calls.clear();
    RunSpam(agent);
    EXPECT_EQ(agent->log->Calls(), (Calls{"GetMimeStream", "GetStamp", "ScanCompleted"}));

    // Without headers and without a redirect the header array is null.
    d.settings->Set(L"Spam\\WriteHeader", CComVariant(LONG(0)));
    // Action 16 ends in sr_delete, and since the answer has no PR_SUBJECT the subject stays null
    // as well.
    d.registrator->answer = PropertyMap{{L"SpamAction", CComVariant(LONG(16))}};
    auto other = Spam();
    RunSpam(other);
    EXPECT_TRUE(other->log->headersNull);
    EXPECT_TRUE(other->log->subjectNull);
    EXPECT_EQ(other->log->results, std::vector<int>{sr_delete});
}

TEST_P(ScanWorkerEngine, SpamVerdictHeaders) {
    d.settings->Set(L"Spam\\RedirectionAddress", CComVariant(L""));
    struct Case {
        const char* name;
        const char* mime;
        RegistrationType rt;
        LONG score;
        const wchar_t* reason;
        LONG action;
        ScanResult expected;
        const wchar_t* state;
    } cases[] = {
        {"spam", kSpamMime, rtSpam, kSpamScore, kSpamReason, 2, sr_junk, L"Yes"},
        {"clean", kCleanMime, rtClean, 0, L"", 4, sr_clean, L"No"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.engine->spamRt = c.rt;
        d.engine->spamScore = c.score;
        d.engine->spamText = c.reason;
        // For the clean case the double hands out no reason text at all. The reason header is
        // still expected, with an empty value.
        d.engine->spamTextNull = c.rt != rtSpam;
        // Action 2 is expected to end in sr_junk and action 4 in sr_clean.
        d.registrator->answer = PropertyMap{{L"SpamAction", CComVariant(c.action)}};
        auto agent = Spam();
        agent->mime = c.mime;
        RunSpam(agent);
        EXPECT_EQ(agent->log->Calls(),
                  (Calls{"GetMimeStream", "GetStamp", "SetChanges", "SetStamp", "ScanCompleted"}));
        EXPECT_EQ(agent->log->results, std::vector<int>{c.expected});
        const PropertyMap& h = agent->log->headers;
        ASSERT_EQ(h.count(L"X-Kyrix-SpamState"), 1u);
        EXPECT_EQ(Text(h.at(L"X-Kyrix-SpamState")), c.state);
        EXPECT_EQ(Text(h.at(L"X-Kyrix-SpamRate")), std::to_wstring(c.score));
        EXPECT_EQ(Text(h.at(L"X-Kyrix-SpamReason")), c.reason);
        EXPECT_EQ(Text(h.at(L"X-AntiVirus")), L"Checked by Kyrix [" + VersionLine() + L"]");
        ASSERT_FALSE(d.registrator->calls.empty());
        EXPECT_EQ(d.registrator->calls.back().rt, c.rt);
        // The score goes to the registrator as a number, while the header above carries the same
        // value as text.
        EXPECT_EQ(d.registrator->calls.back().infected.at(L"SpamScore").lVal, c.score);
        if (WithDouble()) {
            EXPECT_EQ(d.engine->readBytes.back(), c.mime);
        }
    }
}

TEST_F(ScanWorker, SpamRoadsWithoutChanges) {
    {
        SCOPED_TRACE("content that is not an object");
        auto agent = Spam();
        agent->contentNotUnknown = true;
        RunSpam(agent);
        // Without a stream there is nothing to check, so the job goes straight to ScanCompleted
        // and skips the stamp.
        EXPECT_EQ(agent->log->Calls(), (Calls{"GetMimeStream", "ScanCompleted"}));
    }
    {
        SCOPED_TRACE("spam checking off");
        d.settings->Set(L"Spam\\Enabled", CComVariant(LONG(0)));
        auto agent = Spam();
        RunSpam(agent);
        // The switch is looked at after the stamp query, so GetStamp still appears, but nothing is
        // registered and no stamp is written.
        EXPECT_EQ(agent->log->Calls(), (Calls{"GetMimeStream", "GetStamp", "ScanCompleted"}));
        EXPECT_FALSE(agent->log->hasStamp);
        EXPECT_TRUE(d.registrator->calls.empty());
    }
    {
        SCOPED_TRACE("failing GetVersionString after the registration");
        d.settings->Set(L"Spam\\Enabled", CComVariant(LONG(1)));
        d.engine->versionHr = E_UNEXPECTED;
        auto agent = Spam();
        RunSpam(agent);
        // The version is needed for the header and the stamp. When it cannot be had, the job drops
        // both SetChanges and SetStamp and still completes.
        EXPECT_EQ(agent->log->Calls(), (Calls{"GetMimeStream", "GetStamp", "ScanCompleted"}));
    }
}

// Sets how long a job waits for an empty holder. It returns void because ASSERT_EQ needs that; a
// failure leaves only this helper, and the calling test goes on.
void SetComponentsWait(DWORD ms) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Strata Suite\\Settings", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"ComponentsWaitTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms),
                   sizeof ms);
    RegCloseKey(key);
}

// A job that comes before the holder is filled waits for it and then scans; when the
// holder stays empty for the whole wait, or the service stops meanwhile, the job ends
// without calling the agent at all: no verdict for a message that was not scanned.
TEST(ScanWorkerHolder, JobsWaitForTheHolderAndEndWithoutAVerdictWhenItDoesNotCome) {
    auto& holder = stdex::singleton<ScanUtils::CComponentsHost>::Instance();
    // Short, because both jobs below have to sit out the whole wait. They also need the holder to
    // be empty at this point: with a filled one they would call their agents.
    SetComponentsWait(100);
    CComPtr<VirusAgent> virus = Make<VirusAgent>();
    CVirusScanWorker(virus, nullptr).Execute();
    EXPECT_EQ(virus->log->Calls(), Calls{});
    CComPtr<SpamAgent> spam = Make<SpamAgent>();
    CSpamCheckWorker(spam, nullptr).Execute();
    EXPECT_EQ(spam->log->Calls(), Calls{});

    // Filled while the job waits: it scans.
    SetComponentsWait(60000);
    Doubles d;
    // With these three off and no attachments, the job makes neither SetMessageInfo nor
    // AccompanyText calls, which explains the short list expected below.
    for (const wchar_t* name : {L"AntiDistribution\\Enabled", L"Filtering\\Enabled", L"Disclaimer\\Enabled"})
        d.settings->Set(name, CComVariant(LONG(0)));
    CComPtr<VirusAgent> waiting = Make<VirusAgent>();
    SetProps(waiting->properties, BaseProps());
    std::thread job([&] { CVirusScanWorker(waiting, nullptr).Execute(); });
    // Gives the thread time to start waiting. If it is slower than that it finds the holder filled
    // already, and the expectations hold just the same.
    Sleep(50);
    holder.Fill(d.components);
    job.join();
    EXPECT_EQ(waiting->log->Calls(), (Calls{"GetMessageInfo", "GetStamp", "SetStamp", "ScanCompleted"}));
    EXPECT_EQ(holder.ScansInFlight(), 0);

    // The stop ends the scans that wait at once, and refuses new ones.
    holder.Release();
    CComPtr<VirusAgent> late = Make<VirusAgent>();
    DWORD start = GetTickCount();
    CVirusScanWorker(late, nullptr).Execute();
    // Half of the 60000 ms wait, so the job cannot have waited it out. The unsigned subtraction
    // stays right even if the tick count wraps in between.
    EXPECT_LT(GetTickCount() - start, 30000u);
    EXPECT_EQ(late->log->Calls(), Calls{});
    // Nothing is in flight, so a bound of 0 is enough.
    EXPECT_TRUE(holder.StopScans(0));
}

// A stop waits for the scans in flight, as long as its bound, and no longer.
TEST(ScanWorkerHolder, StopWaitsForTheScansInFlight) {
    auto& holder = stdex::singleton<ScanUtils::CComponentsHost>::Instance();
    Doubles d;
    holder.Fill(d.components);
    ScanUtils::ScanComponents mine;
    // Each Ready answer counts as one scan in flight until EndScan is called; the thread below
    // makes that call for this one.
    ASSERT_EQ(holder.BeginScan(mine, nullptr), ScanUtils::CComponentsHost::ScanStart::Ready);
    EXPECT_TRUE(mine.Ready());
    EXPECT_EQ(holder.ScansInFlight(), 1);
    EXPECT_FALSE(holder.StopScans(50)); // still running after the bound
    ScanUtils::ScanComponents refused;
    // A stop that ran out of time still holds: new scans are refused and get no components.
    EXPECT_EQ(holder.BeginScan(refused, nullptr), ScanUtils::CComponentsHost::ScanStart::Stopping);
    EXPECT_FALSE(refused.engine);
    std::thread end([&] {
        Sleep(50);
        holder.EndScan();
    });
    // The scan ends after about 50 ms, so success shows that the stop was waiting for EndScan; the
    // large bound only keeps a slow machine from failing the test.
    EXPECT_TRUE(holder.StopScans(60000));
    end.join();
    EXPECT_EQ(holder.ScansInFlight(), 0);
    holder.Release();
}

TEST_P(ScanWorkerEngine, StreamScannerQueuesJobsAndRefusesAfterStop) {
    CComObject<CStreamScanner>* object = nullptr;
    ASSERT_EQ(CComObject<CStreamScanner>::CreateInstance(&object), S_OK);
    CComPtr<IStreamScanner> scanner(object);
    EXPECT_EQ(scanner->BeginVirusScan(nullptr), E_POINTER);
    EXPECT_EQ(scanner->BeginSpamCheck(nullptr), E_POINTER);
    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(scanner->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // Error information is announced for the scanner's own interface only, so asking about another
    // one gives S_FALSE.
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IStreamScanner), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);

    // Twenty agents at once, half of each kind; all are answered.
    std::vector<CComPtr<VirusAgent>> viruses;
    std::vector<CComPtr<SpamAgent>> spams;
    for (int i = 0; i < 10; ++i) {
        viruses.push_back(Virus({{1, L"a.txt", "text"}}));
        spams.push_back(Spam());
        EXPECT_EQ(scanner->BeginVirusScan(viruses.back()), S_OK);
        EXPECT_EQ(scanner->BeginSpamCheck(spams.back()), S_OK);
    }
    // The agents' scanner goes away at once; the jobs keep it alive.
    info.Release();
    scanner.Release();
    for (auto& a : viruses) {
        // Any verdict will do here; the test is about every queued job reaching its end.
        // ScanCompleted is logged before the event is set, so the last call can be checked as soon
        // as the wait returns.
        EXPECT_EQ(WaitForSingleObject(a->log->completed, 60000), WAIT_OBJECT_0);
        EXPECT_EQ(a->log->Calls().back(), "ScanCompleted");
    }
    for (auto& a : spams) {
        EXPECT_EQ(WaitForSingleObject(a->log->completed, 60000), WAIT_OBJECT_0);
        EXPECT_EQ(a->log->Calls().back(), "ScanCompleted");
    }

    // Must come after the waits above, since releasing the holder stops the scans and jobs still
    // in the queue would end without a verdict.
    stdex::singleton<ScanUtils::CComponentsHost>::Instance().Release();
    ASSERT_EQ(CComObject<CStreamScanner>::CreateInstance(&object), S_OK);
    CComPtr<IStreamScanner> late(object);
    // The scanner refuses at the call itself, so the agent learns at once that no verdict will
    // follow.
    EXPECT_EQ(late->BeginVirusScan(Virus({})), CO_E_SERVER_STOPPING);
}

INSTANTIATE_TEST_SUITE_P(Engines, ScanWorkerEngine,
                         ::testing::Values(EngineKind::Double, EngineKind::StandIn), EngineKindName);
