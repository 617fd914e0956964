// The rescan through the statistics store component in an installed machine: the
// engine proxy comes from the main service's component host (its class registered by
// this process, as the service registers it) and scans with the stand-in engine.
#include "statsstore/StatsStore.h"
#include "statsstore/tests/StatsStoreTestSupport.h"

#include "mailhost/HostImpl.h"

#include "Common/Singleton.h"
#include "platform/base/Machine.h"
#include "platform/com/Com.h"
#include "scanbridge/engineclient/base_client.h"
#include "standins/engine/tests/EngineProcess.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

const wchar_t kDefault[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
// The standard test string that antivirus engines report by convention. The doubled backslash
// stands for one byte, so the stored body is the exact string.
const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class StatsStoreRescanComponent : public ::testing::Test {
protected:
    // The order matters: the installation comes before any COM call, and the host class is
    // registered and the engine started before the store exists, so a rescan can reach both.
    void SetUp() override {
        std::string out;
        ASSERT_TRUE(testsupport::InstallMachine(&out)) << out;
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        IUnknown* factory = nullptr;
        ASSERT_EQ(S_OK, CComClassFactory::Make(&CKREHost::_CreatorClass::CreateInstance, IID_IUnknown,
                                               reinterpret_cast<void**>(&factory)));
        ASSERT_EQ(S_OK, CoRegisterClassObject(CLSID_KREHost, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                              &cookie_));
        // The registration holds its own reference to the factory, so the local one can go at
        // once.
        factory->Release();
        std::string why;
        ASSERT_TRUE(engine_.Start(&why)) << why;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StatsStoreObj, nullptr, CLSCTX_INPROC_SERVER, IID_IStatsStore,
                                         reinterpret_cast<void**>(&store_.p)));
    }
    void TearDown() override {
        // Undoes SetUp from the user inwards: the store goes first, then the host and its class
        // registration, then the engine, and COM is closed only when no interface is left in use.
        store_.Release();
        stdex::singleton<CHostImpl>::Instance().ShutdownAll();
        // Still zero if SetUp stopped before the class was registered.
        if (cookie_)
            CoRevokeClassObject(cookie_);
        engine_.Stop();
        CoUninitialize();
    }

    // Lists the file under the virus name Old.Name, which the real engine will not report, so a
    // detection has to change the entry. A failed ASSERT here leaves only this helper; the test
    // itself runs on.
    void Store(const std::wstring& fileName, const std::string& body) {
        std::wstring description = L"[Infected]\r\nFileName=" + fileName + L"\r\n[Viruses]\r\n" + fileName +
                                   L"=Old.Name\r\n[DateTime]\r\nDateTime=41312.5\r\n[Macroses]\r\n"
                                   L"MessageSender=s@x.org\r\n";
        // The body travels as a BSTR with a byte length, so it is not converted to wide characters
        // and may have an odd number of bytes.
        std::unique_ptr<OLECHAR, decltype(&SysFreeString)> bytes(
            SysAllocStringByteLen(body.data(), UINT(body.size())), &SysFreeString);
        ASSERT_EQ(S_OK, store_->StoreToQuarantine(CComBSTR(kDefault), CComBSTR(fileName.c_str()), bytes.get(),
                                                  CComBSTR(description.c_str())));
    }

    std::string Item(const wchar_t* id) {
        BSTR body = nullptr;
        EXPECT_EQ(S_OK, store_->GetQuarantineItem(CComBSTR(kDefault), CComBSTR(id), &body));
        // Measured in bytes, the counterpart of how Store packs the body. A null body reads as
        // empty text, and SysFreeString accepts null.
        std::string bytes =
            body ? std::string(reinterpret_cast<const char*>(body), SysStringByteLen(body)) : "";
        SysFreeString(body);
        return bytes;
    }

    // Reads the database file directly, so the tests see what was really stored and not what the
    // component answers.
    std::vector<std::vector<std::string>> Query(const char* sql) {
        return statstest::Rows(
            statstest::Connect(platform::MachineRoot() + "/drive_c/Kyrix/Database/KyrixStats.db"), sql);
    }

    DWORD cookie_ = 0;
    enginetest::EngineProcess engine_;
    CComPtr<IStatsStore> store_;
};

} // namespace

TEST_F(StatsStoreRescanComponent, TheEngineRenamesTheInfectedItemAndFindsTheOtherClean) {
    Store(L"eicar.com", kEicar);
    Store(L"note.txt", "nothing to see here");
    SAFEARRAY* ids = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        // SafeArrayPutElement copies the variant, so the local one may end with each turn. The ids
        // 1 and 2 are those of the two items stored above, in that order.
        CComVariant id(i == 0 ? L"1" : L"2");
        SafeArrayPutElement(ids, &i, &id);
    }
    std::unique_ptr<SAFEARRAY, decltype(&SafeArrayDestroy)> owner(ids, &SafeArrayDestroy);
    ASSERT_EQ(S_OK, store_->ScaningQuarantineItems(CComBSTR(kDefault), ids));

    // Both replaced under new ids, with their bytes.
    auto rows = Query("SELECT ID, FileName FROM Quarantine ORDER BY ID");
    ASSERT_EQ((std::vector<std::vector<std::string>>{{"3", "eicar.com"}, {"4", "note.txt"}}), rows);
    EXPECT_EQ(kEicar, Item(L"3"));
    EXPECT_EQ("nothing to see here", Item(L"4"));

    // Sorting by file name fixes the row order: eicar.com comes first, note.txt second.
    auto incidents = Query("SELECT Sender, State, FileName, VirusName FROM Incidents ORDER BY FileName");
    ASSERT_EQ(2u, incidents.size());
    EXPECT_EQ("s@x.org", incidents[0][0]);
    EXPECT_EQ("Virus name changed", incidents[0][1]);
    EXPECT_EQ("eicar.com", incidents[0][2]);
    // The name itself belongs to the engine, so the test asks only that it is new and not empty,
    // and uses it below to look up the entry in the description.
    EXPECT_NE("Old.Name", incidents[0][3]);
    EXPECT_FALSE(incidents[0][3].empty());
    EXPECT_EQ((std::vector<std::string>{"s@x.org", "Clean", "note.txt", "Clean"}), incidents[1]);
    // The replacement's description must carry the same virus name as the incident, on the line
    // keyed by the file name.
    auto described = Query("SELECT AddInfo FROM Quarantine WHERE ID = 3");
    ASSERT_EQ(1u, described.size());
    EXPECT_NE(std::string::npos, described[0][0].find("eicar.com=" + incidents[0][3] + "\r\n"));
}
