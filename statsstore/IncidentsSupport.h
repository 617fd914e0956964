// The incidents: table Incidents(Sender, Recipients, Subject, State, DateTime,
// FileName, VirusName), one row per notified scan result, no key, no order but the
// engine's storage order.
//
// Add writes one row from a property map (MessageSender, MessageRecipients,
// MessageSubject, State, DateTime, FileName, VirusName; a missing one is NULL); the
// date, an OLE date, is rounded to the whole second and written with 17 significant
// digits and "." in any locale. GetPage and GetFilteredPage read countInc rows after
// the first curPos rows of the storage order (passed by their key, the rowid, when a
// page ended there, else counted in the engine, never read); passing more rows than
// there are fails with the misuse error 0x80040015. Filters name only the seven columns (E_INVALIDARG
// otherwise) and every value is a quoted literal; a value holding "%" is a LIKE pattern. Clear deletes by
// comparing DateTime with a date. Failures are HRXEx.
#pragma once

#include "statsstore/db/DBPageKeys.h"
#include "statsstore/db/DBTable.h"

#include "Common/Helpers/ServiceUtils.h"

#include <array>
#include <map>
#include <string>
#include <vector>

struct IncidentCondition {
    LONG relation;  // 0 "=", 1 "<", any other ">"; LIKE when the value holds "%"
    LONG connector; // 4 AND, 3 OR, any other: nothing follows
    std::wstring column;
    CComVariant value;
};

// The values of an incident's seven columns in column order, as the caller's
// properties hold them (null: the property is absent).
typedef std::array<const VARIANT*, 7> IncidentValues;

// Column index (0..6) -> column text.
typedef std::map<ULONG, std::wstring> IncidentRow;
typedef std::vector<IncidentRow> IncidentRows;

class CIncidentsSupport {
public:
    static const wchar_t* const kColumnNames[7];

    void Add(const DBConnectionPtr& connection, const PropertyMap& properties);
    void Add(const DBConnectionPtr& connection, const IncidentValues& values);
    static IncidentValues ValuesOf(const PropertyMap& properties);
    // The values straight from a property array that the map conversion would read
    // without a question ([[BSTR name, value]...], vectors from 0, values of plain
    // types; the first of equal names counts); false for any other array, which then
    // goes through the map conversion with its errors.
    static bool ValuesInPlace(SAFEARRAY* properties, IncidentValues& values);
    // keys: where earlier pages ended (null: every page counts its rows from the start).
    void GetPage(const DBConnectionPtr& connection, LONG curPos, LONG countInc, IncidentRows& page,
                 LONG& newPos, CDBPageKeys* keys = nullptr);
    void GetFilteredPage(const DBConnectionPtr& connection, LONG curPos, LONG countInc,
                         const std::vector<IncidentCondition>& conditions, IncidentRows& page, LONG& newPos,
                         CDBPageKeys* keys = nullptr);
    // relation: DBPR_LESS 0, DBPR_LARGE 1, DBPR_EQUAL 2.
    void Clear(const DBConnectionPtr& connection, const VARIANT& date, LONG relation);
    // Steps over curPos rows, then takes countInc; lastRowid, when given, receives the
    // key (query column 7) of the last row taken.
    void ReadPage(CDBTableReader& reader, LONG curPos, LONG countInc, IncidentRows& page, LONG& newPos,
                  long long* lastRowid = nullptr);

    // The text a date has in the DateTime column: "%.17g" in the C locale.
    static std::string DateText(double date);
    // The query of GetFilteredPage; E_INVALIDARG for an unknown column.
    static std::wstring BuildFilteredQuery(const std::vector<IncidentCondition>& conditions);
    // The condition of Clear.
    static std::string BuildClearCondition(const VARIANT& date, LONG relation);

private:
    // The page of the query (every incident, or those of the filter): the rows before
    // curPos are passed by key, not read.
    void ReadKeyedPage(const DBConnectionPtr& connection, const std::wstring* filter, LONG curPos,
                       LONG countInc, IncidentRows& page, LONG& newPos, CDBPageKeys* keys);
};
