// The database quarantine of the statistics store: rows of the table Quarantine
// (ID, FileName, FileBody, AddInfo, Date) and the body files beside the database
// (<db folder>/BadObjects/{GUID}.tmp, the item's bytes as Base64 text), the rescan
// of items through the scanning-engine proxy, and the item description (AddInfo)
// as a two-level map of sections and entries.
//
// CQuarantineSupport holds no state: every operation works on the connection the
// store opened for the call. Failures leave as HRXEx.
//
// What a caller may rely on beyond the plain operations:
// - A store takes the next id and inserts the row in one immediate transaction;
//   a failed insert removes the body file it had written.
// - Only files inside <db folder>/BadObjects named {GUID}.tmp are ever read or
//   deleted; any other FileBody value is skipped with a log line.
// - A rescan stores the replacement before it deletes the old item, so a failing
//   store leaves the old item in place.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "statsstore/db/DBPageKeys.h"
#include "statsstore/db/DBTable.h"

#include "platform/automation/OleAuto.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

class CIncidentsSupport;
struct IConfStore;

// Section name -> entries (name -> VT_BSTR text); both levels in ordinal order.
typedef std::map<std::wstring, PropertyMap> AddInfoMap;

// The description parser's working set: (section, name) -> value, later entries of
// the same section and name replacing earlier ones.
class AddInfoReader {
public:
    struct Entry {
        std::wstring section;
        std::wstring name;
        std::wstring value;
    };

    // Empties the set, then reads every entry of the stream.
    void Load(std::wistream& stream);
    // One entry; section keeps its value between calls. False at the end.
    static bool ReadEntry(std::wistream& stream, std::wstring& section, std::wstring& name,
                          std::wstring& value);
    static void SkipSpaces(std::wistream& stream);

    // The entries ordered by section, then by name.
    std::vector<Entry> Entries() const;

private:
    std::map<std::pair<std::wstring, std::wstring>, std::wstring> m_entries;
};

class CQuarantineSupport {
public:
    // The row definitions of every reader and writer of the table.
    static const std::vector<DBColumnDef>& QuarantineRow();

    // Operations of the store.
    // settings: the settings component to read the database folder through (null: the
    // process's lookup).
    void StoreToQuarantine(const DBConnectionPtr& connection, BSTR fileName, BSTR fileBody, BSTR description,
                           const std::wstring& profileName, IConfStore* settings = nullptr);
    // The same with the database setting the caller has just read for this connection.
    void StoreToQuarantineBeside(const DBConnectionPtr& connection, const std::wstring& database,
                                 BSTR fileName, BSTR fileBody, BSTR description);
    // keys: where earlier pages ended (null: every page counts its rows from the start).
    void GetQuarantineItems(const DBConnectionPtr& connection, LONG position, LONG count, SAFEARRAY** rows,
                            LONG* newPosition, CDBPageKeys* keys = nullptr);
    void GetQuarantineItem(const DBConnectionPtr& connection, const std::wstring& itemId, BSTR* body);
    void DeleteQuarantineItems(const DBConnectionPtr& connection, SAFEARRAY* itemIds);
    void PurgeQuarantineItems(const DBConnectionPtr& connection, LONG maxAge);
    void ScaningQuarantineItems(const DBConnectionPtr& connection, SAFEARRAY* itemIds,
                                CIncidentsSupport& incidents);

    // Helpers, also used by the rescan.
    ULONG GetNextID(const DBConnectionPtr& connection);
    // The out-value is left as it was when no row has the id.
    void GetAddInfo(const DBConnectionPtr& connection, const std::wstring& itemId, BSTR* addInfo);
    void DeleteBodyFile(const DBConnectionPtr& connection, const std::wstring& itemId);
    // Full path of the new body file, or an empty text (logged) on failure.
    std::wstring Write(const char* bytes, size_t count, const std::wstring& profileName,
                       IConfStore* settings = nullptr);
    // The same in the BadObjects folder beside the database the setting text names.
    std::wstring WriteBeside(const char* bytes, size_t count, const std::wstring& database);
    // The file's bytes, or an empty byte string (logged) on failure.
    std::string Read(const std::wstring& path);

    // The item description.
    static void ParseAddInfo(const wchar_t* text, AddInfoMap& map);
    static void ParseAddInfo(const std::wstring& text, AddInfoMap& map);
    static std::wstring FormatAddInfo(const AddInfoMap& map);
    static void MakeIncident(PropertyMap& incident, AddInfoMap& map, const std::wstring& state);

    // An item id as the number it names; false for anything but a decimal integer.
    static bool ParseItemId(const std::wstring& itemId, ULONG& id);
    // Whether the path names a body file of this database: a file {GUID}.tmp
    // directly inside the BadObjects folder beside the database file.
    static bool IsBodyFilePath(const DBConnectionPtr& connection, const std::wstring& path);

private:
    // The row of the id: false when there is none.
    bool SelectItem(const DBConnectionPtr& connection, ULONG id, const wchar_t* column, CComVariant& value);
    // Next id, body file and row, inside the caller's transaction. bodyPath is the
    // file written (empty when none), so that the caller can remove it on failure.
    // database: the setting naming the database file (null: read for the profile).
    ULONG InsertItem(const DBConnectionPtr& connection, const std::wstring& fileName, std::string_view body,
                     const std::wstring& description, const std::wstring& profileName, std::wstring& bodyPath,
                     IConfStore* settings = nullptr, const std::wstring* database = nullptr);
    void Store(const DBConnectionPtr& connection, BSTR fileName, BSTR fileBody, BSTR description,
               const std::wstring& profileName, IConfStore* settings, const std::wstring* database);
    // Deletes a body file named by a row, only when it is one of ours.
    void RemoveBodyFile(const DBConnectionPtr& connection, const std::wstring& path);
    // The replacement of a rescanned item: the new item is stored and the old row
    // deleted in one transaction, the old body file removed after it.
    void ReplaceItem(const DBConnectionPtr& connection, ULONG id, const std::wstring& fileName,
                     const std::string& body, const std::wstring& description);
};
