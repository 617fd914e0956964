// Cost of the database quarantine at the table level: storing a 4 KiB object (next
// id and insert in one immediate transaction, Base64 body file) as the table grows,
// against one plain sqlite3 INSERT of the same row with the body text inline, into a
// table of the same layout in the same file, from the same process and with the same
// durability (write-ahead log, synchronous NORMAL, one commit per row), the two
// taking turns in blocks; and reading pages of 50 items: the first page, the last
// one reached by paging from the start (each page starts after the key where the
// previous one ended) and the last one asked for directly, against the first page.
#include "statsstore/quarantine/Base64.h"
#include "statsstore/quarantine/QuarantineSupport.h"

#include "settings/ConfStore/ConfStore.h"

#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "testsupport/TestMachine.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

STRATA_EXE_MODULE(_AtlModule)

namespace {

typedef std::chrono::steady_clock Clock;

// A settings store that answers every GetSetting with the database path, whatever section or name
// is asked for. Code that starts to read another setting through it will get that path as the
// value.
class BenchSettings : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(BenchSettings)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    std::wstring database;
    // VariantCopy gives the caller a string of its own, since text is freed on return. It also
    // clears the target first, so value must come in as an initialised VARIANT.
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

// A file that can't be opened gives an empty string, not an error.
std::string Schema() {
    // The source tree's installation files, wherever the benchmark runs from.
    std::string source = std::getenv("STRATA_SOURCE_DIR") ? testsupport::SourceDir() : STRATA_SOURCE_ROOT;
    std::ifstream in(source + "/install/statsstore.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const wchar_t kDescription[] =
    L"[Infected]\r\nFileName=invoice.pdf.exe\r\nSize=4096\r\n[MsgProps]\r\nPR_SUBJECT=Your invoice\r\n"
    L"[Viruses]\r\ninvoice.pdf.exe=EICAR-Test-File\r\n[DateTime]\r\nDateTime=41312.458333333336\r\n"
    L"[Macroses]\r\nMessageRecipients=bob@example.com\r\nMessageSender=mallory@example.org\r\n"
    L"MessageSubject=Your invoice\r\n";

// Mean time per operation since start. The count may be larger than the operations just timed,
// when the caller adds up several blocks.
double Microseconds(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComObject<BenchSettings>::CreateInstance(&g_settings);
    // CreateInstance hands the object out with a count of zero; this reference keeps it alive
    // until the Release at the end of main.
    g_settings->AddRef();
    SettingsHelpers::SetSettingsLookup([](IConfStore** store) -> HRESULT {
        *store = g_settings;
        // Each caller of the lookup gets a reference of its own to release, apart from the one
        // main holds.
        g_settings->AddRef();
        return S_OK;
    });
    std::string folder = platform::EnsureMachineFolder("bench");
    std::string schema = Schema();
    std::string body(4096, '\0');
    // A fixed pattern, the same on every run: 7, 138, 13 and so on modulo 256. As 131 is odd, any
    // 256 bytes in a row hold every byte value once, zero included.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 131 + 7);
    CComBSTR name(L"invoice.pdf.exe"), description(kDescription);
    // The BSTR carries raw bytes, not characters. Its length prefix keeps the zero bytes inside
    // from ending it early.
    BSTR bytes = SysAllocStringByteLen(body.data(), UINT(body.size()));
    const wchar_t* profile = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

    std::printf("%-34s %10s %12s %12s %8s\n", "road", "rows", "us/op", "ref us/op", "ratio");
    const int sizes[] = {0, 1000, 4000};
    for (int size : sizes) {
        std::string path = folder + "/q" + std::to_string(size) + ".db";
        // Must be set before the connection is made and the support is used, because GetSetting
        // returns this member. Each size gets a file of its own, such as q1000.db.
        g_settings->database = platform::FromUtf8(path);
        DBConnectionPtr connection =
            std::make_shared<CDBConnection>(CDBConnectionParams(g_settings->database.c_str()));
        connection->Execute(schema.c_str());
        CQuarantineSupport support;
        // Brings the table to its starting size, outside the measured time.
        for (int i = 0; i < size; ++i)
            support.StoreToQuarantine(connection, name, bytes, description, profile);

        // 400 more at this size, in turns of 40 with the plain program's inserts.
        constexpr int kStores = 400, kTurn = 40;
        sqlite3* plain = nullptr;
        sqlite3_open(platform::ToUtf8(g_settings->database).c_str(), &plain);
        // Two connections write to one file, so a write that finds it locked waits up to 10
        // seconds instead of failing at once.
        sqlite3_busy_timeout(plain, 10000);
        // Has to run before the prepare below, which needs the table to exist.
        sqlite3_exec(plain,
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE PlainQuarantine "
                     "(ID INTEGER PRIMARY KEY, FileName TEXT, FileBody TEXT, AddInfo TEXT, Date NUMERIC);",
                     nullptr, nullptr, nullptr);
        std::string text = platform::ToUtf8(kDescription);
        // Encoded once, ahead of the clock, so the plain insert is timed without the cost of
        // encoding.
        std::string encoded = QuarantineBase64::Encode(body.data(), body.size());
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(plain,
                           "INSERT INTO PlainQuarantine VALUES (NULL, 'invoice.pdf.exe', ?, ?, 41312.5)", -1,
                           &insert, nullptr);
        double store = 0, plainStore = 0;
        for (int done = 0; done < kStores; done += kTurn) {
            auto start = Clock::now();
            for (int i = 0; i < kTurn; ++i)
                support.StoreToQuarantine(connection, name, bytes, description, profile);
            // Divided by all 400 stores, not by the 40 of this turn, so that the sum over the ten
            // turns is the mean. If each turn takes 4000 us, it adds 10, and the total is 100 us
            // per store.
            store += Microseconds(start, kStores);
            start = Clock::now();
            for (int i = 0; i < kTurn; ++i) {
                // SQLITE_STATIC makes SQLite keep the pointer without copying, so encoded and text
                // must stay unchanged until the statement is finalized.
                sqlite3_bind_text(insert, 1, encoded.data(), int(encoded.size()), SQLITE_STATIC);
                sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_STATIC);
                sqlite3_step(insert);
                // A statement that has been stepped must be reset before its parameters can be
                // bound again.
                sqlite3_reset(insert);
            }
            plainStore += Microseconds(start, kStores);
        }
        // Finalized before the close, because sqlite3_close refuses a connection that still has
        // open statements.
        sqlite3_finalize(insert);
        sqlite3_close(plain);
        std::printf("%-34s %10d %12.1f %12.1f %8.2f\n", "StoreToQuarantine 4 KiB", size, store, plainStore,
                    store / plainStore);

        int rows = size + kStores;
        constexpr int kPages = 20;
        // One set of keys for all page calls at this size, handed from call to call so that a page
        // can go on from where the previous one ended.
        CDBPageKeys keys;
        // Fetches up to 50 items and frees them at once, so the release of the array counts in the
        // page time.
        auto page = [&](LONG position, LONG* next) {
            SAFEARRAY* items = nullptr;
            support.GetQuarantineItems(connection, position, 50, &items, next, &keys);
            SafeArrayDestroy(items);
        };
        LONG next = 0;
        auto start = Clock::now();
        for (int i = 0; i < kPages; ++i)
            page(0, &next);
        double first = Microseconds(start, kPages);
        // Stands if the walk below ends on a negative position without a page that reports
        // reaching rows.
        double paged = first;
        // Walks the whole table but keeps the time of one page only, the one whose next position
        // reaches rows. With 400 rows and steps of 50 that is the eighth, from 350 to 400. It is a
        // single sample, unlike the averages around it.
        for (LONG position = 0; position >= 0 && position < rows;) {
            LONG after = 0;
            start = Clock::now();
            page(position, &after);
            if (after >= rows)
                paged = Microseconds(start, 1);
            position = after;
        }
        start = Clock::now();
        // Alternates between two positions near the end, 351 and 349 for 400 rows, so that no two
        // calls in a row ask for the same one. The max keeps the position from going negative in a
        // small table.
        for (int i = 0; i < kPages; ++i)
            page(std::max(0, rows - 49 - 2 * (i % 2)), &next);
        double direct = Microseconds(start, kPages);
        std::printf("%-34s %10d %12.1f %12.1f %8.2f\n", "GetQuarantineItems 50, first page", rows, first,
                    first, 1.0);
        std::printf("%-34s %10d %12.1f %12.1f %8.2f\n", "GetQuarantineItems 50, last, paged", rows, paged,
                    first, paged / first);
        std::printf("%-34s %10d %12.1f %12.1f %8.2f\n", "GetQuarantineItems 50, last, direct", rows, direct,
                    first, direct / first);
    }
    SysFreeString(bytes);
    // The lookup goes first, so that nothing can be handed the object once main gives up its
    // reference.
    SettingsHelpers::SetSettingsLookup(nullptr);
    g_settings->Release();
    CoUninitialize();
    return 0;
}
