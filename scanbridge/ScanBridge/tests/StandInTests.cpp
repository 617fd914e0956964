// The engine proxy against the stand-in engine (kvengine) with its shipped bases: the
// registration type, virus-list keys and result text of the test corpus, the cured
// data of the curable signature, a 2 MiB message through a temporary file, the
// version line from the bases and their reload; and the module registered and
// created by its class id.
#include "FakeStore.h"
#include "StandInCorpus.h"

#include "Common/Settings/SettingsHelpers.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"
#include "scanbridge/ScanBridge/KRXScanEngineProxy.h"
#include "scanbridge/engineclient/base_client.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>

// Drives the scan proxy end to end against an engine running as a child process, with settings
// answered from an in-memory store. The fixture installs that store behind the global settings
// lookup before a test body runs, and its teardown undoes everything in dependency order. Each
// test starts the engine first and then obtains a proxy, either created directly or through the
// registered module. Test cases and their expected results come from the shared corpus, while the
// fixture's scanner values apply only to scans that name the profile.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace standin;

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
// Borrowed pointer that lets the plain function Lookup reach the store of the running fixture; the
// fixture's own reference keeps the object alive.
CFakeStore* g_store = nullptr;

// Hands out the store with a reference added for the caller, following the COM rule for out
// parameters, so each caller's Release leaves the fixture's reference intact.
HRESULT Lookup(IConfStore** out) {
    *out = static_cast<IConfStore*>(g_store);
    (*out)->AddRef();
    return S_OK;
}

class ScanBridgeStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CComObject<CFakeStore>::CreateInstance(&store_), S_OK);
        // CreateInstance on CComObject returns an object with a count of zero; this AddRef is the
        // reference that TearDown gives back.
        store_->AddRef();
        g_store = store_;
        SettingsHelpers::SetSettingsLookup(Lookup);
        // Each name gets the prefix "Scanner\" when stored, so "Actions\File" ends up under the
        // profile as "Scanner\Actions\File" with the value 1.
        const std::pair<const wchar_t*, LONG> scanner[] = {{L"Flags", 0x7},
                                                           {L"MaxArchLevel", 16},
                                                           {L"MaxArchSize", 0},
                                                           {L"MaxCompressionRatio", 1000},
                                                           {L"MaxSizeToExtract", 0x80000},
                                                           {L"RatioCheckThreshold", 512},
                                                           {L"MaxTimeMills", 1000},
                                                           {L"Actions\\File", 1},
                                                           {L"Actions\\Suspicious", 1},
                                                           {L"Actions\\Adware", 1},
                                                           {L"Actions\\Dialer", 1},
                                                           {L"Actions\\Joke", 1},
                                                           {L"Actions\\Riskware", 1},
                                                           {L"Actions\\Hacktool", 1},
                                                           {L"TreatPswrdArchivesAsBad", 0}};
        for (const auto& s : scanner)
            store_->Set(kProfile, std::wstring(L"Scanner\\") + s.first, CComVariant(s.second));
        // These two strings are the source of "plugin: 7.2046" in the version line that a later
        // test compares in full.
        store_->productRoot[L"Version"] = CComVariant(L"7");
        store_->productRoot[L"Build"] = CComVariant(L"2046");
    }
    void TearDown() override {
        // The proxy goes first, while the settings lookup and the store still exist. It stays null
        // in the test that creates its proxy by class id. CoUninitialize comes last, because COM
        // objects must be released before it.
        if (proxy_)
            proxy_->Release();
        SettingsHelpers::SetSettingsLookup(nullptr);
        store_->Release();
        StopEngine();
        CoUninitialize();
    }
    // A successful spawn only proves that the process exists, so a client then checks that the
    // engine answers before any scan is tried. The helper has to return void because the ASSERT
    // macros leave it with a plain return.
    void StartEngine() {
        std::string program = testsupport::BinPath("kvengine");
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
        kyrix::base_client_t client(nullptr, 20000);
        ASSERT_NE(client.is_engine_ready(), 0) << "status " << client.status;
    }
    // Waits for the child to exit after signalling it, which reaps it and ensures that a following
    // StartEngine does not overlap with the old process. Calling it again is harmless, since the
    // pid is reset.
    void StopEngine() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    void CreateProxy() {
        ASSERT_EQ(CComObject<CKRXScanEngineProxy>::CreateInstance(&proxy_), S_OK);
        proxy_->AddRef();
    }
    // The bases in a folder of the machine that the engine reads instead of its own.
    std::string CopyBases() {
        std::string folder = platform::MachinePath("bases");
        // Existing folders and files are accepted and overwritten, so a copy left from before does
        // not make this step fail.
        fs::create_directories(folder);
        for (const auto& e : fs::directory_iterator(testsupport::BinPath("kvengine-bases")))
            fs::copy_file(e.path(), folder + "/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        std::wstring value = platform::FromUtf8(folder);
        // The size is in bytes and counts the terminating null, as REG_SZ data requires: a path of
        // 10 characters is stored as 11 * sizeof(WCHAR) bytes.
        RegSetValueExW(key, L"BasesFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        return folder;
    }

    CComObject<CFakeStore>* store_ = nullptr;
    CComObject<CKRXScanEngineProxy>* proxy_ = nullptr;
    // -1 means no engine is running. StopEngine signals only positive values, because kill with -1
    // would address every process the user may signal.
    pid_t pid_ = -1;
};

TEST_F(ScanBridgeStandIn, CorpusGivesTypeVirusKeysTextAndCuredData) {
    StartEngine();
    CreateProxy();
    for (const CorpusCase& c : VirusCorpus())
        ExpectCorpusCase(proxy_, c, kProfile);
}

// The proxy keeps its engine clients and their connections between calls: after an
// infected scan the next one on the kept client reports only its own objects, and an
// engine that went away and came back meanwhile is reached again.
TEST_F(ScanBridgeStandIn, KeptClientsReportOnlyTheirOwnScanAndSurviveAnEngineRestart) {
    StartEngine();
    CreateProxy();
    // Scans one buffer without message properties and reports the type and whether a virus list
    // came back. The strings are freed unconditionally because SysFreeString accepts null.
    auto scan = [&](const std::string& bytes, RegistrationType* type, bool* listed) {
        BSTR data = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
        BSTR name = SysAllocString(L"part.bin");
        BSTR out = nullptr, text = nullptr;
        SAFEARRAY* list = nullptr;
        *type = RegistrationType(0);
        HRESULT hr = proxy_->ScanBufferForViruses(data, name, nullptr, &out, type, &list, &text);
        *listed = list != nullptr;
        if (list)
            SafeArrayDestroy(list);
        SysFreeString(data);
        SysFreeString(name);
        SysFreeString(out);
        SysFreeString(text);
        return hr;
    };
    RegistrationType type{};
    bool listed = false;
    // Each round scans an infected buffer and then a clean one, so results left over from the
    // first would show up as a list or a wrong type in the second. The restart ends the round, so
    // rounds two and three begin with a proxy whose engine was replaced.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(scan(kEicar, &type, &listed), S_OK);
        EXPECT_EQ(type, rtInfected);
        EXPECT_TRUE(listed);
        ASSERT_EQ(scan("plain text", &type, &listed), S_OK);
        EXPECT_EQ(type, rtClean);
        EXPECT_FALSE(listed);
        StopEngine();
        StartEngine();
    }
}

TEST_F(ScanBridgeStandIn, LargeMessageGoesThroughATemporaryFileThatIsGoneAfterwards) {
    StartEngine();
    CreateProxy();
    ExpectLargeMessageThroughTempFile(proxy_, nullptr);

    // The stream road, cured: the temporary file is cured in place and read back.
    std::string big(2 * 1024 * 1024, 'x');
    // The filler alone is exactly 2 MiB; the 46 bytes added here take the stream above it and put
    // the signature at the very end.
    big += kCurable;
    CComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s.p), S_OK);
    ULONG n = 0;
    s->Write(big.data(), ULONG(big.size()), &n);
    LARGE_INTEGER zero{};
    // Writing leaves the position at the end of the stream, so it is rewound for reading from the
    // first byte.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    BSTR profile = SysAllocString(kProfile.c_str());
    BSTR name = SysAllocString(L"big.bin");
    BSTR text = nullptr;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    ASSERT_EQ(proxy_->ScanStreamForViruses(s, name, profile, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtCured);
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    // Only the 33 signature bytes may disappear: 2097198 bytes go in and 2097165 remain. A shorter
    // result also proves that the stream was truncated, not just overwritten.
    EXPECT_EQ(st.cbSize.QuadPart, big.size() - std::strlen(kCurableSignature));
    EXPECT_TRUE(TempScanFiles().empty());
    if (list)
        SafeArrayDestroy(list);
    SysFreeString(profile);
    SysFreeString(name);
    SysFreeString(text);
}

TEST_F(ScanBridgeStandIn, VersionLineComesFromTheBasesAndReloadPicksUpNewOnes) {
    std::string folder = CopyBases();
    StartEngine();
    CreateProxy();
    time_t first = 1766016000; // kyrix-eicar.hdb in kvengine.info
    struct tm local {};
    // The timestamp is midnight UTC, so zones west of it show the previous day. The expected date
    // is therefore built in local time instead of being written as a constant.
    localtime_r(&first, &local);
    char date[16];
    std::strftime(date, sizeof date, "%d.%m.%Y", &local);
    BSTR av = nullptr, sv = nullptr;
    ASSERT_EQ(proxy_->GetVersionString(&av, &sv), S_OK);
    EXPECT_EQ(platform::ToUtf8(av), std::string("plugin: 7.2046, scanner: 8.0.9.2, engine: 8.2.11.0, virus "
                                                "records: 4, updated: ") +
                                        date);
    EXPECT_EQ(std::wstring(sv), L"SpamSift 3.1.0 (kvengine)");
    SysFreeString(av);
    SysFreeString(sv);

    // The temporary stream is closed at the end of this statement, so the new record is on disk
    // before the reload. It raises the count from 4 to 5.
    std::ofstream(folder + "/extra.ndb") << "Kyrix.Test.Extra-1:0:*:4b595249582d4558545241\n";
    BSTR pwd = SysAllocString(L"");
    EXPECT_EQ(proxy_->ReloadBases(pwd), S_OK);
    ASSERT_EQ(proxy_->GetVersionString(&av, &sv), S_OK);
    // The trailing comma keeps a count such as 50 from matching.
    EXPECT_NE(std::wstring(av).find(L"virus records: 5,"), std::wstring::npos) << platform::ToUtf8(av);
    SysFreeString(av);
    SysFreeString(sv);
    std::ofstream(folder + "/broken.ndb") << "this is not a signature\n";
    // One unreadable signature file in the folder is enough to make the whole reload report
    // failure.
    EXPECT_EQ(proxy_->ReloadBases(pwd), HRESULT(0xFFFFFFFF));
    SysFreeString(pwd);
}

TEST_F(ScanBridgeStandIn, ModuleRegistersAndServesTheProxyByClassId) {
    std::string out;
    // Registration runs in a separate process and must come before CoCreateInstance, which finds
    // the module through the class entries written here.
    ASSERT_EQ(testsupport::RunCommand(
                  testsupport::BinPath("regsvr") + " " + testsupport::BinPath("ScanBridge.so"), &out),
              0)
        << out;
    StartEngine();
    // Held in a local smart pointer, so it is released when the test body ends, before TearDown
    // calls CoUninitialize.
    CComPtr<IKRXScanEngineProxy> proxy;
    ASSERT_EQ(CoCreateInstance(CLSID_KRXScanEngineProxy, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IKRXScanEngineProxy, reinterpret_cast<void**>(&proxy.p)),
              S_OK);
    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(proxy->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info.p)), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKRXScanEngineProxy), S_OK);
    // No message properties: no setting is read, so the module's own settings lookup
    // is not involved.
    BSTR in = SysAllocStringByteLen(kEicar, UINT(std::strlen(kEicar)));
    BSTR name = SysAllocString(L"eicar.com");
    BSTR text = nullptr;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    // The null fourth argument shows that a caller who does not want cured data may leave it out.
    ASSERT_EQ(proxy->ScanBufferForViruses(in, name, nullptr, nullptr, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtInfected);
    EXPECT_EQ(std::wstring(text), L"infected");
    SafeArrayDestroy(list);
    SysFreeString(in);
    SysFreeString(name);
    SysFreeString(text);
    EXPECT_EQ(proxy->ReloadBases(nullptr), S_OK);
    HKEY key = nullptr;
    // CurVer sits under the version-independent program id, so opening it checks that registration
    // wrote the name entries as well as the class id.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"ScanBridge.KRXScanEngineProxy\\CurVer", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    if (key)
        RegCloseKey(key);
}

} // namespace
