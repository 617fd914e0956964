// The process's one settings component as modules use it: reads that name no
// settings interface, from the test program's own copy of the typed reads and from the
// copy inside a module it loads, with the machine's installation data applied. The
// classes of ConfStore and ConfMirror are counted through class objects registered in
// the process, which COM asks before it loads a module.
#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsComponent.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/com/Atl.h"
#include "platform/registry/Registry.h"
#include "settings/ConfMirror/ConfMirror.h"
#include "settings/ConfStore/ConfStore.h"
#include "testsupport/RegistryValues.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <functional>
#include <thread>
#include <vector>

namespace {

const std::wstring kApp = SettingNames::AppRoot;
const std::wstring kProfile = kApp + L"$Default";
const std::wstring kName = L"Probe\\Value";
const std::string kRegKey = "\"HKLM\\SOFTWARE\\Norvane\\Kyrix for Exchange\\Profiles\\Default\\Probe\"";

// Passes creation on to the class's own factory and counts the objects made.
class CountingFactory : public IClassFactory {
public:
    explicit CountingFactory(REFCLSID clsid) : m_clsid(clsid) {}
    HRESULT Register() {
        HRESULT hr = CoGetClassObject(m_clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(&m_real.p));
        if (SUCCEEDED(hr))
            hr = CoRegisterClassObject(m_clsid, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
        return hr;
    }
    void Revoke() {
        if (m_cookie)
            CoRevokeClassObject(m_cookie);
        m_cookie = 0;
        m_real.Release();
    }
    int Made() const { return m_made; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // Lives as long as the fixture, which revokes it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        HRESULT hr = m_real->CreateInstance(outer, riid, ppv);
        if (SUCCEEDED(hr))
            ++m_made;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override { return m_real->LockServer(lock); }

private:
    CLSID m_clsid;
    CComPtr<IClassFactory> m_real;
    DWORD m_cookie = 0;
    std::atomic<int> m_made{0};
};

typedef HRESULT (*ProbeRead)(const wchar_t* profile, const wchar_t* name, LONG* value);

using testsupport::Eventually;
using testsupport::SetNumber;

class SharedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        // A component kept by an earlier test of this process does not count here.
        SettingsComponent::Release();
        Install();
        ASSERT_EQ(S_OK, stores.Register());
        ASSERT_EQ(S_OK, mirrors.Register());
        void* module = dlopen(testsupport::BinPath("SettingsProbe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, module) << dlerror();
        probe = reinterpret_cast<ProbeRead>(dlsym(module, "SettingsProbeRead"));
        ASSERT_NE(nullptr, probe);
    }
    void TearDown() override {
        stores.Revoke();
        mirrors.Revoke();
        CoUninitialize();
    }
    void Install(DWORD value = 1) {
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        SetNumber(kApp + L"\\Profiles\\Default\\Probe", L"Value", value);
    }
    // The value as the test program's copy and the module's copy read it; -1 when
    // they differ or fail.
    LONG Read() {
        LONG own = -1, module = -1;
        try {
            own = SettingsHelpers::GetDWORDSetting(kProfile, kName);
        } catch (const HRXEx&) {
            return -1;
        }
        return probe(kProfile.c_str(), kName.c_str(), &module) == S_OK && module == own ? own : -1;
    }
    HRESULT ModuleRead() {
        LONG value = 0;
        return probe(kProfile.c_str(), kName.c_str(), &value);
    }

    CountingFactory stores{CLSID_ConfStore};
    CountingFactory mirrors{CLSID_ConfMirrorObj};
    ProbeRead probe = nullptr;
};

TEST_F(SharedSettings, ReadsOfEveryModuleAndThreadShareOneComponent) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (Read() != 1)
                    ++wrong;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(L"1", SettingsHelpers::GetStringSetting(kProfile, kName));
    PropertyMap values;
    SettingsHelpers::EnumValues(kProfile, L"Probe", values);
    EXPECT_EQ(1u, values.size());
    EXPECT_EQ(1, stores.Made()) << "one settings component for 800 reads of two modules";
    EXPECT_EQ(1, mirrors.Made()) << "one settings cache, loaded once";

    // Replacing the lookup drops the kept component; the next read finds a new one.
    SettingsHelpers::SetSettingsLookup(nullptr);
    EXPECT_EQ(1, Read());
    EXPECT_EQ(2, stores.Made());
    SettingsComponent::Release();
}

// Reads find the kept component without waiting for each other; one dropped under
// them meanwhile is released only after the reads that hold it are done.
TEST_F(SharedSettings, ReadsGoOnWhileTheKeptComponentIsDropped) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                if (Read() != 1)
                    ++wrong;
                ++reads;
            }
        });
    for (int drop = 0; drop < 10; ++drop) {
        int before = reads.load();
        while (reads.load() < before + 20)
            std::this_thread::yield();
        SettingsComponent::Release();
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GE(stores.Made(), 2);
    SettingsComponent::Release();
}

TEST_F(SharedSettings, WritesOfAnotherProcessReachTheKeptComponent) {
    ASSERT_EQ(1, Read());
    std::string out;
    std::string reg = testsupport::BinPath("reg");
    ASSERT_EQ(0, testsupport::RunCommand(reg + " add " + kRegKey + " /v Value /t REG_DWORD /d 2 /f", &out))
        << out;
    EXPECT_TRUE(Eventually([&] { return Read() == 2; }));
    ASSERT_EQ(0, testsupport::RunCommand(reg + " delete " + kRegKey + " /v Value /f", &out)) << out;
    EXPECT_TRUE(Eventually([&] { return ModuleRead() == E_INVALIDARG; }))
        << "a deleted value is a miss, as for a component of its own";
    ASSERT_EQ(0, testsupport::RunCommand(reg + " add " + kRegKey + " /v Value /t REG_DWORD /d 3 /f", &out))
        << out;
    EXPECT_TRUE(Eventually([&] { return Read() == 3; }));
    EXPECT_EQ(1, stores.Made());
    // Left kept on purpose: the end of the process releases it, after the tests.
}

TEST_F(SharedSettings, AnotherMachineGetsAComponentOfItsOwn) {
    ASSERT_EQ(1, Read());
    const std::string first = platform::MachineRoot();
    {
        testsupport::TestMachine other;
        Install(5);
        EXPECT_EQ(5, Read());
        EXPECT_EQ(2, stores.Made());
        SettingsComponent::Release();
        platform::SetMachineRoot(first);
    }
    EXPECT_EQ(1, Read());
    EXPECT_EQ(3, stores.Made());
    SettingsComponent::Release();
}

} // namespace
