// Cost of the database quarantine: storing a 4 KiB object (next id and insert in
// one immediate transaction, Base64 body file) as the table grows, and reading a
// page of 50 items at the start and at the end of the table. The references run
// in the same process on the same file system: one plain sqlite3 INSERT of the
// same text per row (autocommit, synchronous NORMAL), and one plain full scan of
// the table's ID and AddInfo columns.
#include "statsstore/quarantine/Base64.h"
#include "statsstore/quarantine/QuarantineSupport.h"

#include "settings/ConfStore/ConfStore.h"

#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "testsupport/TestMachine.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

STRATA_EXE_MODULE(_AtlModule)

namespace {

typedef std::chrono::steady_clock Clock;

class BenchSettings : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(BenchSettings)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    std::wstring database;
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR, BSTR, VARIANT* value) override {
        CComVariant text(database.c_str());
        return VariantCopy(value, &text);
    }
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR, BSTR*, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
};

CComObject<BenchSettings>* g_settings = nullptr;

std::string Schema() {
    std::ifstream in(testsupport::SourceDir() + "/install/statsstore.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const wchar_t kDescription[] =
    L"[Infected]\r\nFileName=invoice.pdf.exe\r\nSize=4096\r\n[MsgProps]\r\nPR_SUBJECT=Your invoice\r\n"
    L"[Viruses]\r\ninvoice.pdf.exe=EICAR-Test-File\r\n[DateTime]\r\nDateTime=41312.458333333336\r\n"
    L"[Macroses]\r\nMessageRecipients=bob@example.com\r\nMessageSender=mallory@example.org\r\n"
    L"MessageSubject=Your invoice\r\n";

double Microseconds(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComObject<BenchSettings>::CreateInstance(&g_settings);
    g_settings->AddRef();
    SettingsHelpers::SetSettingsLookup([](IConfStore** store) -> HRESULT {
        *store = g_settings;
        g_settings->AddRef();
        return S_OK;
    });
    std::string folder = platform::EnsureMachineFolder("bench");
    std::string schema = Schema();
    std::string body(4096, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 131 + 7);
    CComBSTR name(L"invoice.pdf.exe"), description(kDescription);
    BSTR bytes = SysAllocStringByteLen(body.data(), UINT(body.size()));
    const wchar_t* profile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

    std::printf("%-34s %10s %12s %12s %8s\n", "road", "rows", "us/op", "ref us/op", "ratio");
    const int sizes[] = {0, 1000, 4000};
    for (int size : sizes) {
        std::string path = folder + "/q" + std::to_string(size) + ".db";
        g_settings->database = platform::FromUtf8(path);
        DBConnectionPtr connection =
            std::make_shared<CDBConnection>(CDBConnectionParams(g_settings->database.c_str()));
        connection->Execute(schema.c_str());
        CQuarantineSupport support;
        for (int i = 0; i < size; ++i)
            support.StoreToQuarantine(connection, name, bytes, description, profile);

        // Store 100 more at this size.
        constexpr int kStores = 100;
        auto start = Clock::now();
        for (int i = 0; i < kStores; ++i)
            support.StoreToQuarantine(connection, name, bytes, description, profile);
        double store = Microseconds(start, kStores);

        sqlite3* plain = nullptr;
        std::string plainPath = folder + "/plain" + std::to_string(size) + ".db";
        sqlite3_open(plainPath.c_str(), &plain);
        sqlite3_exec(plain, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
        sqlite3_exec(plain, schema.c_str(), nullptr, nullptr, nullptr);
        std::string text = platform::ToUtf8(kDescription);
        std::string encoded = QuarantineBase64::Encode(body.data(), body.size());
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(plain, "INSERT INTO Quarantine VALUES (NULL, 'invoice.pdf.exe', ?, ?, 41312.5)",
                           -1, &insert, nullptr);
        start = Clock::now();
        for (int i = 0; i < kStores; ++i) {
            sqlite3_bind_text(insert, 1, encoded.data(), int(encoded.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        double plainStore = Microseconds(start, kStores);
        sqlite3_finalize(insert);
        sqlite3_close(plain);
        std::printf("%-34s %10d %12.1f %12.1f %8.1f\n", "StoreToQuarantine 4 KiB", size, store, plainStore,
                    store / plainStore);

        int rows = size + kStores;
        sqlite3* scan = nullptr;
        sqlite3_open(path.c_str(), &scan);
        constexpr int kScans = 20;
        start = Clock::now();
        for (int i = 0; i < kScans; ++i) {
            sqlite3_stmt* select = nullptr;
            sqlite3_prepare_v2(scan, "SELECT ID, AddInfo FROM Quarantine", -1, &select, nullptr);
            while (sqlite3_step(select) == SQLITE_ROW)
                (void)sqlite3_column_text(select, 1);
            sqlite3_finalize(select);
        }
        double fullScan = Microseconds(start, kScans);
        sqlite3_close(scan);
        for (int position : {0, rows - 50}) {
            start = Clock::now();
            for (int i = 0; i < kScans; ++i) {
                SAFEARRAY* page = nullptr;
                LONG next = 0;
                support.GetQuarantineItems(connection, position, 50, &page, &next);
                SafeArrayDestroy(page);
            }
            double list = Microseconds(start, kScans);
            std::printf("%-34s %10d %12.1f %12.1f %8.2f\n",
                        position == 0 ? "GetQuarantineItems 50, first page"
                                      : "GetQuarantineItems 50, last page",
                        rows, list, fullScan, list / fullScan);
        }
    }
    SysFreeString(bytes);
    SettingsHelpers::SetSettingsLookup(nullptr);
    g_settings->Release();
    CoUninitialize();
    return 0;
}
