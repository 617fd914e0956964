// The engine proxy against the stand-in engine (kvengine) with its shipped bases: the
// registration type, virus-list keys and result text of the test corpus, the cured
// data of the curable signature, a 2 MiB message through a temporary file, the
// version line from the bases and their reload; and the module registered and
// created by its class id.
#include "FakeStore.h"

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

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kCurable[] = "before KYRIX-CURABLE-TEST-SIGNATURE-0001 after";

CFakeStore* g_store = nullptr;

HRESULT Lookup(IConfStore** out) {
    *out = static_cast<IConfStore*>(g_store);
    (*out)->AddRef();
    return S_OK;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string Zip(const std::string& folder, const std::string& name, const std::string& member) {
    std::string cmd = "cd '" + folder + "' && zip -q '" + name + "' '" + member + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadAll(folder + "/" + name);
}

std::string Base64(const std::string& in) {
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            n |= uint32_t(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size())
            n |= uint8_t(in[i + 2]);
        out += k[(n >> 18) & 63];
        out += k[(n >> 12) & 63];
        out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[n & 63] : '=';
        if (out.size() % 78 == 76)
            out += "\r\n";
    }
    return out;
}

// A message with a text part (padded to make it large when asked) and the zip attached.
std::string Eml(const std::string& zip, size_t padding = 0) {
    std::string text = "hello\r\n";
    while (text.size() < padding)
        text += "padding line of an ordinary message body, nothing to see here\r\n";
    return "From: a@x.test\r\nTo: b@x.test\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\n" +
           text +
           "--BB\r\nContent-Type: application/zip; name=\"outer.zip\"\r\nContent-Transfer-Encoding: "
           "base64\r\n"
           "Content-Disposition: attachment; filename=\"outer.zip\"\r\n\r\n" +
           Base64(zip) + "\r\n--BB--\r\n";
}

std::vector<std::string> TempScanFiles() {
    wchar_t folder[261] = {};
    GetTempPathW(261, folder);
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::ToUtf8(folder), ec))
        if (e.path().filename().string().rfind("krx", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

class ScanBridgeStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CComObject<CFakeStore>::CreateInstance(&store_), S_OK);
        store_->AddRef();
        g_store = store_;
        SettingsHelpers::SetSettingsLookup(Lookup);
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
        store_->productRoot[L"Version"] = CComVariant(L"7");
        store_->productRoot[L"Build"] = CComVariant(L"2046");
    }
    void TearDown() override {
        if (proxy_)
            proxy_->Release();
        SettingsHelpers::SetSettingsLookup(nullptr);
        store_->Release();
        StopEngine();
        CoUninitialize();
    }
    void StartEngine() {
        std::string program = testsupport::BinPath("kvengine");
        char* argv[] = {program.data(), const_cast<char*>("-console"), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
        kyrix::base_client_t client(nullptr, 20000);
        ASSERT_NE(client.is_engine_ready(), 0) << "status " << client.status;
    }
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
        RegSetValueExW(key, L"BasesFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        return folder;
    }

    CComObject<CFakeStore>* store_ = nullptr;
    CComObject<CKRXScanEngineProxy>* proxy_ = nullptr;
    pid_t pid_ = -1;
};

TEST_F(ScanBridgeStandIn, CorpusGivesTypeVirusKeysTextAndCuredData) {
    StartEngine();
    CreateProxy();
    std::string folder = platform::MachinePath("samples");
    fs::create_directories(folder);
    WriteAll(folder + "/eicar.com", kEicar);
    Zip(folder, "inner.zip", "eicar.com");
    std::string outer = Zip(folder, "outer.zip", "inner.zip");
    struct Case {
        const char* name;
        std::string data;
        std::wstring fileName;
        LONG type;
        const wchar_t* text;
        std::vector<std::wstring> keys;
        const char* cured;
    } cases[] = {
        {"EICAR file", kEicar, L"eicar.com", rtInfected, L"infected", {L"eicar.com", L"eicar.com"}, nullptr},
        {"EICAR in a zip in a zip",
         outer,
         L"outer.zip",
         rtInfected | rtArchive,
         L"infected archive",
         {L"outer.zip", L"outer.zip\\inner.zip\\eicar.com"},
         nullptr},
        {"EICAR in a base64 attachment of a message",
         Eml(outer),
         L"msg.eml",
         rtInfected | rtArchive,
         L"infected archive",
         {L"msg.eml", L"msg.eml\\outer.zip\\inner.zip\\eicar.com"},
         nullptr},
        {"clean file", "nothing to see here\n", L"clean.txt", rtClean, L"(none)", {}, nullptr},
        {"curable test signature",
         kCurable,
         L"curable.txt",
         rtCured,
         nullptr,
         {L"curable.txt"},
         "before  after"},
    };
    // The stand-in finds EICAR by pattern and by hash; the second report of one object
    // is filed under "Error", which has no part to append, so its key is the file name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyMap map;
        map[L"ProfileName"] = CComVariant(kProfile.c_str());
        CVariantArray props;
        SAFEARRAY* p = ServiceUtils::Map2SafeArray(map, props);
        BSTR in = SysAllocStringByteLen(c.data.data(), UINT(c.data.size()));
        BSTR name = SysAllocString(c.fileName.c_str());
        BSTR out = nullptr, text = nullptr;
        RegistrationType type = RegistrationType(-1);
        SAFEARRAY* list = nullptr;
        ASSERT_EQ(proxy_->ScanBufferForViruses(in, name, p, &out, &type, &list, &text), S_OK);
        EXPECT_EQ(type, c.type);
        if (c.text) {
            EXPECT_EQ(std::wstring(text ? text : L"(none)"), c.text);
        } else {
            EXPECT_NE(text, nullptr);
        }
        std::vector<std::wstring> keys;
        VirusMap viruses;
        ServiceUtils::SafeArray2MultiMap(list, viruses);
        for (const auto& v : viruses) {
            keys.push_back(v.first);
            EXPECT_EQ(std::wstring(v.second.at(L"InfectionName").bstrVal).rfind(L"Kyrix.Test.", 0), 0u);
        }
        EXPECT_EQ(keys, c.keys);
        if (c.cured) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), SysStringByteLen(out)), c.cured);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        if (list)
            SafeArrayDestroy(list);
        SysFreeString(in);
        SysFreeString(name);
        SysFreeString(out);
        SysFreeString(text);
    }
}

TEST_F(ScanBridgeStandIn, LargeMessageGoesThroughATemporaryFileThatIsGoneAfterwards) {
    StartEngine();
    CreateProxy();
    std::string folder = platform::MachinePath("samples");
    fs::create_directories(folder);
    WriteAll(folder + "/eicar.com", kEicar);
    Zip(folder, "inner.zip", "eicar.com");
    std::string message = Eml(Zip(folder, "outer.zip", "inner.zip"), 2 * 1024 * 1024);
    ASSERT_GT(message.size(), 2u * 1024 * 1024);

    BSTR in = SysAllocStringByteLen(message.data(), UINT(message.size()));
    BSTR name = SysAllocString(L"big.eml");
    BSTR text = nullptr;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    ASSERT_EQ(proxy_->ScanBufferForViruses(in, name, nullptr, nullptr, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtInfected | rtArchive);
    VirusMap viruses;
    ServiceUtils::SafeArray2MultiMap(list, viruses);
    // Scanned by path: the engine named the temporary file, whose part from the first
    // backslash follows the caller's name.
    ASSERT_EQ(viruses.size(), 2u);
    EXPECT_EQ(viruses.begin()->first, L"big.eml");
    EXPECT_EQ(std::next(viruses.begin())->first, L"big.eml\\outer.zip\\inner.zip\\eicar.com");
    EXPECT_TRUE(TempScanFiles().empty());
    SafeArrayDestroy(list);
    SysFreeString(in);
    SysFreeString(name);
    SysFreeString(text);

    // The stream road, cured: the temporary file is cured in place and read back.
    std::string big(2 * 1024 * 1024, 'x');
    big += kCurable;
    CComPtr<IStream> s;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s.p), S_OK);
    ULONG n = 0;
    s->Write(big.data(), ULONG(big.size()), &n);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    BSTR profile = SysAllocString(kProfile.c_str());
    name = SysAllocString(L"big.bin");
    ASSERT_EQ(proxy_->ScanStreamForViruses(s, name, profile, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtCured);
    STATSTG st{};
    s->Stat(&st, STATFLAG_NONAME);
    EXPECT_EQ(st.cbSize.QuadPart, big.size() - std::strlen("KYRIX-CURABLE-TEST-SIGNATURE-0001"));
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

    std::ofstream(folder + "/extra.ndb") << "Kyrix.Test.Extra-1:0:*:4b595249582d4558545241\n";
    BSTR pwd = SysAllocString(L"");
    EXPECT_EQ(proxy_->ReloadBases(pwd), S_OK);
    ASSERT_EQ(proxy_->GetVersionString(&av, &sv), S_OK);
    EXPECT_NE(std::wstring(av).find(L"virus records: 5,"), std::wstring::npos) << platform::ToUtf8(av);
    SysFreeString(av);
    SysFreeString(sv);
    std::ofstream(folder + "/broken.ndb") << "this is not a signature\n";
    EXPECT_EQ(proxy_->ReloadBases(pwd), HRESULT(0xFFFFFFFF));
    SysFreeString(pwd);
}

TEST_F(ScanBridgeStandIn, ModuleRegistersAndServesTheProxyByClassId) {
    std::string out;
    ASSERT_EQ(testsupport::RunCommand(
                  testsupport::BinPath("regsvr") + " " + testsupport::BinPath("ScanBridge.so"), &out),
              0)
        << out;
    StartEngine();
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
    ASSERT_EQ(proxy->ScanBufferForViruses(in, name, nullptr, nullptr, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtInfected);
    EXPECT_EQ(std::wstring(text), L"infected");
    SafeArrayDestroy(list);
    SysFreeString(in);
    SysFreeString(name);
    SysFreeString(text);
    EXPECT_EQ(proxy->ReloadBases(nullptr), S_OK);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"ScanBridge.KRXScanEngineProxy\\CurVer", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    if (key)
        RegCloseKey(key);
}

} // namespace
