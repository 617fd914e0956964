// The configuration tree: export from and import into the registry, machine values,
// refused and failing imports, XML files and registry scripts (with the reg tool).
#include "settings/ConfPorter/ConfigTree.h"

#include "platform/base/Machine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include "settings/ConfPorter/tests/ConfTestSupport.h"

#include <sqlite3.h>

#include <fstream>

using namespace conftest;

namespace {

// Uses EXPECT because ASSERT needs a function that returns void. After a failure it therefore
// still goes on to return whatever text it has.
std::wstring Export() {
    CConfigTree tree(kApp);
    EXPECT_EQ(S_OK, tree.ReadFromRegistry());
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, tree.SaveToXmlString(&text));
    std::wstring result(text, SysStringLen(text));
    SysFreeString(text);
    return result;
}

// Runs the three import steps in order and stops at the first failure, so a refused text never
// reaches the write. Machine values must enter the tree before WriteToRegistry, because the write
// replaces the keys they are stored in.
HRESULT Import(const std::wstring& text, std::wstring* error = nullptr) {
    CConfigTree tree(kApp);
    // The length is passed explicitly, so an empty text arrives as an empty BSTR and not as a null
    // one.
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    HRESULT hr = tree.LoadFromXmlString(copy);
    SysFreeString(copy);
    if (SUCCEEDED(hr))
        hr = tree.ApplyMachineValues();
    if (SUCCEEDED(hr))
        hr = tree.WriteToRegistry();
    // Taken after the last step that ran, whether it succeeded or not.
    if (error)
        *error = tree.ErrorText();
    return hr;
}

std::wstring Config(const std::wstring& keys) {
    return L"<?xml version='1.0'?><Config>" + keys + L"</Config>";
}
// Path and values go in without XML escaping. The entity cases below depend on this, and any other
// text with markup characters has to be escaped by the caller.
std::wstring Key(const std::wstring& path, const std::wstring& values = L"") {
    return L"<Key><Name>" + path + L"</Name>" + values + L"</Key>";
}
std::wstring Val(const std::wstring& name, const std::wstring& text) {
    return L"<PropName>" + name + L"</PropName><PropVal>" + text + L"</PropVal>";
}

// Gives the same bytes that SetString stores, terminator included, so it can stand as expected
// data in a snapshot.
std::string Sz(const std::wstring& text) {
    std::string bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(WCHAR));
    return bytes;
}

} // namespace

// A text counts as a DWORD only when it is "dword:" plus exactly eight hex digits and nothing
// else. TextToDword is looser: it gives 10 for "dword:0000000a inside a text", so its result means
// something only after IsDwordText has said yes. Digits are written in lower case but read in
// either case.
TEST(ConfigTreeText, DwordTexts) {
    EXPECT_EQ(L"dword:00000000", DwordToText(0));
    EXPECT_EQ(L"dword:0000000a", DwordToText(10));
    EXPECT_EQ(L"dword:000000ff", DwordToText(255));
    EXPECT_EQ(L"dword:ffffffff", DwordToText(0xffffffffu));
    struct Case {
        std::wstring text;
        bool isDword;
        DWORD value;
    };
    const Case cases[] = {
        {L"dword:0000000a", true, 10},
        {L"dword:FFFFFFFF", true, 0xffffffffu},
        {L"dword:0000000a inside a text", false, 10},
        {L"the dword:0000000a", false, 0},
        {L"dword:0000000", false, 0},
        {L"dword:0000000g", false, 0},
        {L"dword:", false, 0},
        {L"dword", false, 0},
        {L"dword:zz", false, 0},
        {L"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        EXPECT_EQ(c.isDword, IsDwordText(c.text));
        EXPECT_EQ(c.value, TextToDword(c.text));
    }
}

// Only REG_DWORD and REG_SZ values reach the tree; the binary, expandable and multi-string ones
// are missing from the expected map. Version is left out too, both at the root and in the subkey.
TEST(ConfigTreeExport, ReadsDwordsAndStringsOfAnyLength) {
    testsupport::TestMachine machine;
    const std::wstring sub = kApp + L"\\Profiles\\Sales";
    SetDword(kApp, L"Zero", 0);
    SetString(kApp, L"Name", L"abc");
    SetString(kApp, L"Version", L"5.5");
    SetString(sub, L"Version", L"skipped");
    SetDword(sub, L"Build", 7);
    SetString(sub, L"Disclaimer", std::wstring(2000, L'd'));
    // A text of 1,048,576 characters, which a fixed-size read buffer would cut short or fail on.
    SetString(sub, L"Huge", std::wstring(1024 * 1024, L'h'));
    SetBytes(sub, L"Protected", REG_BINARY, "\x01\x02");
    SetString(sub, L"Expand", L"%TEMP%", REG_EXPAND_SZ);
    // A multi-string ends with an extra null: Sz(L"a") gives "a" and its null, and Sz(L"") adds
    // the second.
    SetBytes(sub, L"Multi", REG_MULTI_SZ, Sz(L"a") + Sz(L""));
    // Creating Deep also creates its parent Empty, which holds no values but must still appear in
    // the tree.
    SetDword(kApp + L"\\Empty\\Deep", L"X", 1);

    CConfigTree tree(kApp);
    ASSERT_EQ(S_OK, tree.ReadFromRegistry());
    CConfKeyMap expected{
        {kApp, {{L"Name", L"abc"}, {L"Zero", L"dword:00000000"}}},
        {kApp + L"\\Empty", {}},
        {kApp + L"\\Empty\\Deep", {{L"X", L"dword:00000001"}}},
        {kApp + L"\\Profiles", {}},
        {sub,
         {{L"Build", L"dword:00000007"},
          {L"Disclaimer", std::wstring(2000, L'd')},
          {L"Huge", std::wstring(1024 * 1024, L'h')}}},
    };
    EXPECT_EQ(expected, tree.KeyMap());
}

TEST(ConfigTreeExport, MissingRootGivesTheEmptyText) {
    testsupport::TestMachine machine;
    CConfigTree tree(kApp);
    // A missing root is not an error: the read succeeds and leaves the map empty.
    ASSERT_EQ(S_OK, tree.ReadFromRegistry());
    EXPECT_TRUE(tree.KeyMap().empty());
    // An empty tree is saved as an empty text, not as an XML document without keys. Import refuses
    // such a text, so the two cases are not interchangeable.
    EXPECT_EQ(L"", Export());
    BSTR none = nullptr;
    EXPECT_EQ(S_OK, tree.SaveToXmlString(nullptr));
    EXPECT_EQ(nullptr, none);
}

// Exports a configuration, changes the registry as if it were another machine, then imports the
// old text. Ordinary values must return to their exported state, machine values must stay as
// changed, and whatever the text lacks must disappear.
TEST(ConfigTreeImport, ReplacesTheConfigurationAndKeepsMachineValues) {
    testsupport::TestMachine machine;
    WriteSampleConfiguration();
    // The Scan key gives Sales a subkey, while Bare below has only a value. That difference
    // decides which profile receives the quarantine folder.
    SetDword(kApp + L"\\Profiles\\Sales\\Scan", L"Depth", 2);
    SetDword(kApp + L"\\Profiles\\Bare", L"Own", 1);
    SetString(kApp + L"\\Profiles\\Sales\\Quarantine\\Disk", L"Path", L"C:\\Elsewhere");
    SetString(kApp + L"\\Settings", L"Note", L"dword:00000005 is a text");
    // Has to run before the changes below, so that the text carries Level 3 while the registry
    // then moves to 9.
    std::wstring text = Export();
    ASSERT_EQ(0u, text.find(L"<?xml version='1.0' encoding='UTF-8'?>"));

    // This machine differs: its own values, extra keys and types that are never exported.
    SetString(kApp, L"InstallPath", L"D:\\Kyrix");
    SetString(kApp, L"Build", L"200");
    SetString(kApp + L"\\Settings", L"UIDB", L"D:\\ui.db");
    SetString(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", L"Path", L"D:\\Quarantine");
    // Level is not a machine value, so the import must bring it back from 9 to 3.
    SetDword(kApp + L"\\Settings", L"Level", 9);
    SetBytes(kApp + L"\\Settings", L"Protected", REG_BINARY, "\x01");
    SetDword(kApp + L"\\Stale", L"Old", 1);

    ASSERT_EQ(S_OK, Import(text));
    EXPECT_EQ(L"D:\\Kyrix", GetString(kApp, L"InstallPath"));
    EXPECT_EQ(L"200", GetString(kApp, L"Build"));
    EXPECT_EQ(L"5.5", GetString(kApp, L"Version"));
    EXPECT_EQ(L"D:\\ui.db", GetString(kApp + L"\\Settings", L"UIDB"));
    EXPECT_EQ(L"D:\\Quarantine", GetString(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", L"Path"));
    EXPECT_EQ(L"D:\\Quarantine", GetString(kApp + L"\\Profiles\\Sales\\Quarantine\\Disk", L"Path"))
        << "a profile with a subkey gets this machine's quarantine folder";
    EXPECT_FALSE(KeyExists(kApp + L"\\Profiles\\Bare\\Quarantine"))
        << "a profile without subkeys stays as received";
    // The explicit length of 4 is needed because the literal contains nulls; without it the string
    // would end after the first byte.
    EXPECT_EQ((std::pair<DWORD, std::string>{REG_DWORD, std::string("\x03\0\0\0", 4)}),
              Get(kApp + L"\\Settings", L"Level"));
    EXPECT_EQ((std::pair<DWORD, std::string>{REG_DWORD, std::string("\0\0\0\0", 4)}),
              Get(kApp + L"\\Profiles\\Default\\Scan", L"Depth"));
    // The text begins with "dword:" and eight digits, but more follows, so it is written back as
    // REG_SZ.
    EXPECT_EQ(REG_SZ, Get(kApp + L"\\Settings", L"Note").first) << "a text that holds dword: stays a text";
    EXPECT_EQ(L"dword:00000005 is a text", GetString(kApp + L"\\Settings", L"Note"));
    // Type 0 means the value is gone: the import replaces the key's contents, even values of a
    // type that is never exported.
    EXPECT_EQ(0u, Get(kApp + L"\\Settings", L"Protected").first);
    EXPECT_FALSE(KeyExists(kApp + L"\\Stale"));
    // The list path keeps the received folder although InstallPath is now D:\Kyrix; paths inside
    // ordinary values are not adapted.
    EXPECT_EQ(L"C:\\Program Files\\Kyrix\\Groups\\sales.lst", GetString(kApp + L"\\Groups\\Sales", L"List"));
}

// A Config element without keys is a valid import, unlike an empty text. It clears Enabled,
// AdminMail, Level, Scan and Groups, and leaves the six machine values.
TEST(ConfigTreeImport, ConfigWithoutKeysLeavesOnlyMachineValues) {
    testsupport::TestMachine machine;
    WriteSampleConfiguration();
    ASSERT_EQ(S_OK, Import(Config(L"")));
    Snapshot after = TakeSnapshot();
    // The keys with empty maps are only the parents of the quarantine Disk key. They have to be
    // listed because a snapshot records keys without values too.
    Snapshot expected{
        {kApp,
         {{L"InstallPath", {REG_SZ, Sz(L"C:\\Program Files\\Kyrix")}},
          {L"Version", {REG_SZ, Sz(L"5.5")}},
          {L"SubVersion", {REG_SZ, Sz(L"1")}},
          {L"Build", {REG_SZ, Sz(L"100")}}}},
        {kApp + L"\\Profiles", {}},
        {kApp + L"\\Profiles\\Default", {}},
        {kApp + L"\\Profiles\\Default\\Quarantine", {}},
        {kApp + L"\\Profiles\\Default\\Quarantine\\Disk", {{L"Path", {REG_SZ, Sz(L"C:\\Quarantine")}}}},
        {kApp + L"\\Settings", {{L"UIDB", {REG_SZ, Sz(L"C:\\Data\\ui.db")}}}},
    };
    EXPECT_EQ(expected, after);
}

// On a machine without its own values there is nothing to put in place of the received ones, so
// those are written as they came.
TEST(ConfigTreeImport, MachineValuesThisMachineLacksKeepTheReceivedText) {
    testsupport::TestMachine machine;
    ASSERT_EQ(S_OK,
              Import(Config(Key(kApp, Val(L"InstallPath", L"C:\\Received")) +
                            Key(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", Val(L"Path", L"C:\\Q")) +
                            Key(kApp + L"\\Profiles\\P\\Scan"))));
    EXPECT_EQ(L"C:\\Received", GetString(kApp, L"InstallPath"));
    // Version is neither on the machine nor in the text, and the import does not make one up.
    EXPECT_EQ(0u, Get(kApp, L"Version").first);
    // P has a Scan subkey and no quarantine of its own. It takes the path of the Default profile,
    // here the received C:\Q.
    EXPECT_EQ(L"C:\\Q", GetString(kApp + L"\\Profiles\\P\\Quarantine\\Disk", L"Path"));
}

// Registry names ignore case, so machine values must be matched the same way. A case-sensitive
// lookup would miss "installpath" and let C:\Theirs overwrite C:\Mine.
TEST(ConfigTreeImport, MachineValuesHoldWhateverCaseTheTextUses) {
    testsupport::TestMachine machine;
    SetString(kApp, L"InstallPath", L"C:\\Mine");
    SetString(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", L"Path", L"C:\\MyQuarantine");
    std::wstring lower = L"software\\norvane\\kyrix for exchange";
    // Sales arrives in two spellings under two spellings of the parent. Both mean the same
    // profile, which must end up with this machine's quarantine path.
    ASSERT_EQ(S_OK, Import(Config(
                        Key(lower, Val(L"installpath", L"C:\\Theirs")) +
                        Key(lower + L"\\profiles\\default\\quarantine\\disk", Val(L"path", L"C:\\TheirQ")) +
                        Key(lower + L"\\PROFILES\\Sales\\Scan") + Key(kApp + L"\\Profiles\\sales\\Filter"))));
    EXPECT_EQ(L"C:\\Mine", GetString(kApp, L"InstallPath"));
    EXPECT_EQ(L"C:\\MyQuarantine", GetString(kApp + L"\\Profiles\\Default\\Quarantine\\Disk", L"Path"));
    EXPECT_EQ(L"C:\\MyQuarantine", GetString(kApp + L"\\Profiles\\Sales\\Quarantine\\Disk", L"Path"));
}

// GROUP_INFO_FILE_0 lies outside the application's root, yet it does not cause a refusal as
// SOFTWARE\Other does in the next test. The import succeeds and just leaves that key out of the
// registry.
TEST(ConfigTreeImport, GroupListCarriersAreNotWrittenAsKeys) {
    testsupport::TestMachine machine;
    ASSERT_EQ(S_OK, Import(Config(Key(kApp + L"\\Settings", Val(L"A", L"1")) +
                                  Key(L"GROUP_INFO_FILE_0", Val(L"C:\\g.lst", L"x")))));
    EXPECT_EQ(L"1", GetString(kApp + L"\\Settings", L"A"));
    EXPECT_FALSE(KeyExists(L"GROUP_INFO_FILE_0"));
}

TEST(ConfigTreeImport, RefusedTextsLeaveTheRegistryUnchanged) {
    struct Case {
        const char* what;
        std::wstring text;
    };
    // Some cases pair a valid key with a bad one, so the whole text must be refused before
    // anything is written. The "Evil" path begins with the same characters as the root, so a plain
    // prefix comparison would accept it; the root must be followed by a backslash or the end of
    // the path.
    const Case cases[] = {
        {"not XML", L"this is not a configuration"},
        {"empty", L""},
        {"no Config", L"<Other/>"},
        {"internal entity",
         L"<!DOCTYPE Config [<!ENTITY e \"boom\">]>" + Config(Key(kApp, Val(L"A", L"&e;")))},
        {"external entity", L"<!DOCTYPE Config [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
                                Config(Key(kApp, Val(L"A", L"&x;")))},
        {"external DTD", L"<!DOCTYPE Config SYSTEM \"http://127.0.0.1:9/x.dtd\">" + Config(Key(kApp))},
        {"key outside the application", Config(Key(kApp) + Key(L"SOFTWARE\\Other", Val(L"A", L"x")))},
        {"key beside the application", Config(Key(kApp + L"Evil", Val(L"A", L"x")))},
        {"empty part in a key path", Config(Key(kApp + L"\\\\Settings", Val(L"A", L"x")))},
        {"empty key path", Config(L"<Key><PropName>A</PropName><PropVal>x</PropVal></Key>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one case's registry contents do not carry over into
        // the next.
        testsupport::TestMachine machine;
        WriteSampleConfiguration();
        Snapshot before = TakeSnapshot();
        std::wstring error;
        EXPECT_EQ(CONFTREE_E_FAILED, Import(c.text, &error));
        EXPECT_FALSE(error.empty());
        // Comparing full snapshots also catches a changed type, an added empty key or a lost
        // value.
        EXPECT_EQ(before, TakeSnapshot());
        EXPECT_FALSE(KeyExists(L"SOFTWARE\\Other"));
        EXPECT_FALSE(KeyExists(kApp + L"Evil"));
    }
}

TEST(ConfigTreeImport, RefusedDtdIsNamedInTheError) {
    testsupport::TestMachine machine;
    std::wstring error;
    // The Config element itself is well formed, so the document type is the only reason to refuse.
    // The result is not checked here, just the wording of the error.
    Import(L"<!DOCTYPE Config SYSTEM \"x.dtd\"><Config/>", &error);
    EXPECT_NE(std::wstring::npos, error.find(L"document type")) << platform::ToUtf8(error);
}

// Makes one key impossible to create, so the write fails after the text has passed every check.
// The old configuration must then be back in full, including the values that the import would have
// removed.
TEST(ConfigTreeImport, AFailureHalfWayRestoresTheConfiguration) {
    testsupport::TestMachine machine;
    WriteSampleConfiguration();
    Snapshot before = TakeSnapshot();
    // The store refuses one key in the middle of the write.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(platform::MachinePath("registry.db").c_str(), &db));
    // The trigger stays in place while the configuration is restored. That works because the
    // sample has no key named Poison, so the restore never sets it off.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TRIGGER poison BEFORE INSERT ON keys WHEN NEW.name = 'Poison' "
                                      "BEGIN SELECT RAISE(ABORT, 'poison'); END;",
                                      nullptr, nullptr, nullptr));
    // Closed before the import so this second connection does not stay open on the database while
    // the registry code writes to it.
    sqlite3_close(db);
    std::wstring error;
    // A and Z can both be written, so the failure comes from Poison alone and any of its
    // neighbours already stored must be undone.
    EXPECT_EQ(CONFTREE_E_FAILED, Import(Config(Key(kApp + L"\\A", Val(L"x", L"1")) + Key(kApp + L"\\Poison") +
                                               Key(kApp + L"\\Z", Val(L"y", L"2"))),
                                        &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(before, TakeSnapshot());
}

TEST(ConfigTreeXmlFile, SavesAndLoadsTheSameTree) {
    testsupport::TestMachine machine;
    CConfigTree tree(kApp);
    // KeyMap gives access to the tree's own map, so the test fills it without the registry. The
    // value needs XML escaping, and Sub checks that a key without values survives the file.
    tree.KeyMap() = {{kApp, {{L"A", L"dword:00000001"}, {L"B", L"a & <b>"}}}, {kApp + L"\\Sub", {}}};
    std::wstring path = platform::FromUtf8(machine.path("config.xml"));
    ASSERT_EQ(S_OK, tree.SaveToXmlFile(path));
    CConfigTree back(kApp);
    ASSERT_EQ(S_OK, back.LoadFromXmlFile(path));
    EXPECT_EQ(tree.KeyMap(), back.KeyMap());

    EXPECT_EQ(CONFTREE_E_FAILED, back.LoadFromXmlFile(platform::FromUtf8(machine.path("missing.xml"))));
    // A failed load leaves the tree empty; the keys read successfully just before are not kept.
    EXPECT_TRUE(back.KeyMap().empty());
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the next line loads it.
    std::ofstream(machine.path("other.xml")) << "<Other/>";
    EXPECT_EQ(CONFTREE_E_FAILED, back.LoadFromXmlFile(platform::FromUtf8(machine.path("other.xml"))));
    // Saving does not create missing folders; it fails instead.
    EXPECT_EQ(CONFTREE_E_FAILED, tree.SaveToXmlFile(platform::FromUtf8(machine.path("no/folder/c.xml"))));
}

TEST(ConfigTreeRegFile, ScriptRoundTripKeepsEveryKey) {
    testsupport::TestMachine machine;
    CConfigTree tree(kApp);
    // Each value strains the script syntax: a backslash just before the closing quote, quotes
    // inside a text, an equals sign within a name, a very long line, a text that starts like a
    // DWORD, and characters outside ASCII. Empty has no values, so only its header line can carry
    // it.
    tree.KeyMap() = {
        {kApp, {{L"InstallPath", L"C:\\Program Files\\Kyrix\\"}, {L"Count", L"dword:0000000a"}}},
        {kApp + L"\\Settings",
         {{L"Quote", L"say \"hi\""}, {L"a=b", L"c=d"}, {L"Long", std::wstring(5000, L'L')}}},
        {kApp + L"\\Empty", {}},
        {kApp + L"\\Last", {{L"Text", L"dword:00000001 and more"}, {L"Uni", L"\x00e9\x4e2d"}}},
    };
    std::wstring path = platform::FromUtf8(machine.path("config.reg"));
    ASSERT_EQ(S_OK, tree.SaveToRegFile(path));
    CConfigTree back(kApp);
    ASSERT_EQ(S_OK, back.LoadFromRegFile(path));
    EXPECT_EQ(tree.KeyMap(), back.KeyMap());
}

// The round trip above would pass even if writer and reader shared the same mistake. Here the reg
// tool reads the script and later writes one, so both directions are checked against a separate
// implementation.
TEST(ConfigTreeRegFile, ScriptImportsWithTheRegToolAndBack) {
    testsupport::TestMachine machine;
    CConfigTree tree(kApp);
    tree.KeyMap() = {
        {kApp, {{L"InstallPath", L"C:\\Program Files\\Kyrix\\"}, {L"Count", L"dword:0000000a"}}},
        {kApp + L"\\Settings", {{L"Quote", L"say \"hi\""}, {L"Share", L"\\\\server\\share"}}},
        {kApp + L"\\Settings\\Empty", {}},
    };
    std::wstring script = platform::FromUtf8(machine.path("in.reg"));
    ASSERT_EQ(S_OK, tree.SaveToRegFile(script));
    std::string out;
    ASSERT_EQ(0, testsupport::RunCommand(
                     "'" + testsupport::BinPath("reg") + "' import '" + machine.path("in.reg") + "'", &out))
        << out;
    // The type is checked in the registry itself, since a DWORD imported as text would otherwise
    // look the same in the tree.
    EXPECT_EQ(REG_DWORD, Get(kApp, L"Count").first);
    EXPECT_EQ(L"\\\\server\\share", GetString(kApp + L"\\Settings", L"Share"));
    CConfigTree fromRegistry(kApp);
    ASSERT_EQ(S_OK, fromRegistry.ReadFromRegistry());
    // Equality holds because the tree has only texts and DWORDs and no Version, so the registry
    // read leaves nothing out.
    EXPECT_EQ(tree.KeyMap(), fromRegistry.KeyMap());

    // The /y switch overwrites an existing file without asking, so the command cannot stop at a
    // prompt.
    ASSERT_EQ(0,
              testsupport::RunCommand("'" + testsupport::BinPath("reg") + "' export 'HKLM\\" +
                                          platform::ToUtf8(kApp) + "' '" + machine.path("out.reg") + "' /y",
                                      &out))
        << out;
    CConfigTree back(kApp);
    ASSERT_EQ(S_OK, back.LoadFromRegFile(platform::FromUtf8(machine.path("out.reg"))));
    EXPECT_EQ(tree.KeyMap(), back.KeyMap());
}

TEST(ConfigTreeRegFile, OddLinesAreReadSafely) {
    testsupport::TestMachine machine;
    // Values before the first usable key header are dropped, and so are broken brackets and a
    // header with no path below the root. Binary mode keeps the mix of \n and \r\n as written, and
    // the last line has no line end at all.
    std::ofstream(machine.path("odd.reg"), std::ios::binary)
        << "\"Before\"=\"dropped\"\n"
           "[\n[]\n]\n\"\n=\n\"a\n\"a\"=\n\"b\"=\"\n@\n[HKEY_LOCAL_MACHINE\\]\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n\"a\"=\r\n\"b\"=\"open\r\n@=\"default\"\r\n"
           "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\n\"c\"=dword:00000002";
    CConfigTree tree(kApp);
    ASSERT_EQ(S_OK, tree.LoadFromRegFile(platform::FromUtf8(machine.path("odd.reg"))));
    // Under K, a value with nothing after the equals sign becomes an empty text, a missing closing
    // quote still gives "open", and @ is stored under the empty name. The header with a minus adds
    // no key and does not change the current one, so "c" also lands in K.
    CConfKeyMap expected{
        {L"SOFTWARE\\K", {{L"a", L""}, {L"b", L"open"}, {L"", L"default"}, {L"c", L"dword:00000002"}}}};
    EXPECT_EQ(expected, tree.KeyMap());

    // Script files report their failures with CONFTREE_E_REGFILE, while the XML functions use
    // CONFTREE_E_FAILED.
    EXPECT_EQ(CONFTREE_E_REGFILE, tree.LoadFromRegFile(platform::FromUtf8(machine.path("missing.reg"))));
    EXPECT_EQ(CONFTREE_E_REGFILE, tree.SaveToRegFile(platform::FromUtf8(machine.path("no/folder/x.reg"))));
}
