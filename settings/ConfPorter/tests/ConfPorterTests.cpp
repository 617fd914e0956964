// The ConfPorter component through COM: registration, export and import of the
// configuration, group list files carried in the text, and hostile texts.
#include "platform/com/Atl.h"
#include "platform/file/File.h"
#include "settings/ConfPorter/ConfPorter.h"
#include "settings/ConfPorter/ConfigTree.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include "settings/ConfPorter/tests/ConfTestSupport.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

using namespace conftest;

namespace {

// A file that cannot be opened gives "", the same as an empty one; use Exists() where the
// difference matters.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes the text as UTF-16LE exactly as passed: a byte order mark or line ends must be part of
// the text. The folder is created first because ofstream does not create one.
void WriteList(const std::wstring& windowsPath, const std::wstring& text) {
    std::string path = platform::ToLinuxPath(windowsPath);
    std::string folder = path.substr(0, path.rfind('/'));
    testsupport::RunCommand("mkdir -p '" + folder + "'");
    std::ofstream(path, std::ios::binary) << platform::ToUtf16LE(text);
}

// GetErrorInfo hands over the thread's error object and clears it, so the description can be read
// once per failure, right after the failing call on the same thread. Gives "" when there is none.
std::wstring ErrorDescription() {
    IErrorInfo* info = nullptr;
    std::wstring text;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        info->GetDescription(&description);
        if (description)
            text = description;
        SysFreeString(description);
        info->Release();
    }
    return text;
}

SAFEARRAY* Strings(const std::vector<std::wstring>& items) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        BSTR s = SysAllocString(items[i].c_str());
        // SafeArrayPutElement stores a copy of the string, so the local one is freed here. The
        // caller destroys the array.
        SafeArrayPutElement(array, &i, s);
        SysFreeString(s);
    }
    return array;
}

class ConfPorterTest : public ::testing::Test {
protected:
    // The order is fixed: the library is registered in the test machine's registry before
    // CoCreateInstance looks its class up there, and COM is initialised before either. The machine
    // member exists by then, since members are constructed before SetUp runs.
    void SetUp() override {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        std::string out;
        ASSERT_EQ(0, testsupport::RunCommand(
                         testsupport::BinPath("regsvr") + " " + testsupport::BinPath("ConfPorter.so"), &out))
            << out;
        ASSERT_EQ(S_OK, porter.CoCreateInstance(CLSID_ConfPorterImpl, nullptr, CLSCTX_INPROC_SERVER));
        app = SysAllocString(kApp.c_str());
    }
    void TearDown() override {
        SysFreeString(app);
        // Released by hand because the member's destructor runs only after TearDown, when COM is
        // already uninitialised.
        porter.Release();
        CoUninitialize();
    }

    std::wstring Save() {
        BSTR text = nullptr;
        // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT.
        // After a failure the result is normally "" and the test goes on.
        EXPECT_EQ(S_OK, porter->SaveToFile(&text, app));
        std::wstring result = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
        SysFreeString(text);
        return result;
    }
    // The buffer goes in and out: the method may replace the string, so whatever comes back is
    // copied and freed here. The caller's text is overwritten even when the call fails.
    HRESULT Append(const std::vector<std::wstring>& paths, std::wstring* text) {
        BSTR buffer = SysAllocString(text->c_str());
        SAFEARRAY* array = Strings(paths);
        HRESULT hr = porter->AppendGroupsList(array, &buffer);
        SafeArrayDestroy(array);
        *text = buffer ? buffer : L"";
        SysFreeString(buffer);
        return hr;
    }
    HRESULT Erase(std::wstring* text) {
        BSTR buffer = SysAllocString(text->c_str());
        HRESULT hr = porter->EraseGroupsList(&buffer);
        *text = buffer ? buffer : L"";
        SysFreeString(buffer);
        return hr;
    }
    HRESULT Load(const std::wstring& text) {
        // Takes the length from the text instead of looking for a terminator, so an embedded null
        // character would reach the component too.
        BSTR buffer = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        HRESULT hr = porter->LoadFromFile(buffer, app);
        SysFreeString(buffer);
        return hr;
    }
    std::wstring ListFolder() { return L"C:\\Program Files\\Kyrix\\Groups"; }

    testsupport::TestMachine machine;
    CComPtr<IConfPorterImpl> porter;
    BSTR app = nullptr;
};

std::wstring ReadHkcr(const std::wstring& path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"<no key>";
    wchar_t buffer[512] = {};
    // Leaves room for one character: registry strings need not end in a null, and the zeroed rest
    // of the buffer then terminates the text.
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? buffer : L"<no value>";
}

} // namespace

// A null value name in the table reads the key's default value. The bracketed texts ReadHkcr
// returns for a missing key or value show up in the failure message, so one run reports every
// wrong entry.
TEST_F(ConfPorterTest, RegistersItsClassAndAppId) {
    const std::wstring clsid = L"CLSID\\{795AEE8A-FD67-4C14-8354-7297745975F2}";
    struct Case {
        std::wstring key;
        const wchar_t* value;
        std::wstring expected;
    };
    const Case cases[] = {
        {clsid, nullptr, L"ConfPorterImpl Class"},
        {clsid + L"\\InprocServer32", L"ThreadingModel", L"Both"},
        {clsid + L"\\ProgID", nullptr, L"ConfPorter.ConfPorterImpl.1"},
        {clsid + L"\\VersionIndependentProgID", nullptr, L"ConfPorter.ConfPorterImpl"},
        {clsid, L"AppID", L"{1E2E5F5F-33F0-410E-A262-C4DC80C06558}"},
        {L"ConfPorter.ConfPorterImpl\\CurVer", nullptr, L"ConfPorter.ConfPorterImpl.1"},
        {L"AppID\\{1E2E5F5F-33F0-410E-A262-C4DC80C06558}", nullptr, L"ConfPorter"},
        {L"AppID\\ConfPorter.DLL", L"AppID", L"{1E2E5F5F-33F0-410E-A262-C4DC80C06558}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ReadHkcr(c.key, c.value)) << platform::ToUtf8(c.key);
    // Resolves the ProgID without a version number, which depends on more than the class key
    // itself.
    CLSID byProgId{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"ConfPorter.ConfPorterImpl", &byProgId));
    EXPECT_TRUE(IsEqualGUID(CLSID_ConfPorterImpl, byProgId));
}

// Reads the same registry through a tree of its own and expects the component to return that text
// unchanged, so the exported format itself is not checked here.
TEST_F(ConfPorterTest, SaveToFileHandsBackTheTreesText) {
    WriteSampleConfiguration();
    std::wstring text = Save();
    CConfigTree tree(kApp);
    tree.ReadFromRegistry();
    BSTR expected = nullptr;
    tree.SaveToXmlString(&expected);
    EXPECT_EQ(std::wstring(expected), text);
    SysFreeString(expected);
    // A null output pointer is accepted and still gives S_OK.
    EXPECT_EQ(S_OK, porter->SaveToFile(nullptr, app));
}

TEST_F(ConfPorterTest, LoadFromFileRefusesTextsAndLeavesTheRegistry) {
    WriteSampleConfiguration();
    Snapshot before = TakeSnapshot();
    // Three reasons for refusal: text that is not XML, a document type with an external entity,
    // and a well-formed document whose key lies outside the application path. All must give the
    // same code and leave the snapshot unchanged.
    const std::wstring texts[] = {
        L"not xml",
        L"<!DOCTYPE Config [<!ENTITY e SYSTEM "
        L"\"file:///etc/passwd\">]><Config><Key><Name>&e;</Name></Key></Config>",
        L"<Config><Key><Name>SOFTWARE\\Other</Name></Key></Config>",
    };
    for (const std::wstring& text : texts) {
        EXPECT_EQ(CONFTREE_E_FAILED, Load(text));
        EXPECT_NE(std::wstring::npos, ErrorDescription().find(L"not imported"));
        EXPECT_EQ(before, TakeSnapshot());
    }
    // A null BSTR stands for an empty string in COM, which holds no configuration document either.
    BSTR none = nullptr;
    EXPECT_EQ(CONFTREE_E_FAILED, porter->LoadFromFile(none, app));
    EXPECT_EQ(before, TakeSnapshot());
}

TEST_F(ConfPorterTest, AnImportNeverChangesTheInstallationsAdministrationValues) {
    WriteSampleConfiguration();
    const std::wstring rpc = kApp + L"\\AdminGate\\RPC";
    SetString(rpc, L"AdministratorsGroup", L"admins");
    SetDword(rpc, L"MaxConnections", 7);
    // Exported here, the group is edited in the text and a value added; the import
    // takes the rest of the configuration and keeps the installed values.
    std::wstring text = Save();
    size_t at = text.find(L"admins");
    // Shows that the export does carry the group. Without this check the kept value could simply
    // mean that the text never mentioned it.
    ASSERT_NE(std::wstring::npos, at);
    text.replace(at, 6, L"users");
    // Set after the export, so the text does not contain it and an import that replaces the key's
    // contents must drop it.
    SetString(kApp + L"\\Settings", L"AfterExport", L"gone after the import");
    ASSERT_EQ(S_OK, Load(text));
    // The text now says "users"; "admins" can only come from what was installed before the import.
    EXPECT_EQ(L"admins", GetString(rpc, L"AdministratorsGroup"));
    auto count = Get(rpc, L"MaxConnections");
    ASSERT_EQ(DWORD(REG_DWORD), count.first);
    EXPECT_EQ(7u, *reinterpret_cast<const DWORD*>(count.second.data()));
    EXPECT_EQ(L"", GetString(kApp + L"\\Settings", L"AfterExport")); // the rest was replaced
}

TEST(ConfPorterLog, FailuresAreLoggedWithTheirSignedCode) {
#ifndef CONFPORTER_HAS_LOGGING
    GTEST_SKIP() << "this build has no module logger";
#else
    // This test does not use the fixture, so it sets up its own machine, registration and COM. The
    // logging values are written before the component is created.
    testsupport::TestMachine machine;
    const std::wstring logging = L"SOFTWARE\\Norvane\\Strata Suite\\Logging";
    SetDword(logging, L"DumpToLog", 3);
    SetString(logging, L"DebugLogsPath", platform::FromUtf8(machine.path("logs")));
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     testsupport::BinPath("regsvr") + " " + testsupport::BinPath("ConfPorter.so"), &out))
        << out;
    {
        // The inner scope releases the component before CoUninitialize at the end of the test.
        CComPtr<IConfPorterImpl> porter;
        ASSERT_EQ(S_OK, porter.CoCreateInstance(CLSID_ConfPorterImpl, nullptr, CLSCTX_INPROC_SERVER));
        BSTR text = SysAllocString(L"not xml");
        BSTR app = SysAllocString(kApp.c_str());
        EXPECT_EQ(CONFTREE_E_FAILED, porter->LoadFromFile(text, app));
        SysFreeString(text);
        SysFreeString(app);
    }
    // The logger writes from its own thread; wait (bounded) for the line to arrive.
    const std::string wanted = "Error in CConfPorterImpl::LoadFromFile: -2000001";
    std::string log;
    // At most 200 rounds of 50 ms, so about 10 seconds. The file is read whole each time, and a
    // log that does not exist yet reads as "".
    for (int i = 0; i < 200 && log.find(wanted) == std::string::npos; ++i) {
        usleep(50 * 1000);
        log = ReadBytes(machine.path("logs/ConfPorter.log"));
    }
    EXPECT_NE(std::string::npos, log.find(wanted)) << log;
    EXPECT_NE(std::string::npos, log.find("Log started"));
    EXPECT_NE(std::string::npos, log.find("Entering CConfPorterImpl::LoadFromFile"));
    CoUninitialize();
#endif
}

TEST_F(ConfPorterTest, ApplicationPathsOutsideTheRootAreRefused) {
    WriteSampleConfiguration();
    SetDword(L"SOFTWARE\\Other", L"Keep", 1);
    Snapshot before = TakeSnapshot(L"SOFTWARE");
    const std::wstring text = Save();
    // Covers an empty path, a parent, a sibling, a key that merely starts with the same
    // characters, a doubled backslash and forward slashes. A plain prefix comparison would let the
    // kApp + L"X" case through.
    const std::wstring paths[] = {L"",
                                  L"SOFTWARE",
                                  L"SOFTWARE\\Other",
                                  kApp + L"X",
                                  kApp + L"\\\\Settings",
                                  L"SOFTWARE/Norvane/Kyrix for Exchange"};
    for (const std::wstring& path : paths) {
        SCOPED_TRACE(platform::ToUtf8(path));
        BSTR p = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
        BSTR out = nullptr;
        EXPECT_EQ(E_INVALIDARG, porter->SaveToFile(&out, p));
        // A refused export must leave the output pointer untouched, so the caller has nothing to
        // free.
        EXPECT_EQ(nullptr, out);
        BSTR t = SysAllocString(text.c_str());
        EXPECT_EQ(E_INVALIDARG, porter->LoadFromFile(t, p));
        EXPECT_NE(std::wstring::npos, ErrorDescription().find(L"application root"));
        SysFreeString(t);
        SysFreeString(p);
    }
    // The snapshot covers all of SOFTWARE, so a change to the sibling key would show as well.
    EXPECT_EQ(before, TakeSnapshot(L"SOFTWARE"));

    // A subtree of the application may be moved on its own.
    BSTR settings = SysAllocString((kApp + L"\\Settings").c_str());
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, porter->SaveToFile(&out, settings));
    // One value from inside the subtree must be there and a key from outside it must not, which
    // shows that the export starts at the given path and not at the application root.
    EXPECT_NE(std::wstring::npos, std::wstring(out).find(L"AdminMail"));
    EXPECT_EQ(std::wstring::npos, std::wstring(out).find(L"Quarantine"));
    SysFreeString(out);
    SysFreeString(settings);
}

TEST_F(ConfPorterTest, AppendGroupsListAddsConfiguredFilesInTheCallersOrder) {
    WriteSampleConfiguration();
    const std::wstring sales = L"C:\\Program Files\\Kyrix\\Groups\\sales.lst";
    const std::wstring empty = L"C:\\Lists\\empty.lst";
    const std::wstring secret = L"C:\\Secret\\passwords.txt";
    // A file is carried only if a group's List value names it. These two lines make empty.lst and
    // missing.lst eligible, so they test an empty and an absent file; no group names the secret
    // file.
    SetString(kApp + L"\\Groups\\Empty", L"List", empty);
    SetString(kApp + L"\\Groups\\Gone", L"List", L"C:\\Lists\\missing.lst");
    WriteList(sales, L"\xfeff*@sales.example\r\nboss@example.test\r\n");
    WriteList(empty, L"");
    WriteList(secret, L"\xfefftop secret");

    std::wstring text = Save();
    // The number in GROUP_INFO_FILE_<n> is the position in this array: sales 0, missing 1, empty
    // 2, secret 3. Skipped entries leave gaps instead of moving later numbers down.
    ASSERT_EQ(S_OK, Append({sales, L"C:\\Lists\\missing.lst", empty, secret, L""}, &text));
    CXmlConfigDocument doc;
    ASSERT_EQ(S_OK, doc.LoadText(text));
    CConfKeyMap map;
    ASSERT_EQ(S_OK, doc.FillTree(map));
    // The byte order mark is gone and each CR LF has become LF. The whole value map is compared,
    // so a second value under the key would fail too.
    EXPECT_EQ((CConfValueMap{{sales, L"*@sales.example\nboss@example.test\n"}}), map[L"GROUP_INFO_FILE_0"]);
    EXPECT_EQ((CConfValueMap{{empty, L""}}), map[L"GROUP_INFO_FILE_2"]);
    // Uses count() because operator[] would insert the key it asks about.
    EXPECT_EQ(0u, map.count(L"GROUP_INFO_FILE_1"));
    EXPECT_EQ(0u, map.count(L"GROUP_INFO_FILE_3")) << "a file no group names is not read";
    EXPECT_EQ(std::wstring::npos, text.find(L"top secret"));
    EXPECT_NE(std::wstring::npos, text.find(L"</Key>\n\t<Key>\n\t<Name>GROUP_INFO_FILE_0</Name><PropName>"));
}

// Each failure has its own code: E_FAIL for text that does not parse, E_POINTER for a missing
// Config element or null arguments, and DISP_E_TYPEMISMATCH for an array of another element type.
TEST_F(ConfPorterTest, AppendGroupsListFailures) {
    WriteSampleConfiguration();
    const std::wstring sales = L"C:\\Program Files\\Kyrix\\Groups\\sales.lst";
    WriteList(sales, L"x");
    std::wstring text = L"not xml";
    EXPECT_EQ(E_FAIL, Append({sales}, &text));
    text = L"<Other/>";
    // The file is named by no group, so nothing needs a Config element and the call succeeds. The
    // next call reuses the returned text with a file that is to be added, and only then does the
    // missing element matter.
    EXPECT_EQ(S_OK, Append({L"C:\\none.lst"}, &text)) << "nothing to add: the text comes back";
    EXPECT_EQ(E_POINTER, Append({sales}, &text));
    EXPECT_EQ(E_POINTER, porter->AppendGroupsList(nullptr, nullptr));
    text = L"<Config/>";
    SAFEARRAY* numbers = SafeArrayCreateVector(VT_I4, 0, 2);
    BSTR buffer = SysAllocString(text.c_str());
    EXPECT_EQ(DISP_E_TYPEMISMATCH, porter->AppendGroupsList(numbers, &buffer)) << "not an array of strings";
    SysFreeString(buffer);
    SafeArrayDestroy(numbers);
}

TEST_F(ConfPorterTest, EraseGroupsListWritesListFilesIntoTheListFolder) {
    WriteSampleConfiguration();
    const std::wstring folder = ListFolder();
    // Entry 0 names a file in another folder, 1 has empty text, 2 names a file that already
    // exists, and 3 and 4 try to leave the list folder with "..". The two ordinary keys must
    // survive, and the Sales group refers to the file of entry 0.
    std::wstring text =
        L"<?xml version='1.0' encoding='UTF-8'?><Config>"
        L"<Key><Name>" +
        kApp +
        L"\\Groups\\Sales</Name><PropName>List</PropName><PropVal>D:\\Elsewhere\\sales.lst</PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_0</Name><PropName>D:\\Elsewhere\\sales.lst</PropName><PropVal>a\nb</"
        L"PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_1</Name><PropName>" +
        folder +
        L"\\empty.lst</PropName><PropVal></PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_2</Name><PropName>" +
        folder +
        L"\\kept.lst</PropName><PropVal>new</PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_3</Name><PropName>" +
        folder +
        L"\\..</PropName><PropVal>x</PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_4</Name><PropName>../../etc/evil</PropName><PropVal>x</PropVal></Key>"
        L"<Key><Name>" +
        kApp +
        L"\\Two</Name><PropName>A</PropName><PropVal>1</PropVal><PropName>B</PropName><PropVal>2</PropVal></"
        L"Key>"
        L"</Config>";
    // Must exist before the call; its old content shows later that entry 2 was not written.
    WriteList(folder + L"\\kept.lst", L"old");
    ASSERT_EQ(S_OK, Erase(&text));

    std::string lists = platform::ToLinuxPath(folder);
    // The literal is split because a hex escape takes every hex digit that follows: L"\xfeffa"
    // would read the "a" as part of the number. The expected bytes show LF turned into CR LF, a
    // line end after the last line and a byte order mark in front.
    EXPECT_EQ(platform::ToUtf16LE(L"\xfeff"
                                  L"a\r\nb\r\n"),
              ReadBytes(lists + "/sales.lst"));
    EXPECT_FALSE(Exists(platform::ToLinuxPath(L"D:\\Elsewhere\\sales.lst")))
        << "never written outside the list folder";
    // Checked before the content, since ReadBytes gives "" for a missing file too. An empty list
    // gets no byte order mark.
    EXPECT_TRUE(Exists(lists + "/empty.lst"));
    EXPECT_EQ("", ReadBytes(lists + "/empty.lst"));
    EXPECT_EQ(platform::ToUtf16LE(L"old"), ReadBytes(lists + "/kept.lst"))
        << "an existing file is not overwritten";
    EXPECT_FALSE(Exists(platform::ToLinuxPath(L"C:\\etc\\evil")));
    // Looks below the machine's root as well as on its C: drive, because "../../etc/evil" could
    // resolve against either.
    EXPECT_FALSE(Exists(machine.root() + "/etc/evil"));

    CXmlConfigDocument doc;
    ASSERT_EQ(S_OK, doc.LoadText(text));
    CConfKeyMap map;
    ASSERT_EQ(S_OK, doc.FillTree(map));
    // Only the group's List value changes, from D:\Elsewhere\sales.lst to the same file name in
    // the list folder. The key Two checks that several values of one key come through in place.
    CConfKeyMap expected{
        {kApp + L"\\Groups\\Sales", {{L"List", folder + L"\\sales.lst"}}},
        {kApp + L"\\Two", {{L"A", L"1"}, {L"B", L"2"}}},
    };
    EXPECT_EQ(expected, map) << "list elements are gone and the group names where its file went";
}

// Both files are called x.lst, so the second is stored as x_2.lst. Each group must follow its own
// file, which works only if groups are matched by the full old path and not by the file name.
TEST_F(ConfPorterTest, EraseGroupsListKeepsSameNamedFilesApart) {
    WriteSampleConfiguration();
    const std::wstring folder = ListFolder();
    std::wstring text =
        L"<Config>"
        L"<Key><Name>G1</Name><PropName>List</PropName><PropVal>D:\\A\\x.lst</PropVal></Key>"
        L"<Key><Name>G2</Name><PropName>List</PropName><PropVal>E:\\B\\x.lst</PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_0</Name><PropName>D:\\A\\x.lst</PropName><PropVal>one</PropVal></Key>"
        L"<Key><Name>GROUP_INFO_FILE_1</Name><PropName>E:\\B\\x.lst</PropName><PropVal>two</PropVal></Key>"
        L"</Config>";
    ASSERT_EQ(S_OK, Erase(&text));
    std::string lists = platform::ToLinuxPath(folder);
    EXPECT_EQ(platform::ToUtf16LE(L"\xfeff"
                                  L"one\r\n"),
              ReadBytes(lists + "/x.lst"));
    EXPECT_EQ(platform::ToUtf16LE(L"\xfeff"
                                  L"two\r\n"),
              ReadBytes(lists + "/x_2.lst"));
    CXmlConfigDocument doc;
    ASSERT_EQ(S_OK, doc.LoadText(text));
    CConfKeyMap map;
    ASSERT_EQ(S_OK, doc.FillTree(map));
    EXPECT_EQ(folder + L"\\x.lst", map[L"G1"][L"List"]);
    EXPECT_EQ(folder + L"\\x_2.lst", map[L"G2"][L"List"]);
}

// As with AppendGroupsList, text that does not parse gives E_FAIL and a missing Config element
// E_POINTER. A Config element without any keys is a failure here too, although it is well-formed.
TEST_F(ConfPorterTest, EraseGroupsListFailures) {
    std::wstring text = L"not xml";
    EXPECT_EQ(E_FAIL, Erase(&text));
    text = L"<Other/>";
    EXPECT_EQ(E_POINTER, Erase(&text));
    text = L"<Config/>";
    EXPECT_EQ(E_FAIL, Erase(&text));
    EXPECT_EQ(E_POINTER, porter->EraseGroupsList(nullptr));
}

TEST_F(ConfPorterTest, OverlappingCallsOnOneObjectKeepTheirOwnTexts) {
    WriteSampleConfiguration();
    std::vector<std::wstring> lists;
    for (int i = 0; i < 4; ++i) {
        std::wstring path = ListFolder() + L"\\list" + std::to_wstring(i) + L".lst";
        // Each list file needs a group that names it, otherwise AppendGroupsList would skip it and
        // the member check below would fail.
        SetString(kApp + L"\\Groups\\G" + std::to_wstring(i), L"List", path);
        WriteList(path, L"member" + std::to_wstring(i) + L"@example.test");
        lists.push_back(path);
    }
    // The threads share one object through a plain pointer and take no reference of their own; the
    // joins below keep it alive long enough.
    IConfPorterImpl* shared = porter;
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector never grows, so the counters need no
    // lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // The key name carries the thread number, so a text mixed up between overlapping
                // calls can be recognised.
                std::wstring own = L"<Config><Key><Name>K" + std::to_wstring(t) + L"</Name></Key></Config>";
                BSTR buffer = SysAllocString(own.c_str());
                SAFEARRAY* array = Strings({lists[t]});
                HRESULT hr = shared->AppendGroupsList(array, &buffer);
                SafeArrayDestroy(array);
                std::wstring text = buffer ? buffer : L"";
                if (FAILED(hr) ||
                    text.find(L"<Name>K" + std::to_wstring(t) + L"</Name>") == std::wstring::npos ||
                    text.find(L"member" + std::to_wstring(t) + L"@") == std::wstring::npos ||
                    text.find(L"<Name>K" + std::to_wstring((t + 1) % 4) + L"</Name>") != std::wstring::npos)
                    ++failures[t];
                // Takes the text just extended, so the erase has a real list element to remove;
                // the thread's own key must survive it.
                hr = shared->EraseGroupsList(&buffer);
                text = buffer ? buffer : L"";
                if (FAILED(hr) || text.find(L"GROUP_INFO_FILE_") != std::wstring::npos ||
                    text.find(L"<Name>K" + std::to_wstring(t) + L"</Name>") == std::wstring::npos)
                    ++failures[t];
                SysFreeString(buffer);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), failures);
}

// A stored configuration file through the console's import: file to text, list
// files out of the text, text into the registry.
HRESULT ImportFile(IConfPorterImpl* porter, BSTR app, const std::string& fixture) {
    // The tree only converts the file into text here. When the file is refused, the function
    // returns before the component or the registry is involved.
    CConfigTree tree(kApp);
    HRESULT hr = tree.LoadFromXmlFile(
        platform::FromUtf8(testsupport::SourceDir() + "/settings/ConfPorter/tests/data/" + fixture));
    if (FAILED(hr))
        return hr;
    BSTR text = nullptr;
    tree.SaveToXmlString(&text);
    // The call may exchange the string, so the variable is passed on to the import and freed once
    // at the end, on success and on failure.
    hr = porter->EraseGroupsList(&text);
    if (SUCCEEDED(hr))
        hr = porter->LoadFromFile(text, app);
    SysFreeString(text);
    return hr;
}

TEST_F(ConfPorterTest, HostileConfigurationFiles) {
    struct Case {
        const char* fixture;
        HRESULT expected;
    };
    const Case refused[] = {
        {"entities.xml", CONFTREE_E_FAILED},
        {"external-dtd.xml", CONFTREE_E_FAILED},
        {"external-entity.xml", CONFTREE_E_FAILED},
        {"outside-key.xml", CONFTREE_E_FAILED},
    };
    WriteSampleConfiguration();
    // Taken over all of SOFTWARE and not just the application key, because outside-key.xml is
    // about keys next to it.
    Snapshot before = TakeSnapshot(L"SOFTWARE");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.fixture);
        EXPECT_EQ(c.expected, ImportFile(porter, app, c.fixture));
        EXPECT_EQ(before, TakeSnapshot(L"SOFTWARE"));
    }

    ASSERT_EQ(S_OK, ImportFile(porter, app, "dword-in-text.xml"));
    // "dword:" in the middle of a text must not turn it into a number; only a text that is exactly
    // "dword:" and 8 hex digits becomes a REG_DWORD, as Level does.
    EXPECT_EQ(REG_SZ, Get(kApp + L"\\Settings", L"Footer").first);
    EXPECT_EQ(L"Ticket dword:00000010 closed", GetString(kApp + L"\\Settings", L"Footer"));
    // 0x10 is stored with the low byte first, as 10 00 00 00. The length is given because the
    // literal contains null bytes, which would otherwise end the string after one byte.
    EXPECT_EQ((std::pair<DWORD, std::string>{REG_DWORD, std::string("\x10\0\0\0", 4)}),
              Get(kApp + L"\\Settings", L"Level"));

    ASSERT_EQ(S_OK, ImportFile(porter, app, "list-outside.xml"));
    EXPECT_FALSE(Exists(platform::ToLinuxPath(L"C:\\Windows\\System32\\evil.lst")));
    EXPECT_TRUE(Exists(platform::ToLinuxPath(ListFolder() + L"\\evil.lst")));
    // The file was moved into the list folder by its name, and the group imported afterwards must
    // refer to the new place.
    EXPECT_EQ(ListFolder() + L"\\evil.lst", GetString(kApp + L"\\Groups\\Evil", L"List"));
}

TEST_F(ConfPorterTest, ExportThenImportElsewhereGivesTheSameConfiguration) {
    WriteSampleConfiguration();
    const std::wstring sales = L"C:\\Program Files\\Kyrix\\Groups\\sales.lst";
    WriteList(sales, L"\xfeff*@sales.example\r\n");
    SetDword(kApp + L"\\Groups\\Sales", L"Type", 2);
    // A value of 1,048,576 characters, to show that long texts are not cut anywhere between export
    // and import. Its Footer key also gives the Sales profile a subkey, which matters for the
    // quarantine path below.
    SetString(kApp + L"\\Profiles\\Sales\\Footer", L"Text", std::wstring(1024 * 1024, L'f'));
    std::wstring text = Save();
    ASSERT_EQ(S_OK, Append({sales}, &text));
    Snapshot exported = TakeSnapshot();

    // Another machine: its own machine values, no list files, other settings.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, kApp.c_str()));
    SetString(kApp, L"InstallPath", L"C:\\Program Files\\Kyrix");
    SetString(kApp, L"Version", L"6.0");
    SetString(kApp + L"\\Settings", L"UIDB", L"C:\\Other\\ui.db");
    SetString(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", L"Path", L"C:\\OtherQuarantine");
    // Exists only on the other machine. It is absent from the expected snapshot, so the import has
    // to remove it.
    SetDword(kApp + L"\\Local", L"Only", 1);
    // Existing list files are not overwritten, so the file has to go for the erase step to write
    // it again.
    ASSERT_EQ(0, unlink(platform::ToLinuxPath(sales).c_str()));

    // Runs before the import so that the list elements are already out of the text and the groups
    // name the final file paths.
    ASSERT_EQ(S_OK, Erase(&text));
    ASSERT_EQ(S_OK, Load(text));
    // The writer ends the text with a line end of its own; readers skip the empty line.
    EXPECT_EQ(platform::ToUtf16LE(L"\xfeff*@sales.example\r\n\r\n"), ReadBytes(platform::ToLinuxPath(sales)));

    Snapshot imported = TakeSnapshot();
    // The other machine keeps its own version. The size is 4 characters because the stored value
    // includes the terminating null after "6.0".
    exported[kApp][L"Version"] = {REG_SZ,
                                  std::string(reinterpret_cast<const char*>(L"6.0"), 4 * sizeof(WCHAR))};
    // The export leaves these strings out and the other machine has none of its own, so they do
    // not exist after the import.
    exported[kApp].erase(L"SubVersion");
    exported[kApp].erase(L"Build");
    // Copies the imported value into the expectation, so the comparison below cannot judge it.
    // UIDB and the quarantine path are therefore checked against literal texts after it.
    exported[kApp + L"\\Settings"][L"UIDB"] = imported[kApp + L"\\Settings"][L"UIDB"];
    exported[kApp + L"\\Profiles\\Default\\Quarantine\\Disk"][L"Path"] =
        imported[kApp + L"\\Profiles\\Default\\Quarantine\\Disk"][L"Path"];
    // The bare subscript is deliberate: it adds the key without values. Writing Quarantine\Disk
    // brings its parent into being, and the snapshot lists that as well.
    exported[kApp + L"\\Profiles\\Sales\\Quarantine"];
    exported[kApp + L"\\Profiles\\Sales\\Quarantine\\Disk"][L"Path"] =
        imported[kApp + L"\\Profiles\\Default\\Quarantine\\Disk"][L"Path"];
    EXPECT_EQ(exported, imported);
    EXPECT_EQ(L"C:\\Other\\ui.db", GetString(kApp + L"\\Settings", L"UIDB"));
    // The Sales profile never had this path; it comes from this machine's default profile, because
    // the import spreads it to each profile that has a subkey.
    EXPECT_EQ(L"C:\\OtherQuarantine", GetString(kApp + L"\\Profiles\\Sales\\Quarantine\\Disk", L"Path"));
    EXPECT_EQ(std::wstring(1024 * 1024, L'f'), GetString(kApp + L"\\Profiles\\Sales\\Footer", L"Text"));
}

TEST_F(ConfPorterTest, ExportAndImportAcrossMachineRoots) {
    WriteSampleConfiguration();
    const std::wstring sales = L"C:\\Program Files\\Kyrix\\Groups\\sales.lst";
    WriteList(sales, L"\xfeff*@sales.example\r\n");
    SetDword(kApp + L"\\Groups\\Sales", L"Type", 2);
    const std::string file = machine.path("config.xml");
    const std::string second = machine.path("second");
    // Placed before a command, this makes that one process work on the second machine root. The
    // test process itself stays on the first.
    const std::string inSecond = "STRATA_MACHINE='" + second + "' ";
    std::string out;
    ASSERT_EQ(
        0, testsupport::RunCommand("'" + testsupport::BinPath("confport") + "' export '" + file + "'", &out))
        << out;
    // Position 0 means the file starts with exactly this declaration and layout.
    EXPECT_EQ(0u,
              ReadBytes(file).find("<?xml version='1.0' encoding='UTF-8'?>\n<Config>\n\t<Key>\n\t<Name>"));

    // The second root starts without any registration, so the component is registered there before
    // confport imports.
    ASSERT_EQ(0, testsupport::RunCommand("mkdir -p '" + second + "' && " + inSecond + "'" +
                                             testsupport::BinPath("regsvr") + "' '" +
                                             testsupport::BinPath("ConfPorter.so") + "'",
                                         &out))
        << out;
    // The import keeps the InstallPath it finds on the machine, so the key maps below can only be
    // equal if this matches the value exported from the first machine.
    ASSERT_EQ(0, testsupport::RunCommand(inSecond + "'" + testsupport::BinPath("reg") + "' add 'HKLM\\" +
                                             platform::ToUtf8(kApp) +
                                             "' /v InstallPath /d 'C:\\Program Files\\Kyrix' /f",
                                         &out))
        << out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     inSecond + "'" + testsupport::BinPath("confport") + "' import '" + file + "'", &out))
        << out;
    ASSERT_EQ(0, testsupport::RunCommand(inSecond + "'" + testsupport::BinPath("reg") + "' export 'HKLM\\" +
                                             platform::ToUtf8(kApp) + "' '" + second + "/out.reg' /y",
                                         &out))
        << out;

    // The second registry cannot be read from this process, so it is exported to a script and
    // loaded into a tree. Comparing key maps leaves out the value types that a tree does not
    // carry.
    CConfigTree here(kApp), there(kApp);
    ASSERT_EQ(S_OK, here.ReadFromRegistry());
    ASSERT_EQ(S_OK, there.LoadFromRegFile(platform::FromUtf8(second + "/out.reg")));
    // The second machine lacks the machine values, so the received texts stay; the
    // root's Version, SubVersion and Build strings are never exported.
    CConfKeyMap expected = here.KeyMap();
    EXPECT_EQ(expected, there.KeyMap());
    // The list file must appear on the second root's own C: drive, with the extra line end that
    // the writer adds.
    EXPECT_EQ(platform::ToUtf16LE(L"\xfeff*@sales.example\r\n\r\n"),
              ReadBytes(second + "/drive_c/Program Files/Kyrix/Groups/sales.lst"));
}
