// The engine proxy as the mail modules get it: from the component host of this
// process by its component id, in an installed machine, against the stand-in engine.
// The proxy reads its scan settings through the installed settings component, so the
// records the engine receives must carry the profile's Scanner values.
#include "StandInCorpus.h"

#include "mailhost/HostImpl.h"

#include "Common/HRX.h"
#include "Common/Singleton.h"
#include "Common/Helpers/ComponentLookup.h"

#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>

STRATA_EXE_MODULE(_AtlModule)

extern char** environ;

namespace {

using namespace standin;

// Settings key and profile name joined by a dollar sign. kScanner is the registry location of the
// same profile, so both must name one profile or the scans would read values the fixture never
// wrote.
const std::wstring kProfile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
const wchar_t kScanner[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default\\Scanner";

// Creates the key when it is missing and opens it otherwise, including nested paths such as
// Scanner\Actions. It returns void because the ASSERT macros leave the function with a plain
// return.
void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

void SetString(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // REG_SZ data is counted in bytes and includes the terminating null, hence size plus one,
    // times the character size.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

// Profile values unlike every initial and no-properties value of the record, so a
// field filled from anywhere else shows.
struct ScannerValue {
    const wchar_t* name;
    DWORD value;
};
// A name with a backslash stands for a subkey and a value, which SetUp splits.
// TreatPswrdArchivesAsBad is written like the others but has no place in the record.
const ScannerValue kScannerValues[] = {
    {L"Flags", 0x7},
    {L"MaxArchLevel", 9},
    {L"MaxArchSize", 123456},
    {L"MaxCompressionRatio", 777},
    {L"MaxSizeToExtract", 0x12345},
    {L"RatioCheckThreshold", 333},
    {L"MaxTimeMills", 4321},
    {L"TreatPswrdArchivesAsBad", 0},
    {L"Actions\\File", 2},
    {L"Actions\\Suspicious", 3},
    {L"Actions\\Adware", 4},
    {L"Actions\\Dialer", 5},
    {L"Actions\\Joke", 6},
    {L"Actions\\Riskware", 7},
    {L"Actions\\Hacktool", 0x108}, // only the low byte goes into the record
};

// The 68 bytes the engine must receive for those values, laid out by offset.
std::string ExpectedRecordHex() {
    // Starts as zeros because bytes 40 to 47 and 60 to 67 are not set below and are expected to be
    // zero.
    unsigned char r[68] = {};
    // Writes the low byte first whatever the machine's byte order: 4321 is 0x10E1 and becomes e1
    // 10 00 00.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            r[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, 0);           // reserved0
    put(4, 4321);        // max_time_ms
    put(8, 1000);        // reserved8
    put(12, 9);          // max_arch_level
    put(16, 123456);     // max_arch_size
    put(20, 777);        // max_compression_ratio
    put(24, 0x12345);    // max_size_to_extract
    put(28, 333);        // ratio_check_threshold
    // Bit 0x10 is added to the profile's flags on the way to the engine, so the stored 0x7 arrives
    // as 0x17.
    put(32, 0x7 | 0x10); // flags
    put(36, 2);          // reserved36
    // One byte per action: File 2, Suspicious 3, then Adware to Hacktool as 4 to 8, where 8 is the
    // low byte of 0x108. The gaps and the last byte stay zero.
    const uint8_t actions[12] = {2, 0, 3, 0, 0, 0, 4, 5, 6, 7, 8, 0};
    std::memcpy(r + 48, actions, sizeof actions);
    std::ostringstream hex;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned char b : r)
        hex << kHex[b >> 4] << kHex[b & 15];
    return hex.str();
}

class ScanBridgeHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        for (const ScannerValue& v : kScannerValues) {
            std::wstring name = v.name;
            std::wstring path = kScanner;
            // Actions\File becomes the value File under Scanner\Actions; a name without a
            // backslash stays directly under Scanner.
            size_t slash = name.find(L'\\');
            if (slash != std::wstring::npos) {
                path += L"\\" + name.substr(0, slash);
                name = name.substr(slash + 1);
            }
            SetDword(path, name.c_str(), v.value);
        }
        // The log path goes into the engine's parameters before StartEngine, so that the new
        // process finds it there.
        paramsLog_ = platform::MachinePath("engine-params.log");
        SetString(L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters", L"ParamsLog",
                  platform::FromUtf8(paramsLog_));
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // The host's class, found by the component lookup as the main service's own.
        IUnknown* factory = nullptr;
        ASSERT_EQ(S_OK, CComClassFactory::Make(&CKREHost::_CreatorClass::CreateInstance, IID_IUnknown,
                                               reinterpret_cast<void**>(&factory)));
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_KREHost, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                              &cookie_));
        // The registration holds its own reference, so the one from Make is given back here.
        factory->Release();
        StartEngine();
    }
    // The test's proxy reference goes first, then the host shuts its components down, and the
    // engine stops last so that it is still there while they go.
    void TearDown() override {
        proxy_.Release();
        host().ShutdownAll();
        if (cookie_)
            CoRevokeClassObject(cookie_);
        StopEngine();
    }
    void StartEngine() {
        std::string why;
        ASSERT_TRUE(engine_.Start(&why)) << why;
    }
    void StopEngine() { engine_.Stop(); }
    CHostImpl& host() { return stdex::singleton<CHostImpl>::Instance(); }
    // Turns the lookup's exception into its HRESULT, so a test can compare a failure with S_OK
    // instead of ending in an uncaught throw.
    HRESULT GetProxy(CComPtr<IKRXScanEngineProxy>& out) {
        try {
            ServiceUtils::GetInterface<IKRXScanEngineProxy>(CID_SCAN_ENGINE_PROXY, out);
            return S_OK;
        } catch (const HRXEx& e) {
            return e.GetHr();
        }
    }
    // The procedure names and records the engine logged, in call order.
    std::vector<std::pair<std::string, std::string>> ReceivedRecords() {
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(ReadAll(paramsLog_));
        std::string procedure, record;
        // Reads name and record in pairs separated by white space; a name without a record after
        // it is dropped.
        while (in >> procedure >> record)
            out.emplace_back(procedure, record);
        return out;
    }
    // The holder is supplied by the caller and must outlive the use of the returned array, which
    // the tests do not destroy themselves.
    SAFEARRAY* ProfileProps(CVariantArray& holder) {
        PropertyMap map;
        map[L"ProfileName"] = CComVariant(kProfile.c_str());
        return ServiceUtils::Map2SafeArray(map, holder);
    }

    DWORD cookie_ = 0;
    enginetest::EngineProcess engine_;
    std::string paramsLog_;
    CComPtr<IKRXScanEngineProxy> proxy_;
};

// COM promises one IUnknown pointer per object, so equal results mean the same object. The
// reference is dropped at once, so the pointer serves for comparison only while the caller still
// holds the object.
IUnknown* Identity(IUnknown* p) {
    IUnknown* u = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u));
    u->Release();
    return u;
}

TEST_F(ScanBridgeHost, ComponentIdServesOneSharedProxyThatScansTheCorpus) {
    ASSERT_EQ(GetProxy(proxy_), S_OK);
    ASSERT_TRUE(proxy_);
    CComPtr<IKRXScanEngineProxy> again;
    ASSERT_EQ(GetProxy(again), S_OK);
    EXPECT_EQ(Identity(proxy_), Identity(again));
    EXPECT_NE(host().CachedIds().find(CID_SCAN_ENGINE_PROXY), std::wstring::npos);
    // The proxy served by the host is the module's class.
    CComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(proxy_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info.p)), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKRXScanEngineProxy), S_OK);

    for (const CorpusCase& c : VirusCorpus())
        ExpectCorpusCase(proxy_, c, kProfile);
}

TEST_F(ScanBridgeHost, EngineReceivesTheProfilesScannerSettingsOnEveryRoad) {
    ASSERT_EQ(GetProxy(proxy_), S_OK);
    CVariantArray holder;
    SAFEARRAY* props = ProfileProps(holder);

    // In memory.
    BSTR in = SysAllocStringByteLen(kEicar, UINT(std::strlen(kEicar)));
    BSTR name = SysAllocString(L"eicar.com");
    BSTR text = nullptr;
    RegistrationType type{};
    SAFEARRAY* list = nullptr;
    // A null cured-data argument is accepted even for an infected buffer; the list and text that
    // come back belong to the caller.
    EXPECT_EQ(proxy_->ScanBufferForViruses(in, name, props, nullptr, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtInfected);
    if (list)
        SafeArrayDestroy(list);
    SysFreeString(in);
    SysFreeString(name);
    SysFreeString(text);

    // By a temporary file, which is gone afterwards.
    ExpectLargeMessageThroughTempFile(proxy_, props);

    // A stream with the profile by name.
    CComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream.p), S_OK);
    ULONG written = 0;
    stream->Write(kEicar, ULONG(std::strlen(kEicar)), &written);
    LARGE_INTEGER zero{};
    // Writing left the position at the end, and the proxy reads from the current position, so
    // without the rewind it would scan nothing.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    BSTR profile = SysAllocString(kProfile.c_str());
    name = SysAllocString(L"eicar.com");
    // Both were freed or destroyed above; clearing them keeps the clean-up below from touching old
    // pointers if the call sets nothing.
    text = nullptr;
    list = nullptr;
    EXPECT_EQ(proxy_->ScanStreamForViruses(stream, name, profile, &type, &list, &text), S_OK);
    EXPECT_EQ(type, rtInfected);
    if (list)
        SafeArrayDestroy(list);
    SysFreeString(profile);
    SysFreeString(name);
    SysFreeString(text);

    auto records = ReceivedRecords();
    std::vector<std::string> procedures;
    for (const auto& r : records) {
        procedures.push_back(r.first);
        EXPECT_EQ(r.second, ExpectedRecordHex()) << r.first;
    }
    // The order of the calls shows the road taken: only the large message travels as a file.
    EXPECT_EQ(procedures, (std::vector<std::string>{"ScanBuffer", "ScanFile", "ScanBuffer"}));
}

TEST_F(ScanBridgeHost, BufferWithoutPropertiesSendsTheFixedRecord) {
    ASSERT_EQ(GetProxy(proxy_), S_OK);
    BSTR in = SysAllocString(L"clean");
    BSTR name = SysAllocString(L"clean.txt");
    // A value the call cannot return by chance, so rtClean below proves that the type was set.
    RegistrationType type = RegistrationType(-1);
    EXPECT_EQ(proxy_->ScanBufferForViruses(in, name, nullptr, nullptr, &type, nullptr, nullptr), S_OK);
    EXPECT_EQ(type, rtClean);
    SysFreeString(in);
    SysFreeString(name);
    // No setting is read: the profile's values appear nowhere.
    auto records = ReceivedRecords();
    ASSERT_EQ(records.size(), 1u);
    // Two hex digits a byte put offset 4 at position 8, 28 at 56, 32 at 64 and 48 at 96. The value
    // 1000 is 0x3e8, low byte first e8030000.
    EXPECT_EQ(records[0].second.substr(8, 8), "e8030000");                   // max_time_ms 1000
    EXPECT_EQ(records[0].second.substr(56, 8), "00020000");                  // ratio_check_threshold 512
    EXPECT_EQ(records[0].second.substr(64, 8), "17000000");                  // flags 0x17
    EXPECT_EQ(records[0].second.substr(96, 24), "010001000000010101010100"); // actions and pad
}

} // namespace
