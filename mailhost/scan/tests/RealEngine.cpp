/*
 * Runs the real engine for the scan tests and supplies sample messages with the verdicts expected
 * for them. Start prepares the machine, copies the shipped bases into a private folder, records
 * that folder in the registry, spawns the engine and creates the proxy, then polls through
 * VersionLine until the engine answers. AddBase and VersionLine call through that proxy, so they
 * need a Start that got as far as creating it.
 */
#include "mailhost/scan/tests/RealEngine.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Com.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace scantest {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kSpamMime[] = "Subject: hello\r\n\r\nA limited time offer: act now!";
// The sum of the two phrase ratings in kSpamReason: 30 + 30 = 60.
const LONG kSpamScore = 60;
const wchar_t kSpamReason[] = L"limited time offer (30), act now (30)";
const char kCleanMime[] = "Subject: hello\r\n\r\nbody";

std::string EngineKindName(const ::testing::TestParamInfo<EngineKind>& info) {
    return info.param == EngineKind::Double ? "Double" : "StandInEngine";
}

void PrintTo(EngineKind kind, std::ostream* out) {
    *out << (kind == EngineKind::Double ? "the engine double" : "the real proxy and kvengine");
}

VirusMap StandInEicarList(const std::wstring& name) {
    VirusMap list;
    for (const wchar_t* infection : {L"Kyrix.Test.EICAR-MD5", L"Kyrix.Test.EICAR"})
        list.insert({name, PropertyMap{{L"InfectionName", CComVariant(infection)}}});
    return list;
}

namespace {

const wchar_t kEngineParameters[] = L"SYSTEM\\CurrentControlSet\\Services\\kvengine\\Parameters";

bool SetEngineString(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEngineParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // The size is in bytes and includes the terminating null, so a three-character value is
    // written as 4 * sizeof(WCHAR) bytes.
    bool ok = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

} // namespace

RealEngine::~RealEngine() {
    // Released by hand because members are destroyed only after this body, which would drop the
    // proxy after its engine had stopped.
    proxy.Release();
    StopEngine();
}

bool RealEngine::Start(std::string* why) {
    if (!testsupport::InstallMachine(why))
        return false;
    namespace fs = std::filesystem;
    bases_ = platform::MachinePath("bases");
    std::error_code ec;
    fs::create_directories(bases_, ec);
    // Working on a copy lets AddBase write a new base without touching the shipped folder.
    for (const auto& e : fs::directory_iterator(testsupport::BinPath("kvengine-bases"), ec))
        fs::copy_file(e.path(), bases_ + "/" + e.path().filename().string(),
                      fs::copy_options::overwrite_existing, ec);
    if (ec || !SetEngineString(L"BasesFolder", platform::FromUtf8(bases_))) {
        *why = "no bases folder for the engine: " + ec.message();
        return false;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!engine_.Spawn(why))
        return false;
    HRESULT hr = CoCreateInstance(CLSID_KRXScanEngineProxy, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IKRXScanEngineProxy, reinterpret_cast<void**>(&proxy.p));
    if (FAILED(hr)) {
        *why = "no engine proxy: " + std::to_string(hr);
        return false;
    }
    // The engine answers once its endpoints listen and the bases are loaded.
    for (int i = 0; i < 1000; ++i) {
        // An empty line means not ready yet; 1000 tries with 20 ms sleeps allow about 20 seconds,
        // plus the time spent in the calls.
        if (!VersionLine().empty())
            return true;
        Sleep(20);
    }
    *why = "kvengine does not answer";
    return false;
}

void RealEngine::StopEngine() {
    // The proxy stays held, so a test can still call it after the engine has stopped.
    engine_.Stop();
}

bool RealEngine::AddBase(std::string* why) {
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before the reload is requested.
    std::ofstream(bases_ + "/extra.ndb") << "Kyrix.Test.Extra-1:0:*:4b595249582d4558545241\n";
    HRESULT hr = proxy->ReloadBases(nullptr);
    if (FAILED(hr))
        *why = "reload failed: " + std::to_string(hr);
    return SUCCEEDED(hr);
}

std::wstring RealEngine::VersionLine() {
    // Both start as null so they can be freed on every path, since SysFreeString accepts null; a
    // failed call returns an empty line.
    BSTR av = nullptr, sv = nullptr;
    std::wstring line;
    if (SUCCEEDED(proxy->GetVersionString(&av, &sv)) && av)
        line = av;
    SysFreeString(av);
    SysFreeString(sv);
    return line;
}

} // namespace scantest
