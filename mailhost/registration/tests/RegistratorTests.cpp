// Infection registration: the processor each kind of result takes, the counters
// of the call, the updated message properties and the replacement attachments.
#include "RegistrationDoubles.h"

#include "Common/Helpers/AlertUtils.h"

#include "mailhost/registration/FilteredProcessor.h"
#include "mailhost/registration/InfectedProcessor.h"
#include "mailhost/registration/InfectionRegistrator.h"
#include "mailhost/registration/RegistrationJobs.h"
#include "mailhost/registration/SpamProcessor.h"

#include "Common/HRX.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "sharedtypes/SharedTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace regtest;
namespace fs = std::filesystem;

namespace {

// Every setting of the fixture is stored under this profile, and Message() names it. Written()
// checks that each statistics row carries it.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
// The character expected in front of the replacement text of an infected object, unless the
// message has SkipFEFF.
const wchar_t kBom = 0xFEFF;

// Counter names in the order in which the forwarder received them. The statistics store is a
// separate record with an order of its own, so tests look at both.
std::vector<std::wstring> g_forwarded;
void Forward(const wchar_t* name) {
    g_forwarded.push_back(name);
}

// The outward steps of registrations as the connector and the job queue get them.
struct StepLog {
    // Steps arrive from several registering threads at once in the concurrency test, so both Add
    // and Take hold this lock.
    std::mutex lock;
    std::vector<std::wstring> steps;
    void Add(const std::wstring& step) {
        std::lock_guard<std::mutex> guard(lock);
        steps.push_back(step);
    }
    // Hands over the steps and leaves the log empty, so each call returns only what was added
    // since the one before. Tests also call it just to drop leftovers.
    std::vector<std::wstring> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::move(steps);
    }
} g_steps;

// Declared ahead of its definition because RecordEvent needs it.
std::wstring Str(const PropertyMap& map, const wchar_t* name);

void RecordCounter(const wchar_t* name) {
    g_steps.Add(L"counter " + std::wstring(name));
}
// Writes the subject, the action and the number of detections, for example "event Offer
// DeletedObjects 1". The subject tells which caller an event belongs to.
void RecordEvent(const PropertyMap& message, const VirusMap& viruses, const std::wstring& action) {
    g_steps.Add(L"event " + Str(message, L"PR_SUBJECT") + L" " + action + L" " +
                std::to_wstring(viruses.size()));
}
// The queue callback owns the job it is given. This one deletes it without running it, so the
// tests see that a job was queued but none of its work takes place.
void RecordJob(IRequest* job) {
    g_steps.Add(L"job");
    delete job;
}

// Logs its run and its destruction separately, so a test can tell a job that was run and then
// deleted from one that was dropped without running.
class NamedJob : public IRequest {
public:
    explicit NamedJob(const wchar_t* name) : m_name(name) {}
    ~NamedJob() override { g_steps.Add(L"deleted " + m_name); }
    void Execute() override { g_steps.Add(L"ran " + m_name); }

private:
    std::wstring m_name;
};

// The result code is not looked at. The pointer is cleared first, so a lookup that writes nothing
// leaves the caller with null.
void LookUpAlerter(const std::wstring& id, IKRXELAlerter** alerter) {
    *alerter = nullptr;
    ServiceUtils::GetInterfaceById(id, IID_IKRXELAlerter, reinterpret_cast<void**>(alerter));
}

// One entry for a VirusMap. The tests also use it to carry plain text: under the keys SpamDetails
// and FilteringDetails it is InfectionName that holds the details.
PropertyMap Detection(const wchar_t* name) {
    PropertyMap p;
    p[L"InfectionName"] = Text(name);
    p[L"InfectionType"] = Number(1);
    return p;
}

// A missing or non-text property gives a marker text instead of an exception, so a failed
// comparison shows what was wrong. The length comes from the BSTR, so embedded null characters are
// kept.
std::wstring Str(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end())
        return L"<missing>";
    if (it->second.vt != VT_BSTR)
        return L"<not text>";
    return std::wstring(it->second.bstrVal, SysStringLen(it->second.bstrVal));
}

// The names of a MessageProperties array in array order, and its pairs.
std::vector<std::wstring> Names(SAFEARRAY* array) {
    // Unpack returns a map, which does not tell the order of the array; this walk does.
    std::vector<std::wstring> names;
    if (!array)
        return names;
    CComVariant holder;
    // The bare array is wrapped in a VARIANT because GetElement works on one.
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = array;
    // Stays at -1 if the bound cannot be read, so the loop does not run and the result is empty.
    LONG upper = -1;
    SafeArrayGetUBound(array, 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
        CComVariant pair, name;
        CVariantArray::GetElement(holder, i, &pair);
        // Each element is itself an array of name and value; only the name at index 0 is read. A
        // name that is not text shows up as "?".
        CVariantArray::GetElement(pair, 0, &name);
        names.push_back(name.vt == VT_BSTR ? name.bstrVal : L"?");
    }
    holder.vt = VT_EMPTY; // the array stays the caller's
    return names;
}

PropertyMap Unpack(SAFEARRAY* array) {
    PropertyMap map;
    ServiceUtils::SafeArrayPtr2Map(array, map);
    return map;
}

// Only borrows the array: the VARIANT goes on owning it and frees it.
PropertyMap Unpack(const VARIANT& result) {
    return Unpack(CVariantArray::GetArray(result));
}

class RegistratorTest : public ::testing::Test {
protected:
    Doubles d;

    void SetUp() override {
        AlertUtils::SetAlerterLookup(&LookUpAlerter);
        // Each text is short and differs from the others, so the expected strings below show which
        // entries went into a result.
        d.settings->texts = {{L"Cured", L"cured"},
                             {L"Quarantined", L"quarantined"},
                             {L"Deleted", L"deleted"},
                             {L"Blocked", L"blocked"},
                             {L"None", L"none"},
                             {L"BadObject", L"bad object"},
                             {L"VirusName", L"Virus:"},
                             {L"InfectedFiles", L"Files:"},
                             {L"File", L"file"},
                             {L"Archive", L"archive"},
                             {L"Body", L"body"},
                             {L"Message", L"message"},
                             {L"ReasonToStop", L"Stopped by"},
                             {L"SpamDetails", L"Details: "},
                             {L"SubjectChanged", L"subject changed"},
                             {L"Junked", L"junked"},
                             {L"JunkedAndSubjectChanged", L"junked+subject"},
                             {L"Redirected", L"redirected"},
                             {L"RedirectedAndSubjectChanged", L"redirected+subject"},
                             {L"QuarantineError", L"Quarantine failed"},
                             {L"Error", L"Error"}};
        // The tables below show what the action numbers lead to: with 1 an infected object is
        // deleted and replaced. SuspiciousAction gets another number, so that a mix-up of the two
        // settings would show.
        Set(L"Registrator\\UncurableAction", Number(1));
        Set(L"Registrator\\SuspiciousAction", Number(3));
        // For an infected a.exe that is deleted this becomes "deleted file a.exe: Virus:EICAR".
        Set(L"InfectedFile\\AttachText", Text(L"%State% %ObjectType% %FileName%: %Viruses%"));
        Set(L"InfectedFile\\RemovedFileSuffix", Text(L".removed.txt"));
        // With type 1 a quarantined object is stored in the folder set on the next line; the
        // quarantine test also tries 0 and 3, which store nothing there.
        Set(L"Quarantine\\Type", Number(1));
        Set(L"Quarantine\\Disk\\Path", Text(L"C:\\Quarantine"));
        Set(L"Spam\\SubjectSuffix", Text(L"[SPAM] "));
        Set(L"Filtering\\FileNameSuffix", Text(L".txt"));
        Set(L"Filtering\\NewContent", Text(L"Removed: %FileName% (%ObjectType%|%State%|%FilteringDetails%)"));
        Set(L"AntiDistribution\\MAPIAction", Number(1));
        // The forwarder is a plain function pointer without context, which is why the record it
        // fills is a global and has to be emptied for each test.
        SetStatisticForwarder(&Forward);
        g_forwarded.clear();
    }
    void TearDown() override {
        // Both hooks outlive the fixture, so they are taken back here. Tests that set the event
        // forwarder or the job queue reset those themselves.
        SetStatisticForwarder(nullptr);
        AlertUtils::SetAlerterLookup(nullptr);
    }

    void Set(const wchar_t* name, const CComVariant& value) { d.settings->Set(kProfile, name, value); }
    // Replaces all spam categories of the profile by a single one that spans scores 0 to 100. A
    // message scored 60 therefore gets exactly the action passed in.
    void SpamCategory(LONG action) {
        PropertyMap values{{L"Action", Number(action)}, {L"ScoreMin", Number(0)}, {L"ScoreMax", Number(100)}};
        std::lock_guard<std::mutex> guard(d.settings->lock);
        d.settings->subtrees[kProfile + L"|Spam\\Categories"] = {{L"Probably", values}};
    }

    // Has a profile, without which no statistics row is written, but no PR_ATTACH_FILENAME; the
    // filtering test adds that where it needs an attachment.
    static PropertyMap Message() {
        PropertyMap m;
        m[L"ProfileName"] = Text(kProfile.c_str());
        m[L"PR_SUBJECT"] = Text(L"Offer");
        m[L"PR_SENDER_ADDRTYPE"] = Text(L"SMTP");
        m[L"PR_SENDER_EMAIL_ADDRESS"] = Text(L"eve@x.org");
        m[L"PR_ADDR_TO"] = Text(L"[SMTP:r1@x.org]");
        return m;
    }
    // The default name is also the key the tests use in their VirusMap.
    static PropertyMap Object(const wchar_t* name = L"a.exe") {
        PropertyMap p;
        p[L"FileName"] = Text(name);
        p[L"FileBody"] = Text(L"X5O!P%@AP");
        return p;
    }

    // Returns the counter names in the order of the rows and checks on the way that each row
    // belongs to the profile and adds exactly 1. It takes the store's lock, so a caller must not
    // hold it.
    std::vector<std::wstring> Written() {
        std::lock_guard<std::mutex> guard(d.stats->lock);
        std::vector<std::wstring> names;
        for (const Increment& i : d.stats->increments) {
            EXPECT_EQ(i.profile, kProfile);
            EXPECT_EQ(i.value, 1);
            names.push_back(i.name);
        }
        return names;
    }

    // Counts the entries directly in the folder. A missing folder counts as 0, since a
    // directory_iterator on it would throw.
    size_t QuarantineFiles() {
        fs::path dir = platform::ToLinuxPath(L"C:\\Quarantine");
        if (!fs::exists(dir))
            return 0;
        return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    // One object for the callers of a test.
    CComObjectRootEx<CComMultiThreadModel>& Shared() { return m_object; }
    // Lives as long as the test, so threads that all call through Shared() meet on the same
    // object, unlike Register, which makes a new one per call.
    CComObjectRootEx<CComMultiThreadModel> m_object;

    // One registration through the object's entry, as the class object runs it.
    HRESULT Register(LONG rt, const VirusMap& viruses, const PropertyMap& infected,
                     const PropertyMap& message, SAFEARRAY** updated) {
        // These own the packed arrays until the function returns; the call below is only lent the
        // pointers.
        CVariantArray v, i, m;
        ServiceUtils::MultiMap2SafeArray(viruses, v);
        ServiceUtils::Map2SafeArray(infected, i);
        ServiceUtils::Map2SafeArray(message, m);
        CComObjectRootEx<CComMultiThreadModel> object;
        return RegisterInfectionLocked(object, rt, v.GetArray(), i.GetArray(), m.GetArray(), updated);
    }
};

} // namespace

// ---- the registrator ----------------------------------------------------------

TEST_F(RegistratorTest, EachKindTakesItsRowAndWritesItsCounters) {
    // The spam row needs a category that matches; the fixture sets none.
    SpamCategory(5);
    // Only compared, never dereferenced. Being neither null nor a real array, it shows whether a
    // call left the out parameter alone or wrote null to it.
    SAFEARRAY* const kUntouched = reinterpret_cast<SAFEARRAY*>(0x10);
    // The rows with two kinds show which one wins: clean over infected, spam over filtered,
    // filtered over a suspicious distribution, and that over infected. With rtSpam | rtFiltered,
    // for instance, SpamMessages is counted and FilteredObjects is not. A value without any of
    // these kinds, such as 0 or rtArchive alone, is refused.
    struct Case {
        LONG rt;
        HRESULT hr;
        std::vector<std::wstring> written;
        const wchar_t* updatedName; // a property the returned array holds; null: out untouched
    } cases[] = {
        {rtClean | rtArchive, S_OK, {L"ClearObjects", L"ScannedObjects"}, nullptr},
        {rtClean | rtInfected, S_OK, {L"ClearObjects", L"ScannedObjects"}, nullptr},
        {rtSpam | rtFiltered, S_OK, {L"ScannedObjects", L"SpamMessages"}, L"SpamAction"},
        {rtFiltered | rtSuspiciousDistribution, S_OK, {L"FilteredObjects", L"ScannedObjects"}, L"FileBody"},
        {rtSuspiciousDistribution | rtInfected,
         S_OK,
         {L"BlockedDistributions", L"ScannedObjects"},
         L"MapiAction"},
        {rtInfected, S_OK, {L"DeletedObjects", L"InfectedObjects", L"ScannedObjects"}, L"FileBody"},
        {0, E_UNEXPECTED, {}, nullptr},
        {rtArchive, E_UNEXPECTED, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rt);
        {
            // The block ends the lock before the registration; Written() takes the same mutex
            // further down and would otherwise block.
            std::lock_guard<std::mutex> guard(d.stats->lock);
            d.stats->increments.clear();
        }
        g_forwarded.clear();
        SAFEARRAY* updated = kUntouched;
        EXPECT_EQ(Register(c.rt, {{L"a.exe", Detection(L"EICAR")}}, Object(), Message(), &updated), c.hr);
        EXPECT_EQ(Written(), c.written);
        // ScannedObjects reaches the agent connector even when the call fails.
        ASSERT_FALSE(g_forwarded.empty());
        // The forwarder gets the counters in the order of the call, ScannedObjects first, while
        // the store gets them in name order. For rt 0 this is recorded although the store gets no
        // row.
        EXPECT_EQ(g_forwarded[0], L"ScannedObjects");
        if (c.updatedName) {
            ASSERT_NE(updated, kUntouched);
            ASSERT_NE(updated, nullptr);
            EXPECT_EQ(Unpack(updated).count(c.updatedName), 1u);
            // A returned array belongs to the caller, who has to destroy it.
            SafeArrayDestroy(updated);
        } else {
            EXPECT_EQ(updated, kUntouched);
        }
    }
}

TEST_F(RegistratorTest, MalformedAndMissingArrays) {
    // An element that is no [name, value] array: the unpacking fails before anything is counted.
    CVariantArray bad;
    // One element, filled with a plain text where a pair should be.
    bad.CreateArray(VT_VARIANT, 1, 0);
    bad.PutElement(0, CComVariant(L"no pair"));
    CComObjectRootEx<CComMultiThreadModel> object;
    SAFEARRAY* updated = nullptr;
    // The bad array stands in the place of the message; the other two are null, which by itself is
    // no error, as the second part shows.
    EXPECT_EQ(RegisterInfectionLocked(object, rtInfected, nullptr, nullptr, bad.GetArray(), &updated),
              DISP_E_TYPEMISMATCH);
    EXPECT_TRUE(g_forwarded.empty());
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(updated, nullptr);

    // Null arrays are empty maps; without a profile no statistics row is written.
    EXPECT_EQ(RegisterInfectionLocked(object, rtClean, nullptr, nullptr, nullptr, &updated), S_OK);
    // The forwarder needs no profile, so it still gets both counters, in the order in which the
    // call counts them.
    EXPECT_EQ(g_forwarded, (std::vector<std::wstring>{L"ScannedObjects", L"ClearObjects"}));
    EXPECT_TRUE(Written().empty());

    // The out pointer is required even for a clean object, which returns no array.
    EXPECT_EQ(RegisterInfectionLocked(object, rtClean, nullptr, nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(RegistratorTest, AFailingProcessorFailsTheCallWithoutStatistics) {
    // Held while one setting of each of the four processors is removed. It is released by hand for
    // the registrations, which read these settings, and locked again afterwards, because the guard
    // unlocks it at the end of the test and may only do so while it is held.
    std::lock_guard<std::mutex> guard(d.settings->lock);
    d.settings->values.erase(kProfile + L"|Spam\\SubjectSuffix");
    d.settings->values.erase(kProfile + L"|Filtering\\NewContent");
    d.settings->values.erase(kProfile + L"|AntiDistribution\\MAPIAction");
    d.settings->values.erase(kProfile + L"|Registrator\\UncurableAction");
    d.settings->lock.unlock();
    // The kinds stand in the order of the settings erased above, so each call fails on its own
    // missing value: SubjectSuffix for spam, NewContent for filtered, MAPIAction for the
    // distribution and UncurableAction for infected.
    for (LONG rt : {LONG(rtSpam), LONG(rtFiltered), LONG(rtSuspiciousDistribution), LONG(rtInfected)}) {
        SAFEARRAY* updated = nullptr;
        EXPECT_EQ(Register(rt, {}, Object(), Message(), &updated), E_INVALIDARG) << rt;
        EXPECT_EQ(updated, nullptr);
    }
    d.settings->lock.lock();
    std::lock_guard<std::mutex> statsGuard(d.stats->lock);
    EXPECT_TRUE(d.stats->increments.empty());
}

// ---- infected objects ---------------------------------------------------------

TEST_F(RegistratorTest, InfectedObjectCountersActionsAndReplacements) {
    // Differs from the fixture's 3, so that the row with a suspicious object expects a deletion
    // and a replacement.
    Set(L"Registrator\\SuspiciousAction", Number(1));
    // For an infected object, action 0 quarantines, 1 deletes and replaces, 2 deletes without a
    // replacement, 3 blocks, 4 passes, and 7 adds no action counter. The fourth row has 7 as its
    // uncurable action and still expects DeletedObjects, because a suspicious object follows
    // SuspiciousAction. If rtInfected is set as well, UncurableAction applies again. A cured
    // object is counted and nothing more.
    struct Case {
        LONG rt;
        LONG uncurableAction;
        std::vector<std::wstring> counters; // in name order
        std::wstring body;                  // replacement text after the BOM; empty: no replacement
    } cases[] = {
        {rtCured | rtInfected, 1, {L"CuredObjects"}, L""},
        {rtInfected | rtArchive,
         1,
         {L"DeletedObjects", L"InfectedObjects"},
         L"deleted archive a.exe: Files:\r\na.exe: EICAR"},
        {rtInfected | rtSuspiciousObject,
         1,
         {L"DeletedObjects", L"InfectedObjects"},
         L"deleted file a.exe: Virus:EICAR"},
        {rtSuspiciousObject | rtBadObject,
         7,
         {L"DeletedObjects", L"SuspiciousObjects"},
         L"deleted file a.exe: Virus:EICAR"},
        {rtInfected, 0, {L"InfectedObjects", L"QuarantinedObjects"}, L"quarantined file a.exe: Virus:EICAR"},
        {rtInfected, 2, {L"DeletedObjects", L"InfectedObjects"}, L""},
        {rtInfected, 3, {L"BlockedObjects", L"InfectedObjects"}, L""},
        {rtInfected, 4, {L"InfectedObjects", L"PassedObjects"}, L""},
        {rtInfected, 7, {L"InfectedObjects"}, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rt << "/" << c.uncurableAction);
        Set(L"Registrator\\UncurableAction", Number(c.uncurableAction));
        StatCounters counters;
        // Built anew for each row, because Process takes the map by reference and may add to it.
        VirusMap viruses{{L"a.exe", Detection(L"EICAR")}};
        CComVariant result;
        // The processor is called directly, without the registrator around it, so ScannedObjects
        // is not among the counters.
        CInfectedProcessor().Process(c.rt, Object(), Message(), viruses, &result, counters);
        std::vector<std::wstring> names;
        for (const auto& [name, count] : counters)
            names.push_back(name);
        EXPECT_EQ(names, c.counters);
        if (c.body.empty()) {
            // Without a replacement the result stays an empty VARIANT rather than an array with no
            // elements.
            EXPECT_EQ(result.vt, VT_EMPTY);
            continue;
        }
        ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
        EXPECT_EQ(Names(result.parray), (std::vector<std::wstring>{L"FileBody", L"FileName"}));
        PropertyMap updated = Unpack(result);
        // The new name is the old one plus RemovedFileSuffix, with the original extension kept.
        EXPECT_EQ(Str(updated, L"FileName"), L"a.exe.removed.txt");
        EXPECT_EQ(Str(updated, L"FileBody"), std::wstring(1, kBom) + c.body);
    }
}

TEST_F(RegistratorTest, SkipFEFFDropsTheByteOrderMark) {
    PropertyMap message = Message();
    // The property is set on the message, not on the infected object.
    message[L"SkipFEFF"] = Text(L"");
    StatCounters counters;
    VirusMap viruses{{L"a.exe", Detection(L"EICAR")}};
    CComVariant result;
    CInfectedProcessor().Process(rtInfected, Object(), message, viruses, &result, counters);
    // The text is the one the table above expects for the same action, but it starts directly with
    // the state word.
    EXPECT_EQ(Str(Unpack(result), L"FileBody"), L"deleted file a.exe: Virus:EICAR");
}

TEST_F(RegistratorTest, QuarantineActionStoresTheObjectOrReportsADeletionWhenStorageIsOff) {
    Set(L"Registrator\\UncurableAction", Number(0));
    // Only type 1 leaves entries in the folder, two for the one object. With 0 and 3 nothing is
    // stored, and both the counter and the text say deleted although the action asks for
    // quarantine.
    struct Case {
        LONG type;
        const wchar_t* counter;
        const wchar_t* state;
        size_t files;
    } cases[] = {{1, L"QuarantinedObjects", L"quarantined", 2},
                 {0, L"DeletedObjects", L"deleted", 0},
                 {3, L"DeletedObjects", L"deleted", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Set(L"Quarantine\\Type", Number(c.type));
        // Emptied for each row, so that the count covers this row's object alone.
        fs::remove_all(platform::ToLinuxPath(L"C:\\Quarantine"));
        StatCounters counters;
        VirusMap viruses{{L"a.exe", Detection(L"EICAR")}};
        CComVariant result;
        CInfectedProcessor().Process(rtInfected, Object(), Message(), viruses, &result, counters);
        EXPECT_EQ(counters.count(c.counter), 1u);
        // The counter checked above and the one for the infected object, so the object is not
        // counted as both quarantined and deleted.
        EXPECT_EQ(counters.size(), 2u);
        // The attachment is replaced either way.
        EXPECT_EQ(Str(Unpack(result), L"FileBody").substr(1, wcslen(c.state)), c.state);
        EXPECT_EQ(QuarantineFiles(), c.files);
    }
}

TEST_F(RegistratorTest, BadObjectWithoutDetectionsGetsItsOwnEntry) {
    // Action 0, with the folder emptied first, so the bad objects below take the quarantine path.
    Set(L"Registrator\\UncurableAction", Number(0));
    fs::remove_all(platform::ToLinuxPath(L"C:\\Quarantine"));
    // The entry depends on both conditions: a bad object that already has a detection keeps just
    // that one, and an infected object without detections gets none.
    struct Case {
        LONG rt;
        VirusMap viruses;
        size_t entries;
    } cases[] = {
        {rtBadObject, {}, 1}, {rtBadObject, {{L"a.exe", Detection(L"Zip.Bomb")}}, 1}, {rtInfected, {}, 0}};
    for (Case& c : cases) {
        StatCounters counters;
        CComVariant result;
        // Noted before the call, because Process may add an entry to the row's own map and the two
        // cases could not be told apart afterwards.
        bool hadEntries = !c.viruses.empty();
        CInfectedProcessor().Process(c.rt, Object(), Message(), c.viruses, &result, counters);
        ASSERT_EQ(c.viruses.size(), c.entries);
        if (c.entries && !hadEntries) {
            const PropertyMap& entry = c.viruses.begin()->second;
            EXPECT_EQ(c.viruses.begin()->first, L"a.exe");
            EXPECT_EQ(Str(entry, L"InfectionName"), L"bad object");
            ASSERT_EQ(entry.at(L"InfectionType").vt, VT_UI4);
            // All bits set, and stored as an unsigned number; the type is asserted first because
            // ulVal means something only for VT_UI4.
            EXPECT_EQ(entry.at(L"InfectionType").ulVal, 0xFFFFFFFFu);
            // The added entry already shows in the replacement text, so it has to be in the map
            // before the text is built.
            EXPECT_NE(Str(Unpack(result), L"FileBody").find(L"Virus:bad object"), std::wstring::npos);
            EXPECT_EQ(counters.count(L"BadObjects"), 1u);
        }
    }
}

// ---- spam ---------------------------------------------------------------------

TEST_F(RegistratorTest, SpamSubjectActionAndStateText) {
    // Action number and the text expected in the message. Numbers without a text of their own,
    // here 17 and 0, give a single space, not an empty string.
    struct Case {
        LONG action;
        const wchar_t* state;
    } cases[] = {{5, L"subject changed"},
                 {4, L"none"},
                 {3, L"junked+subject"},
                 {34, L"junked"},
                 {33, L"redirected+subject"},
                 {32, L"redirected"},
                 {8, L"blocked"},
                 {16, L"deleted"},
                 {17, L" "},
                 {0, L" "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        SpamCategory(c.action);
        PropertyMap message = Message();
        CComVariant result;
        // The score of 60 lies within the one category that SpamCategory has just set up.
        CSpamProcessor().Process({}, {{L"SpamScore", Number(60)}}, message, &result);
        ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
        EXPECT_EQ(Names(result.parray), (std::vector<std::wstring>{L"PR_SUBJECT", L"SpamAction"}));
        PropertyMap updated = Unpack(result);
        // The suffix setting is put in front of the subject, and in this table that happens for
        // every action, also for those whose text does not mention the subject.
        EXPECT_EQ(Str(updated, L"PR_SUBJECT"), L"[SPAM] Offer");
        EXPECT_EQ(updated[L"SpamAction"].vt, VT_I4);
        // The action comes out in two forms under the same name: the returned array carries the
        // number, and the message passed in gets the text.
        EXPECT_EQ(updated[L"SpamAction"].lVal, c.action);
        EXPECT_EQ(Str(message, L"SpamAction"), c.state);
    }
}

TEST_F(RegistratorTest, SpamKeepsAnExistingActionTextAndAddsDetailsOnlyWhenListed) {
    SpamCategory(16);
    Set(L"Spam\\SubjectSuffix", Text(L""));
    PropertyMap message = Message();
    // Action 16 would put "deleted" here, as the table above shows; a text that is already present
    // wins.
    message[L"SpamAction"] = Text(L"earlier");
    CComVariant result;
    CSpamProcessor().Process({}, {}, message, &result);
    EXPECT_EQ(Str(message, L"SpamAction"), L"earlier");
    EXPECT_EQ(Str(Unpack(result), L"PR_SUBJECT"), L"Offer");

    MacrosMap with, without;
    // The details travel as the InfectionName of an entry with the key SpamDetails, and the label
    // from the settings is put before them.
    CSpamProcessor().FillMacroses({{L"SpamDetails", Detection(L"score 90")}}, message, with);
    CSpamProcessor().FillMacroses({}, message, without);
    EXPECT_EQ(with[L"SpamDetails"], L"Details: score 90");
    // Without such an entry the macro is left out altogether instead of being set to an empty
    // text, while NewLine is there in any case.
    EXPECT_EQ(without.count(L"SpamDetails"), 0u);
    EXPECT_EQ(without.count(L"NewLine"), 1u);
}

// ---- filtered attachments and mass mailings ----------------------------------

TEST_F(RegistratorTest, FilteredAttachmentReplacement) {
    // The object type follows from PR_ATTACH_FILENAME: with it the object is a file, without it
    // the body, whose new name is then just the suffix. Without filtering details both State and
    // FilteringDetails expand to nothing, which leaves "(file||)".
    struct Case {
        const wchar_t* attachName; // null: no PR_ATTACH_FILENAME
        bool details;
        const wchar_t* name;
        const wchar_t* body;
    } cases[] = {
        {L"a.exe", true, L"a.exe.txt", L"Removed: a.exe (file|deleted|rule *.exe)"},
        {nullptr, true, L".txt", L"Removed:  (body|deleted|rule *.exe)"},
        {L"a.exe", false, L"a.exe.txt", L"Removed: a.exe (file||)"},
    };
    for (const Case& c : cases) {
        PropertyMap message = Message();
        if (c.attachName)
            message[L"PR_ATTACH_FILENAME"] = Text(c.attachName);
        VirusMap viruses;
        // The rule text is carried in InfectionName and is expected to appear as the last macro of
        // the body.
        if (c.details)
            viruses.emplace(L"FilteringDetails", Detection(L"rule *.exe"));
        CComVariant result;
        CFilteredProcessor().Process(viruses, {}, message, &result);
        ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
        EXPECT_EQ(Names(result.parray), (std::vector<std::wstring>{L"FileBody", L"FileName"}));
        PropertyMap updated = Unpack(result);
        EXPECT_EQ(Str(updated, L"FileName"), c.name);
        // Compared without a byte order mark, which the infected processor puts before its text
        // and this one does not.
        EXPECT_EQ(Str(updated, L"FileBody"), c.body);
    }
}

TEST_F(RegistratorTest, MassMailingActionAndReason) {
    // Action 1 gives "blocked" and 3 "deleted"; 2 gives a single space and 0 an empty text.
    // Without details the reason is only the label, "Stopped by ". In the last row the message
    // already has a text, and that one is kept.
    struct Case {
        LONG action;
        const wchar_t* existing; // a MapiAction text already in the message
        bool details;
        const wchar_t* text; // the message's MapiAction and the State macro
        const wchar_t* reason;
    } cases[] = {
        {1, nullptr, true, L"blocked", L"Stopped by 120 recipients"},
        {3, nullptr, true, L"deleted", L"Stopped by 120 recipients"},
        {2, nullptr, true, L" ", L"Stopped by 120 recipients"},
        {0, nullptr, false, L"", L"Stopped by "},
        {1, L"kept", true, L"kept", L"Stopped by 120 recipients"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Set(L"AntiDistribution\\MAPIAction", Number(c.action));
        PropertyMap message = Message();
        if (c.existing)
            message[L"MapiAction"] = Text(c.existing);
        VirusMap viruses;
        if (c.details)
            viruses.emplace(L"FilteringDetails", Detection(L"120 recipients"));
        CComVariant result;
        CAntiDistributionProcessor().Process(viruses, message, &result);
        ASSERT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
        EXPECT_EQ(Names(result.parray), (std::vector<std::wstring>{L"MapiAction", L"VirusName"}));
        PropertyMap updated = Unpack(result);
        EXPECT_EQ(updated[L"MapiAction"].vt, VT_I4);
        // The number in the returned array follows the setting even in the row where the message
        // keeps its earlier text.
        EXPECT_EQ(updated[L"MapiAction"].lVal, c.action);
        EXPECT_EQ(Str(updated, L"VirusName"), c.reason);
        EXPECT_EQ(Str(message, L"MapiAction"), c.text);
        MacrosMap macros;
        // Runs after Process on the same message, and the State macro is expected to repeat the
        // text the message holds by then.
        CAntiDistributionProcessor().FillMacroses(viruses, message, macros);
        EXPECT_EQ(macros[L"State"], c.text);
        EXPECT_EQ(macros[L"ObjectType"], L"message");
    }
}

TEST_F(RegistratorTest, ConcurrentCallersOfOneObjectKeepTheirCountersApart) {
    // Every call writes its own ScannedObjects and ClearObjects; none is lost or doubled.
    CVariantArray m;
    // One packed message is lent to all threads; each call unpacks it for itself.
    ServiceUtils::Map2SafeArray(Message(), m);
    CComObjectRootEx<CComMultiThreadModel> object;
    constexpr int kThreads = 4, kCalls = 50;
    std::vector<std::thread> threads;
    // The threads only count failures, and the check follows after they are joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                SAFEARRAY* updated = nullptr;
                if (RegisterInfectionLocked(object, rtClean, nullptr, nullptr, m.GetArray(), &updated) !=
                    S_OK)
                    ++failures;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    std::vector<std::wstring> written = Written();
    // Two counters for each of 4 × 50 calls make 400 rows. The size is asserted because the loop
    // below reads in pairs.
    ASSERT_EQ(written.size(), size_t(2 * kThreads * kCalls));
    // Each call's counters arrive together, in name order.
    for (size_t i = 0; i < written.size(); i += 2) {
        // If two calls mixed their rows, for instance Clear, Clear, Scanned, Scanned, the second
        // row would already fail.
        EXPECT_EQ(written[i], L"ClearObjects");
        EXPECT_EQ(written[i + 1], L"ScannedObjects");
    }
}

TEST_F(RegistratorTest, ConcurrentInfectedCallersShowTheirStepsAsOneBlockEach) {
    // Worked out side by side, each call's counters, virus event and notification job
    // reach the connector and the queue together and in the call's order, and its
    // statistics rows arrive together.
    SetStatisticForwarder(&RecordCounter);
    SetVirusEventForwarder(&RecordEvent);
    SetRegistrationJobQueue(&RecordJob);
    // Drops what earlier tests left in the global log, since the steps are counted exactly below.
    g_steps.Take();
    constexpr int kThreads = 4, kCalls = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            PropertyMap message = Message();
            // Each thread gets its own subject, s0 to s3, which the event step then shows.
            message[L"PR_SUBJECT"] = Text((L"s" + std::to_wstring(t)).c_str());
            // Packed once per thread and used again for each of its calls, so the calls must leave
            // these arrays as they are.
            CVariantArray v, i, m;
            ServiceUtils::MultiMap2SafeArray(VirusMap{{L"a.exe", Detection(L"EICAR")}}, v);
            ServiceUtils::Map2SafeArray(Object(), i);
            ServiceUtils::Map2SafeArray(message, m);
            for (int k = 0; k < kCalls; ++k) {
                SAFEARRAY* updated = nullptr;
                // All threads use the one object of the fixture, so the calls really compete;
                // Register would give each call an object of its own.
                if (RegisterInfectionLocked(Shared(), rtInfected, v.GetArray(), i.GetArray(), m.GetArray(),
                                            &updated) != S_OK)
                    ++failures;
                if (updated)
                    SafeArrayDestroy(updated);
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The fixture does not reset these two hooks, so without this later tests would go on
    // recording into g_steps.
    SetRegistrationJobQueue(nullptr);
    SetVirusEventForwarder(nullptr);
    EXPECT_EQ(failures, 0);

    std::vector<std::wstring> steps = g_steps.Take();
    // Five steps for each of 4 × 40 calls make 800: three counters, one event and one job.
    ASSERT_EQ(steps.size(), size_t(5 * kThreads * kCalls));
    for (size_t at = 0; at < steps.size(); at += 5) {
        SCOPED_TRACE(at);
        EXPECT_EQ(steps[at], L"counter ScannedObjects");
        EXPECT_EQ(steps[at + 1], L"counter InfectedObjects");
        EXPECT_EQ(steps[at + 2], L"counter DeletedObjects");
        // In "event s2 DeletedObjects 1" the thread's digit is at index 7. The two checks compare
        // what lies before and after it, so a block may come from any thread. This works because 4
        // threads need just one digit.
        EXPECT_EQ(steps[at + 3].substr(0, 7), L"event s");
        EXPECT_EQ(steps[at + 3].substr(8), L" DeletedObjects 1");
        EXPECT_EQ(steps[at + 4], L"job");
    }
    std::vector<std::wstring> written = Written();
    // Three rows for each of 160 calls make 480. The rows come in name order, while the forwarder
    // saw the same counters in the order of the call.
    ASSERT_EQ(written.size(), size_t(3 * kThreads * kCalls));
    for (size_t at = 0; at < written.size(); at += 3)
        EXPECT_EQ((std::vector<std::wstring>(written.begin() + at, written.begin() + at + 3)),
                  (std::vector<std::wstring>{L"DeletedObjects", L"InfectedObjects", L"ScannedObjects"}));
}

TEST_F(RegistratorTest, HeldStepsWaitForTheReleaseKeepTheirOrderAndUnreleasedJobsAreDropped) {
    SetStatisticForwarder(&RecordCounter);
    SetVirusEventForwarder(&RecordEvent);
    g_steps.Take();
    {
        // From here until the end of the block the steps are collected instead of going out.
        CHeldRegistrationSteps held;
        StatCounters counters;
        IncrementCounter(L"ScannedObjects", counters);
        // No job queue is set in this test, so a job that goes out is run and deleted on the spot.
        QueueRegistrationJob(new NamedJob(L"first"));
        PropertyMap message = Message();
        VirusMap viruses{{L"a.exe", Detection(L"EICAR")}};
        ForwardVirusEvent(message, viruses, L"DeletedObjects");
        // The event goes on with what the caller handed over, not what its maps became.
        message[L"PR_SUBJECT"] = Text(L"changed");
        // The held event must have its own copy of both maps: it still shows the subject Offer and
        // one detection after the release.
        viruses.clear();
        {
            // The string is gone before the release, so a held counter has to keep the name itself
            // and not the pointer.
            std::wstring name = L"BlockedObjects";
            IncrementCounter(name.c_str(), counters);
        }
        EXPECT_TRUE(g_steps.Take().empty());
        held.Release();
        // Counters, jobs and events come out in one common order, the one in which they were made,
        // not sorted by kind.
        EXPECT_EQ(g_steps.Take(),
                  (std::vector<std::wstring>{L"counter ScannedObjects", L"ran first", L"deleted first",
                                             L"event Offer DeletedObjects 1", L"counter BlockedObjects"}));
        // The object goes on holding after a release, so this job neither runs nor is deleted yet.
        QueueRegistrationJob(new NamedJob(L"second"));
        EXPECT_TRUE(g_steps.Take().empty());
    }
    // Leaving the block without another release deletes the job. There is no "ran second", so it
    // was dropped and not run late, and it did not leak.
    EXPECT_EQ(g_steps.Take(), (std::vector<std::wstring>{L"deleted second"}));
    // Without a hold each step goes at once.
    QueueRegistrationJob(new NamedJob(L"third"));
    // The hold ended with its block, so the job has run and been deleted by the time the call
    // returns.
    EXPECT_EQ(g_steps.Take(), (std::vector<std::wstring>{L"ran third", L"deleted third"}));
    SetVirusEventForwarder(nullptr);
}
