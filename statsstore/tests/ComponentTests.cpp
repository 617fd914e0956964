// The statistics store component and its cleaner in an installed machine: the
// module registered by the installation, the database laid out from its schema,
// the settings read through the real settings component.
#include "statsstore/DBCleaner.h"
#include "statsstore/StatsStoreObj.h"
#include "statsstore/tests/StatsStoreTestSupport.h"

#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingsHelpers.h"
#include "testsupport/InstallMachine.h"

#include "platform/base/Time.h"
#include "testsupport/ComponentTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

using statstest::HrOf;
using statstest::Rows;

namespace {

typedef std::vector<std::vector<std::string>> Table;

// The application's settings key. A profile is this key followed by a dollar sign and the
// profile's name, as in the two below; both lead to the same database.
const wchar_t kApp[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
const wchar_t kDefault[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const wchar_t kSales[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Sales";

std::string InstalledDatabase() {
    return platform::MachineRoot() + "/drive_c/Kyrix/Database/KyrixStats.db";
}

// Creates the object through its registered class, so the code under test is the installed module.
// On failure it only records the error and returns an empty pointer.
CComPtr<IStatsStore> NewStore() {
    CComPtr<IStatsStore> store;
    HRESULT hr = CoCreateInstance(CLSID_StatsStoreObj, nullptr, CLSCTX_INPROC_SERVER, IID_IStatsStore,
                                  reinterpret_cast<void**>(&store.p));
    EXPECT_EQ(S_OK, hr);
    return store;
}

// Element i of a VT_VARIANT array.
CComVariant At(SAFEARRAY* array, LONG i) {
    // SafeArrayGetElement hands out a copy, so the result stays valid after the array is
    // destroyed.
    CComVariant v;
    EXPECT_EQ(S_OK, SafeArrayGetElement(array, &i, &v));
    return v;
}

LONG Count(SAFEARRAY* array) {
    // Starting from 0 and -1 gives a count of 0 when the bounds cannot be read.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    return upper - lower + 1;
}

// Unpacks GetStat's array of [name, value] pairs, which includes counts still held in the object's
// cache. A null array means that there are no counters.
std::map<std::wstring, LONG> Counters(IStatsStore* store, const wchar_t* profile = kDefault) {
    SAFEARRAY* result = nullptr;
    EXPECT_EQ(S_OK, store->GetStat(CComBSTR(profile), &result));
    std::map<std::wstring, LONG> counters;
    if (!result)
        return counters;
    for (LONG i = 0; i < Count(result); ++i) {
        CComVariant pair = At(result, i);
        EXPECT_EQ(VT_ARRAY | VT_VARIANT, pair.vt);
        CComVariant name = At(pair.parray, 0), value = At(pair.parray, 1);
        EXPECT_EQ(VT_BSTR, name.vt);
        EXPECT_EQ(VT_I4, value.vt);
        counters[name.bstrVal] = value.lVal;
    }
    // Frees the nested pairs along with the outer array.
    SafeArrayDestroy(result);
    return counters;
}

// Reads the table itself. The difference between this and Counters is what the object has counted
// but not yet written.
Table StoredCounters() {
    return Rows(statstest::Connect(InstalledDatabase()),
                "SELECT ParamName, ParamValue FROM Statistics ORDER BY 1");
}

// Sets no file name, so that column is expected to come back empty.
PropertyMap IncidentColumns(const wchar_t* sender, const wchar_t* state, const wchar_t* virus, double date) {
    PropertyMap m;
    m.emplace(L"MessageSender", CComVariant(sender));
    m.emplace(L"MessageRecipients", CComVariant(L"rcpt@example.com"));
    m.emplace(L"MessageSubject", CComVariant(L"Subject"));
    m.emplace(L"State", CComVariant(state));
    m.emplace(L"DateTime", CComVariant(date));
    m.emplace(L"VirusName", CComVariant(virus));
    return m;
}

// The map becomes an array of pairs, which lives until the call has returned.
HRESULT AddIncident(IStatsStore* store, const wchar_t* profile, const PropertyMap& columns) {
    CVariantArray array;
    ServiceUtils::Map2SafeArray(columns, array);
    return store->AddIncident(CComBSTR(profile), array.GetArray());
}

// Rows of GetIncidents as column index -> text maps.
std::vector<std::map<ULONG, std::wstring>> IncidentRowsOf(SAFEARRAY* result) {
    std::vector<std::map<ULONG, std::wstring>> rows;
    if (!result)
        return rows;
    for (LONG i = 0; i < Count(result); ++i) {
        CComVariant row = At(result, i);
        std::map<ULONG, std::wstring> cells;
        for (LONG k = 0; k < Count(row.parray); ++k) {
            CComVariant cell = At(row.parray, k);
            CComVariant index = At(cell.parray, 0), text = At(cell.parray, 1);
            EXPECT_EQ(VT_UI4, index.vt);
            EXPECT_EQ(VT_BSTR, text.vt);
            // A column without a value may arrive as a null BSTR, from which a wstring cannot be
            // built.
            cells[index.ulVal] = text.bstrVal ? text.bstrVal : L"";
        }
        rows.push_back(cells);
    }
    return rows;
}

// A condition mask of [relation, connector, column, value] elements.
SAFEARRAY* Mask(const std::vector<std::vector<CComVariant>>& conditions) {
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(conditions.size()));
    for (LONG i = 0; i < static_cast<LONG>(conditions.size()); ++i) {
        // Each condition gets as many elements as it was given, so a test can also build one that
        // is too short.
        SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(conditions[i].size()));
        for (LONG k = 0; k < static_cast<LONG>(conditions[i].size()); ++k)
            SafeArrayPutElement(inner, &k, const_cast<CComVariant*>(&conditions[i][k]));
        // The variant owns the inner array from here on. SafeArrayPutElement stores a deep copy
        // and the variant's destructor frees the original, so nothing leaks and the outer array
        // shares nothing with it. The caller destroys the outer array.
        CComVariant element;
        element.vt = VT_ARRAY | VT_VARIANT;
        element.parray = inner;
        SafeArrayPutElement(outer, &i, &element);
    }
    return outer;
}

class StatsStoreComponent : public ::testing::Test {
protected:
    void SetUp() override {
        std::string output;
        ASSERT_TRUE(testsupport::InstallMachine(&output)) << output;
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // Checks that the installation really laid out the database, before a test blames the
        // store for a missing file.
        ASSERT_TRUE(std::ifstream(InstalledDatabase()).good()) << output;
    }
    void TearDown() override { CoUninitialize(); }
};

} // namespace

TEST_F(StatsStoreComponent, TheInstallationRegistersBothClasses) {
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{3AAD4015-40B4-48A2-9221-BDAD6E0AC3D2}\\InprocServer32", "Free"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{3AAD4015-40B4-48A2-9221-BDAD6E0AC3D2}\\ProgID",
         "StatsStore.StatsStoreObj.1"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{8E8C5351-FC0D-485F-9208-E7383130A1FE}\\InprocServer32",
         "Apartment"},
        {"HKLM\\SOFTWARE\\Classes\\CLSID\\{8E8C5351-FC0D-485F-9208-E7383130A1FE}\\ProgID",
         "StatsStore.DBCleaner.1"},
        {"HKLM\\SOFTWARE\\Classes\\AppID\\{399E140C-DD30-4C15-A4C3-6979A09D7E55}", "StatsStore"},
        {"HKLM\\SOFTWARE\\Norvane\\Strata Suite\\Components\\{EE9E78F7-19FC-4dfe-A4C8-9829589BD31D}",
         "{8E8C5351-FC0D-485F-9208-E7383130A1FE}"},
    };
    // Asks the installed registry tool instead of the registry API. The expected text may stand
    // anywhere in its output, so one table serves default values and named values alike.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(
            0, testsupport::RunCommand("'" + testsupport::BinPath("reg") + "' query '" + c.key + "'", &out))
            << c.key;
        EXPECT_NE(std::string::npos, out.find(c.text)) << c.key << "\n" << out;
    }
    // Running the installation again keeps the database and what it holds.
    CComPtr<IStatsStore> store = NewStore();
    // UpdateStat writes straight to the table, so the value is already in the file when the second
    // installation runs.
    ASSERT_EQ(S_OK, store->UpdateStat(CComBSTR(kDefault), CComBSTR(L"Kept"), 3));
    ASSERT_TRUE(testsupport::InstallMachine());
    EXPECT_EQ((Table{{"Kept", "3"}}), StoredCounters());
}

TEST_F(StatsStoreComponent, CountingIsCachedAndEveryThousandAndFirstIncrementWritesBack) {
    CComPtr<IStatsStore> store = NewStore();
    EXPECT_TRUE(Counters(store).empty()); // no counters: a null array
    ASSERT_EQ(S_OK, store->UpdateStat(CComBSTR(kDefault), CComBSTR(L"ScannedObjects"), 5));
    // These 1000 calls stay in the cache: the object answers 5 + 1000 = 1005 while the table still
    // holds 5.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"ScannedObjects"), 1));
    EXPECT_EQ(1005, Counters(store)[L"ScannedObjects"]);
    EXPECT_EQ((Table{{"ScannedObjects", "5"}}), StoredCounters());
    // The 1001st increment writes the whole cache back, including the other counter. It uses
    // another profile, yet both counters end up in one table and are read back through either
    // profile.
    ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kSales), CComBSTR(L"InfectedObjects"), 2));
    EXPECT_EQ((Table{{"InfectedObjects", "2"}, {"ScannedObjects", "1005"}}), StoredCounters());
    EXPECT_EQ((std::map<std::wstring, LONG>{{L"InfectedObjects", 2}, {L"ScannedObjects", 1005}}),
              Counters(store));
}

TEST_F(StatsStoreComponent, ReleasingTheObjectWritesWhatItStillCounted) {
    CComPtr<IStatsStore> store = NewStore();
    // Seven calls are far from the thousand that trigger a write, so the table stays empty until
    // the release.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"CuredObjects"), 1));
    EXPECT_TRUE(StoredCounters().empty());
    store.Release();
    EXPECT_EQ((Table{{"CuredObjects", "7"}}), StoredCounters());
}

TEST_F(StatsStoreComponent, TwoObjectsOnOneFileAddUpTheirCounts) {
    CComPtr<IStatsStore> first = NewStore();
    CComPtr<IStatsStore> second = NewStore();
    // Each object makes 600 calls and so writes nothing before its release. The first then adds
    // 600 and the second 1200. The total of 1800 comes out only if an object adds its increments
    // to the stored value instead of overwriting it with its own total.
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(S_OK, first->IncrementParam(CComBSTR(kDefault), CComBSTR(L"ScannedObjects"), 1));
        ASSERT_EQ(S_OK, second->IncrementParam(CComBSTR(kDefault), CComBSTR(L"ScannedObjects"), 2));
    }
    first.Release();
    second.Release();
    EXPECT_EQ((Table{{"ScannedObjects", "1800"}}), StoredCounters());
}

TEST_F(StatsStoreComponent, ConcurrentIncrementsOnOneObjectAreAllCounted) {
    CComPtr<IStatsStore> store = NewStore();
    std::vector<std::thread> threads;
    // Four threads of 300 calls make 1200, so the write-back at the 1001st call happens while
    // other threads may still be counting. Increments lost or written twice around it would change
    // the total.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Every thread enters the multithreaded apartment itself and leaves it again, so the
            // pointer can be used there without marshalling.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 300; ++i)
                EXPECT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"ScannedObjects"), 1));
            CoUninitialize();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1200, Counters(store)[L"ScannedObjects"]);
    store.Release();
    EXPECT_EQ((Table{{"ScannedObjects", "1200"}}), StoredCounters());
}

TEST_F(StatsStoreComponent, ClearStatZeroesEveryCounterAndUpdateStatLeavesTheCache) {
    CComPtr<IStatsStore> store = NewStore();
    // A exists only in the cache, B only in the table.
    ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"A"), 4));
    ASSERT_EQ(S_OK, store->UpdateStat(CComBSTR(kDefault), CComBSTR(L"B"), 9));
    // Sets the stored rows to zero and drops the cache. B remains as 0, while A, which never had a
    // row, disappears.
    ASSERT_EQ(S_OK, store->ClearStat(CComBSTR(kDefault)));
    EXPECT_EQ((std::map<std::wstring, LONG>{{L"B", 0}}), Counters(store));
    EXPECT_EQ((Table{{"B", "0"}}), StoredCounters());
    ASSERT_EQ(S_OK, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"B"), 1));
    // Writes 50 to the table while the cache holds B as 0 + 1. GetStat goes on answering 1, and
    // the release adds the one pending increment, giving 51.
    ASSERT_EQ(S_OK, store->UpdateStat(CComBSTR(kDefault), CComBSTR(L"B"), 50));
    EXPECT_EQ(1, Counters(store)[L"B"]); // the cache stays ahead
    EXPECT_EQ((Table{{"B", "50"}}), StoredCounters());
    store.Release();
    // The increments cleared with the table were not written again.
    EXPECT_EQ((Table{{"B", "51"}}), StoredCounters());
}

TEST_F(StatsStoreComponent, IncidentsAreAddedUnderAnyProfileAndPagedWithoutOne) {
    CComPtr<IStatsStore> store = NewStore();
    ASSERT_EQ(S_OK,
              AddIncident(store, kDefault, IncidentColumns(L"a@example.com", L"Cured", L"EICAR", 41312.5)));
    ASSERT_EQ(S_OK,
              AddIncident(store, kSales, IncidentColumns(L"b@example.com", L"Infected", L"Other", 41313)));
    // A null column array is accepted and adds a row with every column empty, the third one.
    ASSERT_EQ(S_OK, store->AddIncident(CComBSTR(kDefault), nullptr));
    SAFEARRAY* result = nullptr;
    LONG pos = -1;
    ASSERT_EQ(S_OK, store->GetIncidents(0, 10, nullptr, &result, &pos));
    auto rows = IncidentRowsOf(result);
    SafeArrayDestroy(result);
    ASSERT_EQ(3u, rows.size());
    // The returned position is where the next page would start: three rows read from 0 give 3.
    EXPECT_EQ(3, pos);
    // The keys are column indexes, and the date comes back as text. Index 5 is the file name,
    // which was not supplied.
    EXPECT_EQ((std::map<ULONG, std::wstring>{{0, L"a@example.com"},
                                             {1, L"rcpt@example.com"},
                                             {2, L"Subject"},
                                             {3, L"Cured"},
                                             {4, L"41312.5"},
                                             {5, L""},
                                             {6, L"EICAR"}}),
              rows[0]);
    EXPECT_EQ(L"b@example.com", rows[1].at(0));
    EXPECT_EQ(L"", rows[2].at(0));

    // In a condition the connector says how it is joined to the next one: the 3 in the "or" case
    // accepts either state. The "like" case finds EICAR with %eic%, so case is ignored. Starting
    // at 1 with a single match is past the end, which succeeds with no rows and leaves the
    // position at 1. The refused masks must leave the position at its initial -1.
    struct Case {
        const char* name;
        LONG curPos;
        std::vector<std::vector<CComVariant>> mask;
        HRESULT hr;
        std::vector<std::wstring> senders;
        LONG newPos;
    } cases[] = {
        {"like", 0, {{LONG(0), LONG(0), L"VirusName", L"%eic%"}}, S_OK, {L"a@example.com"}, 1},
        {"or",
         0,
         {{LONG(0), LONG(3), L"State", L"Cured"}, {LONG(0), LONG(0), L"State", L"Infected"}},
         S_OK,
         {L"a@example.com", L"b@example.com"},
         2},
        {"page after the end", 1, {{LONG(0), LONG(0), L"State", L"Cured"}}, S_OK, {}, 1},
        {"no conditions", 0, {}, (HRESULT)0x80040001, {}, -1},
        {"short element", 0, {{LONG(0), LONG(0), L"State"}}, E_INVALIDARG, {}, -1},
        {"column not text", 0, {{LONG(0), LONG(0), LONG(5), L"x"}}, E_INVALIDARG, {}, -1},
        {"unknown column", 0, {{LONG(0), LONG(0), L"ParamName", L"x"}}, E_INVALIDARG, {}, -1},
    };
    for (const Case& k : cases) {
        SAFEARRAY* mask = Mask(k.mask);
        SAFEARRAY* page = nullptr;
        LONG newPos = -1;
        EXPECT_EQ(k.hr, store->GetIncidents(k.curPos, 10, mask, &page, &newPos)) << k.name;
        std::vector<std::wstring> senders;
        for (auto& row : IncidentRowsOf(page))
            senders.push_back(row.at(0));
        EXPECT_EQ(k.senders, senders) << k.name;
        EXPECT_EQ(k.newPos, newPos) << k.name;
        // An empty page is a null array, not an array of length zero.
        if (k.senders.empty()) {
            EXPECT_EQ(nullptr, page) << k.name;
        }
        if (page)
            SafeArrayDestroy(page);
        SafeArrayDestroy(mask);
    }
    // A mask whose indexes would not fit a LONG is refused, never walked.
    SAFEARRAYBOUND wide{2, 0x7FFFFFFF};
    SAFEARRAY* odd = SafeArrayCreate(VT_VARIANT, 1, &wide);
    SAFEARRAY* none = nullptr;
    LONG unchanged = -1;
    EXPECT_EQ(E_INVALIDARG, store->GetIncidents(0, 10, odd, &none, &unchanged));
    EXPECT_EQ(nullptr, none);
    SafeArrayDestroy(odd);
    // Clearing before a date removes the older incidents only (one without a date stays).
    CComVariant before(41313.0);
    ASSERT_EQ(S_OK, store->ClearIncidents(&before, DBPR_LESS));
    ASSERT_EQ(S_OK, store->GetIncidents(0, 10, nullptr, &result, &pos));
    rows = IncidentRowsOf(result);
    SafeArrayDestroy(result);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(L"b@example.com", rows[0].at(0));
    EXPECT_EQ(L"", rows[1].at(0));
}

// The database setting is kept between calls; a new one reaches the next calls
// through the registry's change notification, however long the setting is kept.
TEST_F(StatsStoreComponent, ANewDatabaseSettingReachesTheNextCalls) {
    struct Keep {
        // Keeps the setting for an hour, so a new value arriving within the test must come from
        // the notification and not from expiry. The destructor puts the old time back even when an
        // ASSERT leaves the test early.
        long before = CStatsStoreImpl::SettingKeepMs.exchange(3600 * 1000);
        ~Keep() { CStatsStoreImpl::SettingKeepMs = before; }
    } keep;
    // The class of this program, whose keep time was set above (the module has its own).
    CComObject<CStatsStoreObj>* object = nullptr;
    ASSERT_EQ(S_OK, CComObject<CStatsStoreObj>::CreateInstance(&object));
    // CreateInstance returns an object with no references; this pointer takes the first one and
    // with it the ownership.
    CComPtr<IStatsStore> store(object);
    CComPtr<IConfStore> settings;
    ASSERT_EQ(S_OK, SettingsHelpers::GetSettingsInterface(&settings.p));
    // Remembered so that the setting can be put back at the end.
    std::wstring installed = SettingsHelpers::GetStringSetting(kApp, L"Settings\\UIDB", settings);
    std::string other = platform::MachineRoot() + "/drive_c/Kyrix/Database/Other.db";
    // Copied before any incident is added, so the other database has the full layout and a count
    // of 0.
    std::filesystem::copy_file(InstalledDatabase(), other);
    auto count = [](const std::string& path) {
        return Rows(statstest::Connect(path), "SELECT COUNT(*) FROM Incidents")[0][0];
    };
    PropertyMap columns = IncidentColumns(L"a@example.com", L"Cured", L"EICAR", 41312.5);
    ASSERT_EQ(S_OK, AddIncident(store, kDefault, columns));
    ASSERT_EQ("1", count(InstalledDatabase()));

    SettingsHelpers::SetSetting(kApp, L"Settings\\UIDB", CComVariant(platform::FromUtf8(other).c_str()),
                                settings);
    SettingsHelpers::ReloadInternalCache(settings);
    // The notification arrives at an unknown moment, so incidents are added until one lands in the
    // other file, at most 500 tries with 20 ms between them. Those added earlier go to the
    // installed database.
    for (int i = 0; i < 500 && count(other) == "0"; ++i) {
        ASSERT_EQ(S_OK, AddIncident(store, kDefault, columns));
        Sleep(20);
    }
    EXPECT_EQ("1", count(other));
    // How many incidents went to the old file depends on timing, so its count is taken here and
    // must simply stop growing.
    std::string before = count(InstalledDatabase());
    ASSERT_EQ(S_OK, AddIncident(store, kDefault, columns));
    EXPECT_EQ("2", count(other));
    EXPECT_EQ(before, count(InstalledDatabase()));
    SettingsHelpers::SetSetting(kApp, L"Settings\\UIDB", CComVariant(installed.c_str()), settings);
}

TEST_F(StatsStoreComponent, ADatabaseWithoutTheCountersTableFailsEveryOperationButTest) {
    // Incidents do not use this table, but their calls must fail as well: the layout of the
    // database is checked as a whole, not just the table a call needs.
    statstest::Connect(InstalledDatabase())->Execute("DROP TABLE Statistics;");
    CComPtr<IStatsStore> store = NewStore();
    SAFEARRAY* result = nullptr;
    LONG pos = 0;
    EXPECT_EQ((HRESULT)0x80040001, AddIncident(store, kDefault, IncidentColumns(L"a", L"b", L"c", 1)));
    EXPECT_EQ((HRESULT)0x80040001, store->GetIncidents(0, 1, nullptr, &result, &pos));
    EXPECT_EQ((HRESULT)0x80040001, store->GetStat(CComBSTR(kDefault), &result));
    EXPECT_EQ((HRESULT)0x80040001, store->IncrementParam(CComBSTR(kDefault), CComBSTR(L"X"), 1));
    // Answers without depending on the database's layout.
    EXPECT_EQ(S_OK, store->Test());
    // An empty profile key asks the suite root, which has no database setting.
    EXPECT_EQ(E_INVALIDARG, store->UpdateStat(nullptr, CComBSTR(L"X"), 1));
}

TEST_F(StatsStoreComponent, TheDispatchPartServesTheCallersByName) {
    CComPtr<IStatsStore> store = NewStore();
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, store->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)));
    // Late-bound callers may hold these numbers, so they are checked as fixed values and not just
    // for being found.
    struct Case {
        const wchar_t* name;
        DISPID id;
    } cases[] = {{L"UpdateStat", 0x60020000},        {L"IncrementParam", 0x60020001},
                 {L"AddIncident", 0x60020003},       {L"Test", 0x60020007},
                 {L"StoreToQuarantine", 0x60020008}, {L"GetQuarantineItem", 0x6002000d}};
    for (const Case& c : cases) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        DISPID id = 0;
        EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
        EXPECT_EQ(c.id, id);
    }
    // Invoke takes its arguments last to first: the increment, the counter's name, then the
    // profile.
    CComVariant args[3] = {CComVariant(LONG(3)), CComVariant(L"SpamMessages"), CComVariant(kDefault)};
    DISPPARAMS params = {args, nullptr, 3, 0};
    CComVariant result;
    EXPECT_EQ(S_OK,
              dispatch->Invoke(0x60020001, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    // The count shows that the arguments arrived in the right places, which the result code alone
    // would not.
    EXPECT_EQ(3, Counters(store)[L"SpamMessages"]);
}

// ---- the cleaner

STRATA_EXE_MODULE(_AtlModule)

namespace {

// The store as the cleaner sees it: records the two calls and answers as told.
class RecordingStore : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IStatsStore> {
public:
    BEGIN_COM_MAP(RecordingStore)
    COM_INTERFACE_ENTRY(IStatsStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT clearResult = S_OK, purgeResult = S_OK;
    // The threshold and the comparison of each ClearIncidents call, in the order of the calls.
    std::vector<std::pair<double, INT>> clears;
    std::vector<std::pair<std::wstring, LONG>> purges;

    // Methods that the cleaner has no reason to call answer E_NOTIMPL, so using one would not pass
    // for success.
    HRESULT STDMETHODCALLTYPE UpdateStat(BSTR, BSTR, INT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IncrementParam(BSTR, BSTR, INT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStat(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddIncident(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIncidents(LONG, LONG, SAFEARRAY*, SAFEARRAY**, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ClearIncidents(VARIANT* time, INT priority) override {
        // A time of another type is recorded as -1 instead of reading the wrong member of the
        // variant.
        clears.emplace_back(time->vt == VT_R8 ? time->dblVal : -1, priority);
        return clearResult;
    }
    HRESULT STDMETHODCALLTYPE ClearStat(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Test() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE StoreToQuarantine(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetQuarantineItems(BSTR, LONG, LONG, SAFEARRAY**, LONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteQuarantineItems(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ScaningQuarantineItems(BSTR, SAFEARRAY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PurgeQuarantineItems(BSTR profile, LONG age) override {
        // A null profile is recorded as empty text, since a wstring cannot be built from a null
        // pointer.
        purges.emplace_back(profile ? profile : L"", age);
        return purgeResult;
    }
    HRESULT STDMETHODCALLTYPE GetQuarantineItem(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
};

using testsupport::g_components;
using testsupport::HostGetInterface;

class StatsStoreCleaner : public StatsStoreComponent {
protected:
    // The base comes first, because the settings component needs both the installation and COM.
    void SetUp() override {
        StatsStoreComponent::SetUp();
        ASSERT_EQ(S_OK, SettingsHelpers::GetSettingsInterface(&settings.p));
        // The host function serves components from this table, so the cleaner gets these settings
        // and whichever store a test enters beside them. The release callback does nothing, since
        // the table keeps its entries until they are erased.
        g_components[CID_SETTINGS] = settings;
        ServiceUtils::SetInProcessHost(&HostGetInterface, [](const wchar_t*) {});
    }
    void TearDown() override {
        // The host is unhooked before its table is emptied, and the last interface is released
        // before the base closes COM.
        ServiceUtils::SetInProcessHost(nullptr, nullptr);
        g_components.clear();
        settings.Release();
        StatsStoreComponent::TearDown();
    }
    // The cache is reloaded after the change, so that the cleaner reads the new age and not one
    // cached earlier.
    void SetAge(const wchar_t* name, LONG value) {
        SettingsHelpers::SetSetting(kApp, name, CComVariant(value), settings);
        SettingsHelpers::ReloadInternalCache(settings);
    }
    // Made here rather than from the module, so that it asks this process's host.
    CComPtr<IKRXMaintenance> NewCleaner() {
        CComObject<CDBCleaner>* object = nullptr;
        EXPECT_EQ(S_OK, CComObject<CDBCleaner>::CreateInstance(&object));
        // The object starts without references; the returned pointer takes the first one and frees
        // it with the last.
        return CComPtr<IKRXMaintenance>(object);
    }
    CComPtr<IConfStore> settings;
};

} // namespace

TEST(DBCleanerThreshold, IsNowLessTheAgeInLocalWholeSeconds) {
    // This is day 19675 after the epoch plus 80000 seconds, which places the limits tested below.
    std::time_t now = 1700000000 + 0; // 2023-11-14 22:13:20 UTC
    std::tm local = {};
    std::time_t back = now - 30 * 86400LL;
    // The expected value is built in local time from the same moment 30 days back, independently
    // of the function tested.
    localtime_r(&back, &local);
    SYSTEMTIME st = {
        WORD(local.tm_year + 1900), WORD(local.tm_mon + 1), 0, WORD(local.tm_mday), WORD(local.tm_hour),
        WORD(local.tm_min),         WORD(local.tm_sec),     0};
    DATE expected = 0;
    SystemTimeToVariantTime(&st, &expected);
    // Age 19675 still lands 80000 seconds after the epoch, but 19676 lands 6400 seconds before it
    // and is refused. Negative ages point to the future: -2900000 stays before the end of the year
    // 9999, -2932897 goes past it. The two extreme LONG values must be refused too, not wrap round
    // to a plausible date.
    struct Case {
        LONG age;
        HRESULT hr;
    } cases[] = {{30, S_OK},
                 {0, S_OK},
                 {-1, S_OK},
                 {19675, S_OK},
                 {19676, E_INVALIDARG},
                 {24856, E_INVALIDARG},
                 {-2900000, S_OK},
                 {-2932897, E_INVALIDARG},
                 {2147483647, E_INVALIDARG},
                 {-2147483647 - 1, E_INVALIDARG}};
    for (const Case& k : cases) {
        DATE d = 0;
        EXPECT_EQ(k.hr, HrOf([&] { d = CDBCleaner::Threshold(now, k.age); })) << k.age;
        if (k.age == 30) {
            EXPECT_EQ(expected, d);
        }
        if (k.hr == S_OK) { // whole seconds
            // The fraction of the day in seconds must be close to an integer; the tolerance covers
            // the rounding of a double.
            double seconds = (d - std::floor(d)) * 86400;
            EXPECT_NEAR(0.0, seconds - std::round(seconds), 1e-4) << k.age;
        }
    }
    // A greater age gives an earlier threshold, and a negative one lies ahead of now.
    EXPECT_LT(CDBCleaner::Threshold(now, 1), CDBCleaner::Threshold(now, 0));
    EXPECT_GT(CDBCleaner::Threshold(now, -1), CDBCleaner::Threshold(now, 0));
}

// The purge runs whatever became of the incidents. When both fail, the incidents' error is
// returned because that step comes first. With the impossible age no threshold can be computed, so
// the store gets no clear call, yet the purge still runs and E_INVALIDARG is the result.
TEST_F(StatsStoreCleaner, BothCleanUpsRunAndTheFirstFailureIsReturned) {
    struct Case {
        const char* name;
        HRESULT clear, purge, result;
        LONG incidentsAge;
        size_t clears;
    } cases[] = {
        {"both succeed", S_OK, S_OK, S_OK, 30, 1},
        {"clear fails", (HRESULT)0x80040005, S_OK, (HRESULT)0x80040005, 30, 1},
        {"purge fails", S_OK, E_NOTIMPL, E_NOTIMPL, 30, 1},
        {"both fail", (HRESULT)0x80040005, E_NOTIMPL, (HRESULT)0x80040005, 30, 1},
        {"impossible age", S_OK, S_OK, E_INVALIDARG, 2147483647, 0},
    };
    for (const Case& k : cases) {
        CComObject<RecordingStore>* store = nullptr;
        ASSERT_EQ(S_OK, CComObject<RecordingStore>::CreateInstance(&store));
        // Keeps the store alive while its recorded calls are inspected, independently of the
        // component table.
        CComPtr<IStatsStore> hold(store);
        store->clearResult = k.clear;
        store->purgeResult = k.purge;
        g_components[CID_STATS_STORE] = static_cast<IStatsStore*>(store);
        SetAge(L"Statistics\\IncidentsMaxAge", k.incidentsAge);
        SetAge(L"EDBQuarantine\\MaxAge", 12);
        EXPECT_EQ(k.result, NewCleaner()->Start(CComBSTR(kApp))) << k.name;
        EXPECT_EQ(k.clears, store->clears.size()) << k.name;
        if (!store->clears.empty()) {
            EXPECT_EQ(DBPR_LESS, store->clears[0].second) << k.name;
        }
        // Exactly one purge in every case, with the application key as the profile and the age set
        // above.
        ASSERT_EQ(1u, store->purges.size()) << k.name;
        EXPECT_EQ((std::pair<std::wstring, LONG>{kApp, 12}), store->purges[0]) << k.name;
        // Removes this case's store from the host's table, so that nothing of it remains for the
        // next case.
        g_components.erase(CID_STATS_STORE);
    }
}

TEST_F(StatsStoreCleaner, AMissingAgeFailsBeforeAnythingIsCleaned) {
    CComObject<RecordingStore>* store = nullptr;
    ASSERT_EQ(S_OK, CComObject<RecordingStore>::CreateInstance(&store));
    CComPtr<IStatsStore> hold(store);
    g_components[CID_STATS_STORE] = static_cast<IStatsStore*>(store);
    // This key has no ages at all. Unlike an age that is out of range, a missing one stops the run
    // before the purge as well.
    EXPECT_EQ(E_INVALIDARG, NewCleaner()->Start(CComBSTR(L"SOFTWARE\\Norvane\\Nothing")));
    EXPECT_TRUE(store->clears.empty());
    EXPECT_TRUE(store->purges.empty());
}

TEST_F(StatsStoreCleaner, IncidentsOlderThanTheAgeAreDeletedFromTheDatabase) {
    CComPtr<IStatsStore> store = NewStore();
    // This time the host serves the real store, so the deletion goes through to the database.
    g_components[CID_STATS_STORE] = store;
    std::time_t now = std::time(nullptr);
    // Age 0 gives the present on the same local scale that the cleaner compares with, so the dates
    // below are exact distances from it.
    DATE today = CDBCleaner::Threshold(now, 0);
    // Two incidents lie on each side of the limit of 30 days. The nearest are a whole day away
    // from it, so neither the running time of the test nor a clock change of an hour moves one
    // across. The sender holds the age in days and so identifies the rows that are left.
    for (double daysAgo : {40.0, 31.0, 29.0, 1.0})
        ASSERT_EQ(S_OK, AddIncident(store, kDefault,
                                    IncidentColumns(std::to_wstring(int(daysAgo)).c_str(), L"Cured", L"v",
                                                    today - daysAgo)));
    SetAge(L"Statistics\\IncidentsMaxAge", 30);
    NewCleaner()->Start(CComBSTR(kApp)); // the purge's result belongs to the quarantine
    SAFEARRAY* result = nullptr;
    LONG pos = 0;
    ASSERT_EQ(S_OK, store->GetIncidents(0, 10, nullptr, &result, &pos));
    std::vector<std::wstring> left;
    for (auto& row : IncidentRowsOf(result))
        left.push_back(row.at(0));
    SafeArrayDestroy(result);
    EXPECT_EQ((std::vector<std::wstring>{L"29", L"1"}), left);
}
