/*
 * Runs the compressor's checks against a temporary logs folder and judges them by the log files,
 * archives and registry lists they leave. The fixture writes the settings first, then Create makes
 * the object, and the tests call OnCheck or OnCheckOldArcs directly. A test that needs a log
 * server registers a fake class factory; the managers and logs it hands out write to one shared
 * call list. Other tests call the path, date and list helpers alone, and the last one goes through
 * the registered module instead of the fixture's object.
 */
#include "logs/compressor/CJournalPress.h"
#include "logs/compressor/CLogs.h"
#include "logs/compressor/CompressorHelpers.h"
#include "logs/compressor/ZLibEngineFilesList.h"

#include "ArchiveTestSupport.h"
#include "Common/LogSettings.h"
#include "Common/tests/LogTestSupport.h"
#include "Common/Singleton.h"
#include "logs/logserver/KRXELogServer.h"
#include "platform/base/Time.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "testsupport/TestMachine.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>

using namespace archivetest;

STRATA_EXE_MODULE(_AtlModule)

namespace {

// Creates the key when it is missing and opens it otherwise, so tests may set values in any order.
// A failed ASSERT returns from this helper only, not from the test.
void SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts its terminator, so the NUL is added to the data. The byte
    // count uses sizeof(wchar_t) because that width depends on the platform.
    std::wstring data = value + L'\0';
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    RegCloseKey(h);
}

void SetDword(const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(h);
}

std::wstring ReadMulti(const wchar_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCompressorKeyPath, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return L"<no key>";
    std::wstring text;
    DWORD type = 0;
    bool ok = LogSettings::ReadMultiStringValue(h, name, &text, &type);
    RegCloseKey(h);
    if (!ok)
        return L"<none>";
    // The strings joined by '|', so that terminators do not matter.
    std::wstring joined;
    size_t start = 0;
    // For "p1", NUL, "p2", NUL, NUL the pieces start at 0, 3 and 6. The last is empty and skipped,
    // giving "p1|p2". A text without a closing NUL ends at its size.
    while (start < text.size()) {
        size_t end = text.find(L'\0', start);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > start)
            joined += (joined.empty() ? L"" : L"|") + text.substr(start, end - start);
        start = end + 1;
    }
    return joined;
}

// A log server stand-in: the manager hands out one log object per name that records
// Freeze and Unfreeze.
struct Calls {
    // Guards the lines, since the fakes may be called from a thread other than the test's.
    std::mutex lock;
    std::vector<std::wstring> lines;
    void Add(const std::wstring& line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    }
};

// Base of the heap-allocated fakes: it keeps the reference count and stubs the IDispatch part. The
// count starts at 1, so whoever creates an object owns that first reference and must release it or
// hand it on.
template <class I> class Unknown : public I {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the member no longer exists once the object has
        // deleted itself.
        ULONG r = --m_refs;
        if (r == 0)
            delete this;
        return r;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }

protected:
    // Virtual, so that the delete in Release runs the derived destructor; protected, so that
    // outside code has to go through Release.
    virtual ~Unknown() = default;
    std::atomic<ULONG> m_refs{1};
};

// Records which logs were frozen and unfrozen, under the name given to CreateLog. It touches no
// file, and it keeps a plain pointer to the call list, which must outlive it.
class FakeLog : public Unknown<IKRXELog> {
public:
    FakeLog(Calls* calls, std::wstring name) : m_calls(calls), m_name(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE Init(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Write(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Freeze() override {
        m_calls->Add(L"Freeze " + m_name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unfreeze() override {
        m_calls->Add(L"Unfreeze " + m_name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BeginDestroy() override { return S_OK; }

private:
    Calls* m_calls;
    std::wstring m_name;
};

class FakeManager : public Unknown<IKRXELogManager> {
public:
    explicit FakeManager(Calls* calls) : m_calls(calls) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IKRXELogManager)) {
            *ppv = this;
            // The pointer handed out carries its own reference, as COM requires of a successful
            // QueryInterface.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Makes a new object on every call, even for a repeated name. Its initial reference passes to
    // the caller.
    HRESULT STDMETHODCALLTYPE CreateLog(BSTR name, IKRXELog** log) override {
        *log = new FakeLog(m_calls, name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnShutdown() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnLogActivate(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnLogDestroy(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnLogBeginZombie(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE StartTest() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FinishTest(DOUBLE*, DOUBLE*) override { return S_OK; }

private:
    Calls* m_calls;
};

// This object is a member of the fixture and not on the heap, so AddRef and Release return
// constants and no release can delete it.
class FakeFactory : public IClassFactory {
public:
    explicit FakeFactory(Calls* calls) : m_calls(calls) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *ppv = this;
            // No AddRef is needed here, since this class keeps no count.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** ppv) override {
        // The count goes from 1 to 2 in QueryInterface and back to 1 in Release, leaving the
        // caller's reference. If the interface is refused, the same Release brings it to 0 and
        // deletes the manager.
        FakeManager* manager = new FakeManager(m_calls);
        HRESULT hr = manager->QueryInterface(iid, ppv);
        manager->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Calls* m_calls;
};

// Each case runs in a process of its own: the settings are set before anything reads
// them, and the compressor sees a logs folder and an archive folder of its own.
class Compressor : public ::testing::Test {
protected:
    // The registry values must be in place before Create. A test adds its own settings after this
    // and before it creates the object.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        root = NewFolder("jp");
        logs = root + "/Logs/";
        mkdir(logs.c_str(), 0755);
        SetString(kLoggingKeyPath, L"DebugLogsPath", W(logs));
        SetDword(kCompressorKeyPath, L"CheckInterval", 3600000);
        SetDword(kCompressorKeyPath, L"CheckOldArcsInterval", 3600000);
    }
    // The compressor is released first, while the log server it may use is still registered; COM
    // is shut down last. Both guards matter, as a test may create no object or register no server.
    void TearDown() override {
        if (press)
            press->Release();
        if (cookie)
            CoRevokeClassObject(cookie);
        CoUninitialize();
    }
    // Called before Create by the test that expects Freeze and Unfreeze. Without it the manager
    // class is not registered in this process.
    void WithLogServer() {
        ASSERT_EQ(CoRegisterClassObject(CLSID_KRXELogManager, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        CoResumeClassObjects();
    }
    HRESULT Create() {
        CComObject<CJournalPress>* object = nullptr;
        HRESULT hr = CComObject<CJournalPress>::CreateInstance(&object);
        if (SUCCEEDED(hr)) {
            // CreateInstance returns the object with a count of zero, so this takes the fixture's
            // reference, which TearDown gives back. On failure the pointer stays null.
            object->AddRef();
            press = object;
        }
        return hr;
    }
    // Lists the archives in the folder of the current date as Linux paths. A folder that does not
    // exist yet gives an empty list, which tests use to show that nothing was rotated.
    std::vector<std::string> Archives() {
        std::vector<std::string> found;
        std::string arcs = logs + "Compressed/" + platform::ToUtf8(helpers::GetDateStamp());
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW(W(arcs + "/*.kvla").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            return found;
        // FindFirstFileW has already filled in the first match, so the body runs before the next
        // one is asked for.
        do
            found.push_back(arcs + "/" + platform::ToUtf8(data.cFileName));
        while (FindNextFileW(find, &data));
        FindClose(find);
        return found;
    }

    std::string root, logs;
    Calls calls;
    // The call list is declared earlier, so it is destroyed after the factory that holds its
    // address.
    FakeFactory factory{&calls};
    DWORD cookie = 0;
    CComObject<CJournalPress>* press = nullptr;
};

} // namespace

TEST_F(Compressor, FoldersAndStampsFollowTheSettings) {
    // With no archive path set, archives go below the logs folder, and the separator follows the
    // style of that path.
    EXPECT_EQ(helpers::GetArcsFolder(), W(logs) + L"Compressed/");
    SetString(kSuiteKeyPath, L"ArcsPath", L"D:\\Arcs");
    EXPECT_EQ(helpers::GetArcsFolder(), L"D:\\Arcs\\");
    SetString(kLoggingKeyPath, L"DebugLogsPath", L"C:\\L");
    // An empty archive path counts as not set: the result falls back to the logs folder, with the
    // missing separators added.
    SetString(kSuiteKeyPath, L"ArcsPath", L"");
    EXPECT_EQ(helpers::GetLogsFolder(), L"C:\\L\\");
    EXPECT_EQ(helpers::GetArcsFolder(), L"C:\\L\\Compressed\\");

    // 2012-12-31 23:59:07.250 as an OLE date.
    SYSTEMTIME t{2012, 12, 1, 31, 23, 59, 7, 250};
    DATE date = 0;
    SystemTimeToVariantTime(&t, &date);
    EXPECT_EQ(helpers::FormatDateStamp(date), L"2012.12.31");
    // An OLE date counts whole days, so subtracting 30 from 31 December gives 1 December.
    EXPECT_EQ(helpers::FormatDateStamp(date - 30), L"2012.12.01");
    EXPECT_EQ(helpers::GetDateStamp().size(), 10u);
    // Ten characters are a date such as 2012.12.31; nineteen add an underscore and the time, as in
    // 2012.12.31_23_59_07.
    EXPECT_EQ(helpers::GetDateTimeStamp().size(), 19u);
    // Only the part up to the dot is compared, which leaves the fraction of the second open.
    EXPECT_EQ(helpers::FormatPackTime(date).rfind(L"31.12.2012 23:59:07.", 0), 0u);
}

TEST_F(Compressor, MakeFoldersCreatesEveryMissingLevel) {
    std::wstring deep = W(root) + L"\\A\\B\\C";
    EXPECT_TRUE(helpers::MakeFolders(deep));
    EXPECT_TRUE(Exists(root + "/A/B/C"));
    // Asking for folders that already exist is a success, so callers need not check first.
    EXPECT_TRUE(helpers::MakeFolders(deep));
    WriteBytes(root + "/file", "x");
    // A plain file stands where a folder is needed, so the level below it cannot be made.
    EXPECT_FALSE(helpers::MakeFolders(W(root + "/file/sub")));
}

TEST_F(Compressor, DeferredListsRoundTripThroughTheRegistry) {
    SetDword(kCompressorKeyPath, L"MaxLogSize", 0);
    VARIANT lists[3];
    for (VARIANT& v : lists)
        VariantInit(&v);
    // The three lists run in parallel: one index gives the file to pack, the archive to put it in
    // and the entry name to store.
    helpers::MakeList({L"p1", L"p2"}, &lists[0]);
    helpers::MakeList({L"a1", L"a2"}, &lists[1]);
    helpers::MakeList({L"n1", L"n2"}, &lists[2]);
    helpers::ApplyDeffered(&lists[0], &lists[1], &lists[2]);
    EXPECT_EQ(ReadMulti(L"PackPath"), L"p1|p2");
    VARIANT back[3];
    for (VARIANT& v : back)
        VariantInit(&v);
    helpers::GetDeffered(&back[0], &back[1], &back[2]);
    EXPECT_EQ(helpers::ListStrings(&back[2]), (std::vector<std::wstring>{L"n1", L"n2"}));
    VARIANT empty;
    VariantInit(&empty);
    helpers::ApplyDeffered(&empty, &empty, &empty);
    EXPECT_EQ(ReadMulti(L"PackArcPath"), L"");
    // Frees the storage the filled variants own.
    for (int i = 0; i < 3; ++i) {
        VariantClear(&lists[i]);
        VariantClear(&back[i]);
    }
}

TEST_F(Compressor, CheckRotatesLogsIntoADatedArchiveUnderFreeze) {
    WithLogServer();
    std::string a = LogText(30000, 1), b = LogText(100, 2);
    WriteBytes(logs + "MailHost.log", a);
    WriteBytes(logs + "Keeper.log", b);
    WriteBytes(logs + "notes.txt", "not a log");
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(press->OnCheck(), S_OK);

    std::vector<std::string> archives = Archives();
    // Both logs go into one archive per check, not one each.
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_FALSE(Exists(logs + "MailHost.log"));
    EXPECT_TRUE(Exists(logs + "notes.txt"));
    std::string out = root + "/out/";
    mkdir(out.c_str(), 0755);
    // The entries come back under the plain log names, without the suffix that a moved file
    // carries.
    EXPECT_EQ(ZLibEngineFilesList().ExtractAll(W(archives[0]).c_str(), W(out).c_str(), false), 0);
    EXPECT_EQ(ReadBytes(out + "MailHost.log"), a);
    EXPECT_EQ(ReadBytes(out + "Keeper.log"), b);
    {
        std::lock_guard<std::mutex> guard(calls.lock);
        // Two logs with one Freeze and one Unfreeze each make four lines. The loop accepts them in
        // any order, so the sequence is not fixed here.
        EXPECT_EQ(calls.lines.size(), 4u);
        for (const std::wstring& line : calls.lines)
            EXPECT_TRUE(line == L"Freeze MailHost.log" || line == L"Unfreeze MailHost.log" ||
                        line == L"Freeze Keeper.log" || line == L"Unfreeze Keeper.log")
                << platform::ToUtf8(line);
    }
    // The packed files stay listed until the next check's deferred pass drops them.
    EXPECT_NE(ReadMulti(L"PackPath").find(L"MailHost.log"), std::wstring::npos);
    // The deferred pass runs although this check then fails for want of logs: the list below is
    // empty afterwards. An error from OnCheck does not mean that nothing was done.
    EXPECT_EQ(press->OnCheck(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)); // no *.log left
    EXPECT_EQ(ReadMulti(L"PackPath"), L"");
}

// Module log lines carry NUL filler; the rotation must pack the whole text.
TEST_F(Compressor, AModuleLogWithNulFillerIsArchivedWhole) {
    std::string bytes = logtest::ModuleLogWithFillerAtTheWindowStart();
    // An empty sample would make the comparison at the end meaningless.
    ASSERT_FALSE(bytes.empty());
    WriteBytes(logs + "MailHost.log", bytes);
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(press->OnCheck(), S_OK);
    std::vector<std::string> archives = Archives();
    ASSERT_EQ(archives.size(), 1u);
    std::string out = root + "/out/";
    mkdir(out.c_str(), 0755);
    EXPECT_EQ(ZLibEngineFilesList().ExtractAll(W(archives[0]).c_str(), W(out).c_str(), false), 0);
    std::string back = ReadBytes(out + "MailHost.log");
    EXPECT_EQ(back.size(), bytes.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole text with its NULs.
    EXPECT_TRUE(back == bytes);
}

// A log that a writer holds without delete sharing is moved once the writer lets go
// within the wait, and otherwise left live and whole: never copied, so no line is
// archived twice.
TEST_F(Compressor, ALogHeldByAWriterIsMovedWhenFreeAndNeverCopied) {
    std::string released = LogText(5000, 3), kept = LogText(4000, 4);
    WriteBytes(logs + "Released.log", released);
    WriteBytes(logs + "Kept.log", kept);
    // Leaving out FILE_SHARE_DELETE blocks a rename for as long as the handle is open.
    const DWORD kLineWriter = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE briefly = CreateFileW(W(logs + "Released.log").c_str(), FILE_APPEND_DATA, kLineWriter, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE always = CreateFileW(W(logs + "Kept.log").c_str(), FILE_APPEND_DATA, kLineWriter, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(briefly, INVALID_HANDLE_VALUE);
    ASSERT_NE(always, INVALID_HANDLE_VALUE);
    // Lets go of one log after 300 ms, while the check may be waiting for it. The lambda works on
    // locals by reference, so the thread is joined before they go away.
    std::thread writer([&] {
        Sleep(300);
        CloseHandle(briefly);
    });
    ASSERT_EQ(Create(), S_OK);
    // A log that stays locked does not fail the check; the result is still S_OK.
    EXPECT_EQ(press->OnCheck(), S_OK);
    writer.join();
    // This handle stays open past the check, so no wait inside OnCheck can outlast it.
    CloseHandle(always);

    EXPECT_FALSE(Exists(logs + "Released.log"));
    EXPECT_EQ(ReadBytes(logs + "Kept.log"), kept);
    std::vector<std::string> archives = Archives();
    ASSERT_EQ(archives.size(), 1u);
    std::vector<std::wstring> lines;
    ZLibEngineFilesList().PrintList(W(archives[0]).c_str(), lines);
    // The heading plus one entry: the held log did not get into the archive.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(L"Released.log\t", 0), 0u);
    std::string out = root + "/out/";
    mkdir(out.c_str(), 0755);
    EXPECT_EQ(ZLibEngineFilesList().ExtractAll(W(archives[0]).c_str(), W(out).c_str(), false), 0);
    EXPECT_EQ(ReadBytes(out + "Released.log"), released);
    // The held log is not queued for the deferred pass either, so a later rotation takes it from
    // the logs folder as usual.
    EXPECT_EQ(ReadMulti(L"PackOrigPath").find(L"Kept.log"), std::wstring::npos);
}

TEST_F(Compressor, DeferredPassPacksWhatARotationLeftAndKeepsUnopenableFiles) {
    std::string dated = logs + "Compressed/2026.01.01/";
    // The path is passed without its trailing slash.
    ASSERT_TRUE(helpers::MakeFolders(W(dated.substr(0, dated.size() - 1))));
    // The name of a moved log is the original name followed by the stem of its archive.
    std::string moved = dated + "a.log2026.01.01_10_00_00";
    std::string archive = dated + "2026.01.01_10_00_00.kvla";
    WriteBytes(moved, "left behind\r\n");
    std::string missingArchive = dated + "2026.01.01_11_00_00.kvla";
    VARIANT lists[3];
    for (VARIANT& v : lists)
        VariantInit(&v);
    // The first pair can be packed. The second names a file that is not on disk, so opening it
    // must fail.
    helpers::MakeList({W(moved), W(dated + "gone.log")}, &lists[0]);
    helpers::MakeList({W(archive), W(missingArchive)}, &lists[1]);
    helpers::MakeList({L"a.log", L"gone.log"}, &lists[2]);
    helpers::ApplyDeffered(&lists[0], &lists[1], &lists[2]);
    // An empty log keeps OnCheck from returning the not-found error and gives the rotation nothing
    // to move.
    WriteBytes(logs + "x.log", "");
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(press->OnCheck(), S_OK);
    EXPECT_FALSE(Exists(moved));
    EXPECT_TRUE(Exists(missingArchive));
    // The archive for the missing file is created before its source is opened, so an empty file
    // remains.
    EXPECT_EQ(LongPathFile(W(missingArchive)).GetSize(), 0u);
    std::vector<std::wstring> lines;
    ZLibEngineFilesList().PrintList(W(archive).c_str(), lines);
    ASSERT_EQ(lines.size(), 2u);
    // The entry carries the name from the third list, not the longer name of the moved file.
    EXPECT_EQ(lines[1].rfind(L"a.log\t", 0), 0u);
    // Both pairs have left the list, including the one whose file could not be opened.
    EXPECT_EQ(ReadMulti(L"PackPath"), L"");
    for (VARIANT& v : lists)
        VariantClear(&v);
}

TEST_F(Compressor, ListsOfDifferentLengthsAreLeftAlone) {
    VARIANT lists[3];
    for (VARIANT& v : lists)
        VariantInit(&v);
    std::string file = root + "/keep.log";
    WriteBytes(file, "x");
    helpers::MakeList({W(file)}, &lists[0]);
    // Two archives stand against one file and one name, so an index no longer identifies a
    // complete job.
    helpers::MakeList({W(root + "/a.kvla"), W(root + "/b.kvla")}, &lists[1]);
    helpers::MakeList({L"keep.log"}, &lists[2]);
    helpers::ApplyDeffered(&lists[0], &lists[1], &lists[2]);
    WriteBytes(logs + "x.log", "");
    ASSERT_EQ(Create(), S_OK);
    press->OnCheck();
    EXPECT_TRUE(Exists(file));
    EXPECT_FALSE(Exists(root + "/a.kvla"));
    // Nothing is packed or created, and the stored list keeps its content instead of being
    // cleared.
    EXPECT_EQ(ReadMulti(L"PackPath"), W(file));
    for (VARIANT& v : lists)
        VariantClear(&v);
}

TEST_F(Compressor, BelowTheSizeLimitTheFirstCheckOnlySchedulesThePackTime) {
    SetDword(kCompressorKeyPath, L"MaxLogSize", 1000000);
    WriteBytes(logs + "MailHost.log", "small\r\n");
    ASSERT_EQ(Create(), S_OK);
    // Taken before the check, so the scheduled time can be compared with a moment that is
    // certainly not later than the check's own.
    double before = helpers::GetNowAsDate();
    EXPECT_EQ(press->OnCheck(), S_OK);
    EXPECT_TRUE(Exists(logs + "MailHost.log"));
    EXPECT_TRUE(Archives().empty());
    // The next pack time lies a day ahead. The tolerance of 0.001 day is about 86 seconds.
    EXPECT_GE(helpers::GetLastPackTime(), before + 1 - 0.001);
    // Not yet due: nothing changes.
    double due = helpers::GetLastPackTime();
    EXPECT_EQ(press->OnCheck(), S_OK);
    EXPECT_EQ(helpers::GetLastPackTime(), due);
    // Once due, the logs are rotated and the next time is set.
    helpers::SetLastPackTime(helpers::GetNowAsDate() - 0.5);
    EXPECT_EQ(press->OnCheck(), S_OK);
    EXPECT_FALSE(Exists(logs + "MailHost.log"));
    EXPECT_EQ(Archives().size(), 1u);
}

TEST_F(Compressor, EmptyLogsRotateNothing) {
    WriteBytes(logs + "MailHost.log", "");
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(press->OnCheck(), S_OK);
    EXPECT_TRUE(Exists(logs + "MailHost.log"));
    // The time stays at zero, so a check that finds only empty logs schedules nothing.
    EXPECT_EQ(helpers::GetLastPackTime(), 0.0);
}

TEST_F(Compressor, RotationWithoutLogServerStillMovesEveryLog) {
    WriteBytes(logs + "MailHost.log", "text\r\n");
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(press->OnCheck(), S_OK);
    EXPECT_FALSE(Exists(logs + "MailHost.log"));
    EXPECT_EQ(Archives().size(), 1u);
    // The fake factory was not registered, so the rotation went on without freezing a log.
    EXPECT_TRUE(calls.lines.empty());
}

TEST_F(Compressor, WrongListTypeFailsTheCreation) {
    // A deferred list that holds a number instead of text.
    VARIANT number[3];
    for (VARIANT& v : number)
        VariantInit(&v);
    // The tag decides which member is valid, so it is set together with the number. Such a variant
    // owns no memory and needs no clearing.
    V_VT(&number[0]) = VT_I4;
    V_I4(&number[0]) = 5;
    helpers::ApplyDeffered(&number[0], &number[1], &number[2]);
    // The lists are read during creation, so a value of the wrong type shows up here and not in
    // the first check.
    EXPECT_EQ(Create(), E_INVALIDARG);
    EXPECT_EQ(press, nullptr);
}

TEST_F(Compressor, MovedNameUsesTheArchiveStem) {
    EXPECT_EQ(CLogs::BaseOf(L"C:\\Logs\\Compressed\\2024.01.31\\2024.01.31_12_00_00.kvla"),
              L"2024.01.31_12_00_00");
    EXPECT_EQ(CLogs::BaseOf(L"C:\\x\\noext"), L"noext");
    // Without a folder separator the name is returned whole, extension included; with one, the
    // text between the last separator and the extension is returned.
    EXPECT_EQ(CLogs::BaseOf(L"plain.kvla"), L"plain.kvla");
    // The folder keeps its trailing separator, so a file name can be appended directly.
    EXPECT_EQ(CLogs::ArchiveFolderOf(L"C:\\x\\a.kvla"), L"C:\\x\\");
}

TEST_F(Compressor, PruningByAgeAndBySize) {
    SetDword(kCompressorKeyPath, L"DeleteOldArcsInterval", 7);
    SetDword(kCompressorKeyPath, L"MaxArcsSize", 100);
    std::string arcs = logs + "Compressed/";
    // Read once, so that the folder names made below all count back from the same moment.
    double now = helpers::GetNowAsDate();
    auto day = [&](double offset) { return platform::ToUtf8(helpers::FormatDateStamp(now - offset)); };
    // Age removes the folders of day 30 and day 7, the latter lying exactly on the limit. The
    // other archives total 180 KiB against a limit of 100: dropping a.kvla leaves 120, dropping
    // b.kvla leaves 60, and c.kvla stays. The files are all new, so their age can come only from
    // the folder names.
    struct Item {
        double age;
        const char* name;
        size_t size;
    } items[] = {{30, "old.kvla", 10},     {7, "cutoff.KvLa", 10},   {6, "a.kvla", 60 * 1024},
                 {5, "b.kvla", 60 * 1024}, {4, "c.kvla", 60 * 1024}, {5, "keep.zip", 5}};
    for (const Item& item : items) {
        // Succeeds in the first round only; after that the folder exists and the call has no
        // effect.
        mkdir((arcs).c_str(), 0755);
        mkdir((arcs + day(item.age)).c_str(), 0755);
        WriteBytes(arcs + day(item.age) + "/" + item.name, std::string(item.size, 'z'));
    }
    // A link out of the archive folder is never followed.
    std::string outside = NewFolder("outside");
    WriteBytes(outside + "/victim.kvla", "v");
    ASSERT_EQ(symlink(outside.c_str(), (arcs + "link").c_str()), 0);
    ASSERT_EQ(Create(), S_OK);
    EXPECT_EQ(press->OnCheckOldArcs(), S_OK);
    EXPECT_FALSE(Exists(arcs + day(30)));
    // The archive in this folder has an extension in mixed case, so the match ignores case.
    EXPECT_FALSE(Exists(arcs + day(7)));
    EXPECT_FALSE(Exists(arcs + day(6) + "/a.kvla"));
    EXPECT_FALSE(Exists(arcs + day(5) + "/b.kvla"));
    // Other file types are left in place, and because this one remains, its folder does too.
    EXPECT_TRUE(Exists(arcs + day(5) + "/keep.zip"));
    EXPECT_TRUE(Exists(arcs + day(4) + "/c.kvla"));
    // A folder goes away once its last archive is deleted.
    EXPECT_FALSE(Exists(arcs + day(6)));
    EXPECT_TRUE(Exists(outside + "/victim.kvla"));
}

TEST_F(Compressor, PruningSwitchedOffTouchesNothing) {
    std::string arcs = logs + "Compressed/2000.01.01/";
    ASSERT_TRUE(helpers::MakeFolders(W(arcs.substr(0, arcs.size() - 1))));
    WriteBytes(arcs + "a.kvla", "x");
    ASSERT_EQ(Create(), S_OK);
    // Neither the age limit nor the size limit is set here, so even an archive in a folder dated
    // 2000 stays.
    EXPECT_EQ(press->OnCheckOldArcs(), S_OK);
    EXPECT_TRUE(Exists(arcs + "a.kvla"));
}

TEST_F(Compressor, ArchiveDateIsTheHoldingFolderName) {
    EXPECT_EQ(CJournalPress::ArcDateOf(L"C:\\L\\Compressed\\2012.12.31\\a.kvla"), L"2012.12.31");
    // The name of the holding folder is returned as it is, without a test that it looks like a
    // date.
    EXPECT_EQ(CJournalPress::ArcDateOf(L"C:\\L\\Compressed\\a.kvla"), L"Compressed");
}

TEST_F(Compressor, ModuleRegistersAndIsCreatedByItsClassId) {
    std::string out;
    // Registration runs in a separate program, so it has to reach this process through the
    // registry. Its output is shown if it fails.
    ASSERT_EQ(testsupport::RunCommand(
                  testsupport::BinPath("regsvr") + " " + testsupport::BinPath("JournalPress.so"), &out),
              0)
        << out;
    IUnknown* unknown = nullptr;
    // Unlike the fixture's Create, this finds the class by its id.
    ASSERT_EQ(CoCreateInstance(CLSID_JournalPress, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&unknown)),
              S_OK);
    IDispatch* dispatch = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    // Starts at 7 so that the 0 expected below can only come from the call.
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    dispatch->Release();
    // The last release stops both workers and returns.
    unknown->Release();
}
