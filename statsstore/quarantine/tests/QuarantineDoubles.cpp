/*
 * Runs the quarantine operations on a database file of their own, with a settings component and a
 * scanning engine that the test controls. SetUp creates both objects, routes the process's lookups
 * to them through g_fixture and opens the database; TearDown takes the routes away again, so only
 * one fixture can be active at a time. A test fills the values, texts and answers before it calls
 * the support object, then reads from reads and calls what it was asked. The remaining helpers
 * look past the operations, straight at the rows and the files in BadObjects.
 */
#include "statsstore/quarantine/tests/QuarantineDoubles.h"

#include "statsstore/tests/StatsStoreTestSupport.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

STRATA_EXE_MODULE(_AtlModule)

namespace qtest {

namespace {

// The lookup callbacks capture nothing, so they reach the current fixture through this pointer. It
// has to be set for as long as they are installed.
QuarantineFixture* g_fixture = nullptr;
// Numbers the database files within the process, so that each fixture starts on a name not used
// before in this run: the first is stats1.db.
std::atomic<int> g_databases{0};

} // namespace

// Takes the stored length and not the first null as the end; a null BSTR becomes an empty text.
std::wstring W(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

std::string Utf8(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// Values are found under "profile|name". The key is noted before the lookup, so reads that fail
// are listed too. VariantCopy clears its target first, so the caller must pass an initialized
// variant.
HRESULT FakeSettings::GetSetting(BSTR profile, BSTR name, VARIANT* value) {
    std::lock_guard<std::mutex> guard(lock);
    std::wstring key = W(profile) + L"|" + W(name);
    reads.push_back(key);
    auto it = values.find(key);
    if (it == values.end())
        return E_INVALIDARG;
    return VariantCopy(value, &it->second);
}

// Ignores the profile, and answers an unknown name with an empty text and S_OK, not with an error.
// The caller frees the string.
HRESULT FakeSettings::GetString(BSTR, BSTR name, BSTR* value) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = texts.find(W(name));
    *value = SysAllocString(it == texts.end() ? L"" : it->second.c_str());
    return S_OK;
}

HRESULT FakeEngine::ScanBufferForViruses(BSTR data, BSTR fileName, SAFEARRAY* properties, BSTR* cured,
                                         RegistrationType* result, SAFEARRAY** viruses, BSTR* text) {
    std::lock_guard<std::mutex> guard(lock);
    EngineCall call;
    // Kept apart from the bytes because a null BSTR and an empty one both have the length 0.
    call.nullBody = data == nullptr;
    if (data)
        call.body.assign(reinterpret_cast<const char*>(data), SysStringByteLen(data));
    call.fileName = W(fileName);
    call.nullProperties = properties == nullptr;
    calls.push_back(call);
    // With no answer prepared the call fails, yet it has been recorded; the out-values are left
    // untouched.
    if (answers.empty())
        return E_UNEXPECTED;
    EngineAnswer answer = answers.front();
    // The last answer stays in the queue and is repeated: with answers A and B, four calls get A,
    // B, B, B. One answer therefore serves a rescan of any length.
    if (answers.size() > 1)
        answers.pop_front();
    *cured = answer.cured.empty() ? nullptr
                                  : SysAllocStringByteLen(answer.cured.data(), UINT(answer.cured.size()));
    *result = RegistrationType(answer.flags);
    *text = SysAllocString(L"scanned");
    VirusMap list;
    for (const auto& [object, name] : answer.viruses) {
        PropertyMap virus;
        virus[L"InfectionName"] = name.c_str();
        list.emplace(object, virus);
    }
    *viruses = nullptr;
    // Without viruses the caller gets a null array, not an empty one. Otherwise it gets a copy
    // that does not depend on the local array.
    if (!list.empty()) {
        CVariantArray out;
        ServiceUtils::MultiMap2SafeArray(list, out);
        SafeArrayCopy(out.GetArray(), viruses);
    }
    // The prepared result is returned after the out-values are filled, so a failing answer can
    // still carry a cured body or viruses.
    return answer.hr;
}

void QuarantineFixture::SetUp() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // CreateInstance returns an object with a reference count of zero; the AddRef after it is the
    // fixture's own reference, given back in TearDown.
    CComObject<FakeSettings>::CreateInstance(&settings);
    settings->AddRef();
    CComObject<FakeEngine>::CreateInstance(&engine);
    engine->AddRef();
    settings->texts[L"ChangeName"] = L"Name changed";
    settings->texts[L"Cured"] = L"Cured";
    settings->texts[L"Clean"] = L"Clean";
    g_fixture = this;
    // The lookup hands out a counted reference, as COM out-parameters require, so the caller's
    // Release does not use up the fixture's.
    SettingsHelpers::SetSettingsLookup([](IConfStore** store) -> HRESULT {
        *store = static_cast<IConfStore*>(g_fixture->settings);
        (*store)->AddRef();
        return S_OK;
    });
    // Serves the scan engine alone; any other id, or engineServed set to false, ends in the error
    // of an unregistered class. The answer is the stream holding the marshalled engine pointer,
    // not the engine, so the receiver has to unmarshal it.
    ServiceUtils::SetInProcessHost(
        [](const wchar_t* id, IUnknown** answer) {
            *answer = nullptr;
            if (std::wstring(id) != CID_SCAN_ENGINE_PROXY || !g_fixture->engineServed)
                throw HRXEx(REGDB_E_CLASSNOTREG);
            CComPtr<IStream> stream;
            HRXEx hr = CoMarshalInterThreadInterfaceInStream(
                IID_IUnknown, static_cast<IKRXScanEngineProxy*>(g_fixture->engine), &stream.p);
            hr = stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(answer));
        },
        nullptr);
    UseDatabase(platform::FromUtf8(platform::EnsureMachineFolder("db") + "/stats" +
                                   std::to_string(++g_databases) + ".db"));
}

// The order matters: the connection closes first, the callbacks are removed before the pointer and
// objects they use go away, and COM is shut down last.
void QuarantineFixture::TearDown() {
    connection.reset();
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    SettingsHelpers::SetSettingsLookup(nullptr);
    g_fixture = nullptr;
    engine->Release();
    settings->Release();
    CoUninitialize();
}

// Can be called again within a test to move to another database. The text is stored in the setting
// as given, while the file itself is opened under its host path.
void QuarantineFixture::UseDatabase(const std::wstring& uidb) {
    connection.reset();
    databasePath = platform::ToLinuxPath(uidb);
    std::string folder = databasePath.substr(0, databasePath.rfind('/'));
    std::filesystem::create_directories(folder);
    {
        // The inner scope closes this connection once the schema is laid out, before the one for
        // the tests is opened.
        CDBConnection c(CDBConnectionParams(platform::FromUtf8(databasePath).c_str()));
        c.Execute(statstest::Schema().c_str());
    }
    settings->values[std::wstring(kAppRoot) + L"|Settings\\UIDB"] = CComVariant(uidb.c_str());
    connection = statstest::Connect(databasePath);
}

// Returns the highest id in the table, which is that of the new row as long as ids are handed out
// in rising order. Failures of the store leave as exceptions, and the smart pointer frees the body
// then too.
ULONG QuarantineFixture::Store(const std::string& body, const std::wstring& description,
                               const std::wstring& fileName, const std::wstring& profile) {
    CComBSTR name(fileName.c_str());
    CComBSTR info(static_cast<int>(description.size()), description.data());
    std::unique_ptr<OLECHAR, decltype(&SysFreeString)> bytes(
        SysAllocStringByteLen(body.data(), UINT(body.size())), &SysFreeString);
    support.StoreToQuarantine(connection, name, bytes.get(), info, profile);
    auto rows = Rows("SELECT MAX(ID) FROM Quarantine");
    return ULONG(std::stoul(rows.at(0).at(0)));
}

// The returned bytes are empty for a null body and for an empty one; isNull tells the two apart
// when the caller passes it.
std::string QuarantineFixture::ReadItem(const std::wstring& id, bool* isNull) {
    BSTR body = nullptr;
    support.GetQuarantineItem(connection, id, &body);
    if (isNull)
        *isNull = body == nullptr;
    std::string bytes = body ? std::string(reinterpret_cast<const char*>(body), SysStringByteLen(body)) : "";
    SysFreeString(body);
    return bytes;
}

std::vector<Item> QuarantineFixture::Items(LONG position, LONG count, LONG* newPosition, CDBPageKeys* keys) {
    SAFEARRAY* rows = nullptr;
    support.GetQuarantineItems(connection, position, count, &rows, newPosition, keys);
    std::vector<Item> items;
    EXPECT_NE(rows, nullptr);
    if (!rows)
        return items;
    // From here the variant owns the array and destroys it on leaving the function.
    CComVariant holder;
    holder.vt = VT_ARRAY | VT_VARIANT;
    holder.parray = rows;
    // If the bounds cannot be read, these values make the check for a lower bound of 0 fail and
    // the loop run no turns.
    LONG lower = 1, upper = -1;
    SafeArrayGetLBound(rows, 1, &lower);
    SafeArrayGetUBound(rows, 1, &upper);
    EXPECT_EQ(lower, 0);
    auto element = [](const VARIANT& array, LONG index) {
        CComVariant out;
        CVariantArray::GetElement(array, index, &out);
        return out;
    };
    auto count2 = [](const VARIANT& array) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(array.parray, 1, &lo);
        SafeArrayGetUBound(array.parray, 1, &hi);
        return hi - lo + 1;
    };
    for (LONG i = lower; i <= upper; ++i) {
        CComVariant row = element(holder, i);
        Item item;
        item.id = W(element(row, 0).bstrVal);
        CComVariant sections = element(row, 1);
        EXPECT_EQ(sections.vt, VT_ARRAY | VT_VARIANT);
        for (LONG s = 0; s < count2(sections); ++s) {
            CComVariant section = element(sections, s);
            std::wstring sectionName = W(element(section, 0).bstrVal);
            CComVariant entries = element(section, 1);
            // Taking the reference creates the section even when it has no entries, so empty
            // sections remain visible to the test.
            PropertyMap& map = item.description[sectionName];
            for (LONG e = 0; e < count2(entries); ++e) {
                CComVariant entry = element(entries, e);
                map[W(element(entry, 0).bstrVal)] = element(entry, 1);
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::vector<std::string>> QuarantineFixture::Rows(const std::string& sql) {
    return statstest::Rows(connection, sql.c_str());
}

std::string QuarantineFixture::BodyPath(ULONG id) {
    auto rows = Rows("SELECT FileBody FROM Quarantine WHERE ID = " + std::to_string(id));
    return rows.empty() ? std::string("<none>") : rows[0][0];
}

// A missing folder counts as no files. readdir promises no order, so a test should not rely on the
// positions of the names.
std::vector<std::string> QuarantineFixture::BodyFiles() {
    std::vector<std::string> names;
    std::string folder = databasePath.substr(0, databasePath.rfind('/')) + "/BadObjects";
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

void QuarantineFixture::Exec(const std::string& sql) {
    connection->Execute(sql.c_str());
}

// Builds the id list with either element type. For VT_BSTR, SafeArrayPutElement takes the string
// itself and not its address. It copies in both cases, so the local value is freed here and the
// caller destroys the array.
SAFEARRAY* IdArray(const std::vector<std::wstring>& ids, bool asVariants) {
    SAFEARRAY* array = SafeArrayCreateVector(asVariants ? VT_VARIANT : VT_BSTR, 0, ULONG(ids.size()));
    for (LONG i = 0; i < LONG(ids.size()); ++i) {
        if (asVariants) {
            CComVariant value(ids[i].c_str());
            SafeArrayPutElement(array, &i, &value);
        } else {
            BSTR text = SysAllocString(ids[i].c_str());
            SafeArrayPutElement(array, &i, text);
            SysFreeString(text);
        }
    }
    return array;
}

// A file that cannot be opened gives an empty text, the same as an empty file; binary mode keeps
// the line breaks as they are stored.
std::string FileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileContent(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace qtest
