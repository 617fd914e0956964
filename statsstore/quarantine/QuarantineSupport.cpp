// The table Quarantine and the body files beside the database.
#include "statsstore/quarantine/QuarantineSupport.h"

#include "statsstore/IncidentsSupport.h"
#include "statsstore/quarantine/Base64.h"
#include "statsstore/quarantine/QuarantineDetail.h"

#include "Common/CFileLogger.h"
#include "Common/HRX.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/base/Guid.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/file/File.h"
#include "platform/file/NewFile.h"

#include <filesystem>

namespace {

const wchar_t kTable[] = L"Quarantine";
// A page's columns: ID and AddInfo as the table defines them, and the row's key.
const std::vector<DBColumnDef> kPageRow = {{0, VT_UINT}, {1, VT_BSTR}, {2, VT_BSTR}};

// Has to be called right after the failed call, before another one changes the last error. Error 0
// would turn into S_OK, a success, so E_FAIL stands in for it.
HRESULT LastErrorHr() {
    DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Closes the handle on the exceptions of Read as well as on its normal return.
struct FileCloser {
    HANDLE handle;
    ~FileCloser() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

bool IsHex(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.tmp"
bool IsBodyFileName(const std::wstring& name) {
    // 38 characters of GUID with its braces (0 to 37) and 4 of extension make 42. The length is
    // checked first, so the fixed indexes below exist.
    if (name.size() != 42 || name[0] != L'{' || name[37] != L'}' || name.compare(38, 4, L".tmp") != 0)
        return false;
    for (size_t i = 1; i < 37; ++i) {
        // The dashes follow 8, 4, 4 and 4 hex digits; counting the brace at 0, that puts them at
        // 9, 14, 19 and 24.
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? name[i] != L'-' : !IsHex(name[i]))
            return false;
    }
    return true;
}

std::string DecimalId(ULONG id) {
    return std::to_string(id);
}

} // namespace

// ---- Shared helpers -----------------------------------------------------------

namespace QuarantineDetail {

std::wstring TextOf(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return std::wstring();
    // Other types, such as numbers, are converted to text. One that cannot be converted counts as
    // having no text and is no error.
    CComVariant text;
    if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || !text.bstrVal)
        return std::wstring();
    return std::wstring(text.bstrVal, SysStringLen(text.bstrVal));
}

std::wstring TextOf(BSTR value) {
    return value ? std::wstring(value, SysStringLen(value)) : std::wstring();
}

CComVariant TextVariant(const std::wstring& text) {
    CComVariant value;
    value.vt = VT_BSTR;
    // Allocated by length, so zero characters inside the text survive, just as TextOf reads them
    // back.
    value.bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!value.bstrVal)
        throw HRXEx(E_OUTOFMEMORY);
    return value;
}

void ForEachItemId(SAFEARRAY* ids, const std::function<void(const std::wstring&)>& action) {
    // An array with more than one dimension is passed over silently, like a null one.
    if (!ids || SafeArrayGetDim(ids) != 1)
        return;
    LONG lower = 0, upper = -1;
    // The bounds come from the array itself, so a lower bound other than 0 works. An empty array
    // has its upper bound below the lower one and runs no step.
    HRXEx hr = SafeArrayGetLBound(ids, 1, &lower);
    hr = SafeArrayGetUBound(ids, 1, &upper);
    VARTYPE type = VT_EMPTY;
    hr = SafeArrayGetVartype(ids, &type);
    for (LONG index = lower; index <= upper; ++index) {
        std::wstring id;
        if (type == VT_BSTR) {
            // The element comes out as a copy that belongs to this loop and has to be freed here.
            BSTR text = nullptr;
            hr = SafeArrayGetElement(ids, &index, &text);
            id = TextOf(text);
            SysFreeString(text);
        } else if (type == VT_VARIANT) {
            CComVariant element;
            hr = SafeArrayGetElement(ids, &index, &element);
            id = TextOf(element);
        } else {
            throw HRXEx(DISP_E_TYPEMISMATCH);
        }
        // An exception from the action leaves the loop: the ids after it are not visited.
        action(id);
    }
}

VariantVector::VariantVector(size_t count) {
    m_array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(count));
    if (!m_array)
        throw HRXEx(E_OUTOFMEMORY);
}

VariantVector::~VariantVector() {
    if (m_array)
        SafeArrayDestroy(m_array);
}

void VariantVector::Put(LONG index, const VARIANT& value) {
    // The array stores a copy, nested arrays included, so the caller still owns what it passed and
    // temporaries may go at once.
    HRXEx hr = SafeArrayPutElement(m_array, &index, const_cast<VARIANT*>(&value));
}

// The variant owns the array from here on and the vector is empty, so no Put may follow.
CComVariant VariantVector::AsVariant() {
    CComVariant value;
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = Detach();
    return value;
}

// The caller has to destroy the array now; the destructor finds null and does nothing.
SAFEARRAY* VariantVector::Detach() {
    SAFEARRAY* array = m_array;
    m_array = nullptr;
    return array;
}

void Error(const char* file, int line, const char* where, HRESULT hr) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    // The level is asked first, so no message is built when it would not be written. The code is
    // printed as a signed decimal: E_FAIL, 0x80004005, appears as -2147467259.
    if (logger.IsEnabled(3))
        logger.Write(file, line, MakeLogMessage() << "Error in " << where << ": " << int(hr), nullptr);
}

// Logged when a path stored in a row fails IsBodyFilePath. The callers then leave the file alone
// and carry on.
void Skipped(const char* file, int line, const char* where, const std::wstring& path) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line,
                     MakeLogMessage()
                         << "Error in " << where << ": not a body file of the quarantine: " << path,
                     nullptr);
}

void Info(const char* file, int line, const std::wstring& text) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(file, line, MakeLogMessage() << text, nullptr);
}

Transaction::Transaction(const DBConnectionPtr& connection) : m_connection(connection) {
    if (!m_connection)
        throw HRXEx(E_INVALIDARG);
    // If this throws, the object was never constructed and no destructor runs, so no ROLLBACK is
    // sent for a transaction that never began.
    m_connection->ExecuteKept("BEGIN IMMEDIATE;");
}

Transaction::~Transaction() {
    Rollback();
}

void Transaction::Commit() {
    m_connection->ExecuteKept("COMMIT;");
    // Cleared only after COMMIT has succeeded; if it throws, the transaction still counts as open
    // and is rolled back.
    m_open = false;
}

void Transaction::Rollback() noexcept {
    if (!m_open)
        return;
    // Cleared before the statement, so a Rollback in a catch block and the destructor after it
    // send only one ROLLBACK.
    m_open = false;
    try {
        m_connection->ExecuteKept("ROLLBACK;");
    } catch (...) {
        // The engine has already ended the transaction.
    }
}

} // namespace QuarantineDetail

using namespace QuarantineDetail;

// The positions matter: InsertItem fills 0 with the ID, 1 with the file name, 2 with the body
// path, 3 with the description and 4 with the date. Readers use the same list, so the columns of
// their queries have to fit these types in order.
const std::vector<DBColumnDef>& CQuarantineSupport::QuarantineRow() {
    static const std::vector<DBColumnDef> row = {
        {0, VT_UINT}, {1, VT_BSTR}, {2, VT_BSTR}, {3, VT_BSTR}, {4, VT_R8}};
    return row;
}

// Sets the id only on success. Callers build their SQL from the number, not from the text they
// were given, so "007" means row 7.
bool CQuarantineSupport::ParseItemId(const std::wstring& itemId, ULONG& id) {
    // The largest 32-bit number, 4294967295, has ten digits. Ten digits cannot overflow the 64-bit
    // sum, so the range check after the loop is enough.
    if (itemId.empty() || itemId.size() > 10)
        return false;
    unsigned long long value = 0;
    for (wchar_t c : itemId) {
        if (c < L'0' || c > L'9')
            return false;
        value = value * 10 + unsigned(c - L'0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    id = ULONG(value);
    return true;
}

// Decides which stored paths may be read or deleted. With the database /data/stats.db, only files
// directly in /data/BadObjects pass, and only when their name is a braced GUID with the extension
// .tmp.
bool CQuarantineSupport::IsBodyFilePath(const DBConnectionPtr& connection, const std::wstring& path) {
    if (!connection || path.empty())
        return false;
    namespace fs = std::filesystem;
    // Normalizing resolves ".." first, so a path that climbs out of the folder shows its real
    // parent in the comparison below.
    fs::path file = fs::path(platform::ToLinuxPath(path)).lexically_normal();
    fs::path folder = fs::path(connection->Params().Path()).lexically_normal().parent_path() / "BadObjects";
    if (file.parent_path() != folder.lexically_normal())
        return false;
    return IsBodyFileName(platform::FromUtf8(file.filename().string()));
}

// ---- Body files ---------------------------------------------------------------

std::wstring CQuarantineSupport::Write(const char* bytes, size_t count, const std::wstring& profileName,
                                       IConfStore* settings) {
    std::wstring database;
    try {
        // The settings root is the part of the profile name before the dollar sign, or the whole
        // name when it has none.
        std::wstring appRoot = profileName.substr(0, profileName.find(L'$'));
        database = SettingsHelpers::GetStringSetting(appRoot, SettingNames::SettingsUIDB, settings);
    } catch (const HRXEx& e) {
        QuarantineDetail::Error(__FILE__, __LINE__, "CQuarantineSupport::Write", e.GetHr());
        // An empty path is how a failure is reported: neither a failed settings lookup nor a
        // failed write throws out of this method.
        return std::wstring();
    } catch (const std::bad_alloc&) {
        QuarantineDetail::Error(__FILE__, __LINE__, "CQuarantineSupport::Write", E_OUTOFMEMORY);
        return std::wstring();
    }
    return WriteBeside(bytes, count, database);
}

// Returns the full path of the new file. A failure is logged and gives an empty string.
std::wstring CQuarantineSupport::WriteBeside(const char* bytes, size_t count, const std::wstring& database) {
    try {
        // The folder of the database file: cut after the last separator (either form a
        // Windows path of the settings may hold).
        size_t cut = database.find_last_of(L"/\\");
        // "C:\Data\stats.db" gives "C:\Data\BadObjects", with the separator kept by the cut. A
        // bare file name gives the relative folder "BadObjects".
        std::wstring folder =
            (cut == std::wstring::npos ? std::wstring() : database.substr(0, cut + 1)) + L"BadObjects";

        // A new GUID gives the body a name of its own, in the form IsBodyFileName later asks for.
        GUID guid = {};
        HRXEx hr = CoCreateGuid(&guid);
        // Joined with the separator the setting uses, so a Windows-form path stays whole.
        wchar_t separator = cut == std::wstring::npos ? L'/' : database[cut];
        std::wstring path = folder + separator + platform::GuidToString(guid) + L".tmp";

        // The body gets its name only once it is whole, so neither a reader nor a crash
        // ever meets half a body.
        auto write = [&] { return platform::WriteNewFile(path, bytes, count); };
        BOOL written = write();
        // The folder comes with the first item, and again after somebody removed it.
        if (!written && GetLastError() == ERROR_PATH_NOT_FOUND && CreateDirectoryW(folder.c_str(), nullptr))
            written = write();
        if (!written)
            throw HRXEx(LastErrorHr());
        return path;
    } catch (const HRXEx& e) {
        QuarantineDetail::Error(__FILE__, __LINE__, "CQuarantineSupport::Write", e.GetHr());
    } catch (const std::bad_alloc&) {
        QuarantineDetail::Error(__FILE__, __LINE__, "CQuarantineSupport::Write", E_OUTOFMEMORY);
    }
    return std::wstring();
}

// Returns the file as it is, still encoded. A failure is logged and gives an empty string, the
// same as an empty file, which is why GetQuarantineItem checks beforehand that the file exists.
std::string CQuarantineSupport::Read(const std::wstring& path) {
    try {
        FileCloser file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (file.handle == INVALID_HANDLE_VALUE)
            throw HRXEx(LastErrorHr());
        DWORD high = 0;
        DWORD size = GetFileSize(file.handle, &high);
        // INVALID_FILE_SIZE is also the lower half of some real sizes, so only the last error
        // tells a failure from a size.
        if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
            throw HRXEx(LastErrorHr());
        // A file of 4 GB or more is refused, since sizes and read counts here are 32-bit.
        if (high != 0)
            throw HRXEx(E_OUTOFMEMORY);
        std::string bytes(size, '\0');
        DWORD done = 0;
        // One call may deliver less than was asked for, so reading goes on from where the last one
        // stopped.
        while (done < size) {
            DWORD read = 0;
            if (!ReadFile(file.handle, bytes.data() + done, size - done, &read, nullptr))
                throw HRXEx(LastErrorHr());
            if (read == 0)
                break; // the file got shorter meanwhile
            done += read;
        }
        // Drops the zero bytes left at the end when the file turned out shorter than its size
        // said.
        bytes.resize(done);
        return bytes;
    } catch (const HRXEx& e) {
        QuarantineDetail::Error(__FILE__, __LINE__, "CQuarantineSupport::Read", e.GetHr());
    } catch (const std::bad_alloc&) {
        QuarantineDetail::Error(__FILE__, __LINE__, "CQuarantineSupport::Read", E_OUTOFMEMORY);
    }
    return std::string();
}

// The only way a stored path leads to a deletion. The result of the deletion is not looked at, so
// a file that is already gone does not stop the caller.
void CQuarantineSupport::RemoveBodyFile(const DBConnectionPtr& connection, const std::wstring& path) {
    if (path.empty())
        return;
    if (!IsBodyFilePath(connection, path)) {
        QuarantineDetail::Skipped(__FILE__, __LINE__, "CQuarantineSupport::RemoveBodyFile", path);
        return;
    }
    DeleteFileW(path.c_str());
}

// ---- Rows ---------------------------------------------------------------------

ULONG CQuarantineSupport::GetNextID(const DBConnectionPtr& connection) {
    if (!connection)
        throw HRXEx(E_INVALIDARG);
    // Asked at every store: a statement the connection keeps compiled.
    std::optional<std::string> text = connection->QueryKept("SELECT MAX(ID) FROM Quarantine");
    // Stays 0 when there is no maximum, so the first item gets ID 1; after 41 comes 42. Store and
    // ReplaceItem call this inside their immediate transaction, so no other connection can take
    // the number before the row is inserted. Deleting the row with the largest ID makes its number
    // available again.
    ULONG largest = 0;
    if (text) {
        CComVariant value;
        DBUtils::TextToVariant(text->c_str(), QuarantineRow()[0].type, &value);
        HRXEx hr = value.ChangeType(VT_UI4);
        largest = value.ulVal;
    }
    return largest + 1;
}

// Returns false and leaves the value as it was when no row has the ID. The column name goes into
// the query unchanged, so it has to be a fixed name from the code, as the callers here pass.
bool CQuarantineSupport::SelectItem(const DBConnectionPtr& connection, ULONG id, const wchar_t* column,
                                    CComVariant& value) {
    CDBTableReader reader(QuarantineRow());
    std::wstring query =
        std::wstring(L"SELECT ID, ") + column + L" FROM Quarantine WHERE ID = " + std::to_wstring(id);
    reader.Open(connection, kTable, query.c_str());
    bool found = reader.Step();
    // The ID comes first only to fit the row layout; the column asked for is at index 1 and is
    // read as text.
    if (found)
        value = reader.Value(1);
    reader.Close();
    return found;
}

ULONG CQuarantineSupport::InsertItem(const DBConnectionPtr& connection, const std::wstring& fileName,
                                     std::string_view body, const std::wstring& description,
                                     const std::wstring& profileName, std::wstring& bodyPath,
                                     IConfStore* settings, const std::wstring* database) {
    // Cleared before anything can throw, so a path the caller finds after an exception names a
    // file this call has written.
    bodyPath.clear();
    ULONG id = GetNextID(connection);

    SYSTEMTIME now = {};
    // Local time in whole seconds; PurgeQuarantineItems computes its limit from local time too.
    GetLocalTime(&now);
    now.wMilliseconds = 0;
    DATE date = 0;
    SystemTimeToVariantTime(&now, &date);

    CDBTableWriter writer(QuarantineRow());
    writer.Bind(connection, kTable);
    CComVariant idValue;
    idValue.vt = VT_UI4;
    idValue.ulVal = id;
    writer.Value(0) = idValue;
    writer.Value(1) = TextVariant(fileName);
    std::string encoded = QuarantineBase64::Encode(body.data(), body.size());
    // A given database path decides the folder directly; otherwise the settings of the profile do.
    // The path goes to the caller's variable before the row is inserted, so the caller can delete
    // the file when the insert fails.
    bodyPath = database ? WriteBeside(encoded.data(), encoded.size(), *database)
                        : Write(encoded.data(), encoded.size(), profileName, settings);
    writer.Value(2) = TextVariant(bodyPath);
    writer.Value(3) = TextVariant(description);
    writer.Value(4) = CComVariant(double(date));
    writer.Insert();
    writer.ResetConnection();
    return id;
}

// Finds the folder through the settings of the profile, while StoreToQuarantineBeside is told the
// database path.
void CQuarantineSupport::StoreToQuarantine(const DBConnectionPtr& connection, BSTR fileName, BSTR fileBody,
                                           BSTR description, const std::wstring& profileName,
                                           IConfStore* settings) {
    Store(connection, fileName, fileBody, description, profileName, settings, nullptr);
}

void CQuarantineSupport::StoreToQuarantineBeside(const DBConnectionPtr& connection,
                                                 const std::wstring& database, BSTR fileName, BSTR fileBody,
                                                 BSTR description) {
    // The empty profile name and the null settings are not used, because InsertItem takes the
    // given database path instead.
    Store(connection, fileName, fileBody, description, std::wstring(), nullptr, &database);
}

void CQuarantineSupport::Store(const DBConnectionPtr& connection, BSTR fileName, BSTR fileBody,
                               BSTR description, const std::wstring& profileName, IConfStore* settings,
                               const std::wstring* database) {
    std::string_view body;
    // The BSTR is a container of raw bytes, so its length is taken in bytes. The view points into
    // the caller's string without a copy; a null string is stored as an empty body.
    if (fileBody)
        body = std::string_view(reinterpret_cast<const char*>(fileBody), SysStringByteLen(fileBody));
    // Opened before the try: if it cannot begin, there is no row and no file to clean up.
    Transaction transaction(connection);
    std::wstring bodyPath;
    try {
        InsertItem(connection, TextOf(fileName), body, TextOf(description), profileName, bodyPath, settings,
                   database);
        transaction.Commit();
    } catch (...) {
        transaction.Rollback();
        // No row refers to the file: it would only keep the object around.
        if (!bodyPath.empty())
            DeleteFileW(bodyPath.c_str());
        throw;
    }
}

// A position is the number of rows already passed. The new one adds the rows read here, or is -1
// when the page is empty; passing -1 back gives an empty page again. Both results are set at the
// very end, so an exception leaves the caller's variables untouched.
void CQuarantineSupport::GetQuarantineItems(const DBConnectionPtr& connection, LONG position, LONG count,
                                            SAFEARRAY** rows, LONG* newPosition, CDBPageKeys* keys) {
    if (!rows || !newPosition)
        throw HRXEx(E_POINTER);
    if (!connection)
        throw HRXEx(E_INVALIDARG);
    static const std::string kPages = "Quarantine";
    // Held over the search for the start and the reading of the page, so both see the same state
    // of the table.
    CDBReadTransaction snapshot(*connection);

    // Rows come in storage order. A page starts after the last row of the page that
    // ended at this position when one did; otherwise the rows before it are counted
    // in the engine. A negative position passes every row.
    bool exhausted = position < 0;
    long long after = 0;
    bool keyed = false;
    if (!exhausted && position > 0) {
        // A hit gives the last row of the previous page at once, without counting through the rows
        // before it.
        keyed = keys && keys->Find(*connection, kPages, position, after);
        if (!keyed) {
            // For position 20 the offset is 19, which gives the rowid of the 20th row, and the
            // page starts after it. With fewer than 20 rows there is no answer and nothing is left
            // to read.
            std::optional<std::string> rowid =
                connection->QueryKept("SELECT rowid FROM Quarantine ORDER BY rowid LIMIT 1 OFFSET ?1",
                                      {std::to_string(position - 1)});
            if (rowid)
                after = std::atoll(rowid->c_str());
            exhausted = !rowid;
            keyed = !exhausted;
        }
    }
    // Take: a negative count never reaches 0 and takes every remaining row.
    std::map<std::wstring, AddInfoMap> items;
    LONG counted = 0;
    long long last = after;
    if (!exhausted) {
        CDBTableReader reader(kPageRow);
        std::wstring query = L"SELECT ID, AddInfo, rowid FROM Quarantine";
        if (keyed)
            query += L" WHERE rowid > " + std::to_wstring(after);
        query += L" ORDER BY rowid";
        reader.Open(connection, kTable, query.c_str());
        long long left = count;
        while (reader.Step()) {
            // With a count of 10 the eleventh row ends the loop before it is counted, so it opens
            // the next page.
            if (left-- == 0)
                break;
            ++counted;
            // Noted before the check for duplicates: a skipped row still moves the position, or
            // the next page would start too early.
            last = std::atoll(reader.Current().Text(2) ? reader.Current().Text(2) : "0");
            std::wstring id = TextOf(reader.Value(0));
            // When several rows share an ID, the first one in storage order is shown.
            if (items.count(id))
                continue;
            ParseAddInfo(TextOf(reader.Value(1)), items[id]);
        }
        reader.Close();
    }
    // Starting at 20 with 10 rows read, this files the last rowid under 30, the position the
    // caller passes for the next page.
    if (keys && counted > 0)
        keys->Remember(*connection, kPages, (long long)position + counted, last);

    // Builds nested arrays from the inside out: a page holds items of ID and sections, a section
    // holds its name and its values, and a value is a pair of name and content. Each vector frees
    // itself if a later step throws.
    VariantVector page(items.size());
    LONG index = 0;
    // The map sorts the IDs as text, so within a page "10" comes before "9".
    for (const auto& [id, description] : items) {
        VariantVector sections(description.size());
        LONG sectionIndex = 0;
        for (const auto& [section, entries] : description) {
            VariantVector values(entries.size());
            LONG valueIndex = 0;
            for (const auto& [name, value] : entries) {
                VariantVector pair(2);
                pair.Put(0, TextVariant(name));
                pair.Put(1, value);
                values.Put(valueIndex++, pair.AsVariant());
            }
            VariantVector pair(2);
            pair.Put(0, TextVariant(section));
            pair.Put(1, values.AsVariant());
            sections.Put(sectionIndex++, pair.AsVariant());
        }
        VariantVector item(2);
        item.Put(0, TextVariant(id));
        item.Put(1, sections.AsVariant());
        page.Put(index++, item.AsVariant());
    }
    *rows = page.Detach();
    *newPosition = items.empty() ? -1 : LONG(position + counted);
}

// An ID that is no number or names no row returns without touching the caller's variable, so it
// has to be initialized before the call.
void CQuarantineSupport::GetQuarantineItem(const DBConnectionPtr& connection, const std::wstring& itemId,
                                           BSTR* body) {
    if (!body)
        throw HRXEx(E_POINTER);
    ULONG id = 0;
    if (!ParseItemId(itemId, id))
        return;
    CComVariant path;
    if (!SelectItem(connection, id, L"FileBody", path))
        return;
    std::wstring file = TextOf(path);
    std::string bytes;
    // The path comes from the row and is checked before the file is opened. One that does not fit
    // is logged and the item is treated as having no body.
    if (IsBodyFilePath(connection, file)) {
        // A body file that is gone is no empty object: the caller must not save one.
        if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
            throw HRXEx(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        bytes = QuarantineBase64::Decode(Read(file));
    } else if (!file.empty())
        QuarantineDetail::Skipped(__FILE__, __LINE__, "CQuarantineSupport::GetQuarantineItem", file);
    // An item without content gives a null BSTR, not an allocated empty one.
    if (bytes.empty()) {
        *body = nullptr;
        return;
    }
    *body = SysAllocStringByteLen(bytes.data(), UINT(bytes.size()));
    if (!*body)
        throw HRXEx(E_OUTOFMEMORY);
}

void CQuarantineSupport::GetAddInfo(const DBConnectionPtr& connection, const std::wstring& itemId,
                                    BSTR* addInfo) {
    if (!addInfo)
        throw HRXEx(E_POINTER);
    ULONG id = 0;
    CComVariant value;
    if (!ParseItemId(itemId, id) || !SelectItem(connection, id, L"AddInfo", value))
        return;
    // An empty description still gives an allocated string of length 0; only an unknown item
    // leaves the caller's variable as it was.
    std::wstring text = TextOf(value);
    *addInfo = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!*addInfo)
        throw HRXEx(E_OUTOFMEMORY);
}

// Removes only the file and leaves the row. It needs that row for the path, so it has to run
// before the row is deleted.
void CQuarantineSupport::DeleteBodyFile(const DBConnectionPtr& connection, const std::wstring& itemId) {
    ULONG id = 0;
    CComVariant path;
    if (!ParseItemId(itemId, id) || !SelectItem(connection, id, L"FileBody", path))
        return;
    RemoveBodyFile(connection, TextOf(path));
}

void CQuarantineSupport::DeleteQuarantineItems(const DBConnectionPtr& connection, SAFEARRAY* itemIds) {
    // Ids that are no numbers are skipped. The items are handled one after another, so those
    // before a failing one stay deleted.
    ForEachItemId(itemIds, [&](const std::wstring& itemId) {
        ULONG id = 0;
        if (!ParseItemId(itemId, id))
            return;
        // The file goes first, because its path is stored only in the row deleted below.
        DeleteBodyFile(connection, itemId);
        std::string condition = "ID = " + DecimalId(id);
        CDBTableReader reader(QuarantineRow());
        std::wstring query = L"SELECT ID FROM Quarantine WHERE ID = " + std::to_wstring(id);
        reader.Open(connection, kTable, query.c_str());
        reader.DeleteWhere(condition);
        reader.Close();
    });
}

void CQuarantineSupport::PurgeQuarantineItems(const DBConnectionPtr& connection, LONG maxAge) {
    // Matches every row, since the IDs are unsigned. An age of 0 therefore empties the quarantine.
    std::string condition = "ID>=0";
    if (maxAge != 0) {
        SYSTEMTIME now = {};
        GetLocalTime(&now);
        DATE date = 0;
        SystemTimeToVariantTime(&now, &date);
        // A DATE counts days, so the age is in days: with 45000.5 as now and an age of 30, rows
        // dated 44970.5 or earlier go.
        condition = "Date<=" + CIncidentsSupport::DateText(date - double(maxAge));
    }
    CDBTableReader reader(QuarantineRow());
    // The same condition picks the files here and the rows below. It is computed once, so both
    // steps use the same time limit.
    std::wstring query = L"SELECT ID, FileBody FROM Quarantine WHERE " + platform::FromUtf8(condition);
    reader.Open(connection, kTable, query.c_str());
    // All files are removed before the rows, while their paths can still be read.
    while (reader.Step())
        RemoveBodyFile(connection, TextOf(reader.Value(1)));
    reader.DeleteWhere(condition);
    reader.Close();
}
