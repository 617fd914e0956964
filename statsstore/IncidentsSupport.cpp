/*
 * Writes, pages and deletes rows of the Incidents table. Add takes seven column values, found
 * either by ValuesOf in a map or by ValuesInPlace in the caller's array, and binds them to one
 * fixed insert. GetPage and GetFilteredPage both end in ReadKeyedPage, which turns a row position
 * into a rowid, asks for the rows after it and lets ReadPage collect them. The only state between
 * pages is the caller's CDBPageKeys. Column positions 0 to 6 are the same in the queries, the
 * property tables and the rows, so they must change together.
 */
#include "statsstore/IncidentsSupport.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"

#include <charconv>
#include <cstdlib>
#include <cwchar>

namespace {

const wchar_t kTable[] = L"Incidents";
// The engine's misuse code: what stepping past the last row gives.
const int kMisuse = 21;
// Other code cuts this text by length: GetFilteredPage strips it from the front of a query, and
// ReadKeyedPage inserts a column before its " FROM Incidents" ending. Keep that ending exact.
const wchar_t kSelect[] =
    L"SELECT Sender, Recipients, Subject, State, DateTime, FileName, VirusName FROM Incidents";

const std::vector<DBColumnDef> kColumns = {{0, VT_BSTR}, {1, VT_BSTR}, {2, VT_BSTR}, {3, VT_BSTR},
                                           {4, VT_BSTR}, {5, VT_BSTR}, {6, VT_BSTR}};
// A page's columns: the seven, then the row's key.
const std::vector<DBColumnDef> kPageColumns = {{0, VT_BSTR}, {1, VT_BSTR}, {2, VT_BSTR}, {3, VT_BSTR},
                                               {4, VT_BSTR}, {5, VT_BSTR}, {6, VT_BSTR}, {7, VT_BSTR}};

// Property name -> column position, for the text columns.
const struct {
    // Names are matched exactly, case included. DateTime is missing from kTextProperties because
    // Add converts position 4 on its own; kProperties has all seven for the lookups.
    const wchar_t* property;
    LONG position;
} kTextProperties[] = {{L"MessageSender", 0}, {L"MessageRecipients", 1}, {L"MessageSubject", 2},
                       {L"State", 3},         {L"FileName", 5},          {L"VirusName", 6}},
  kProperties[] = {{L"MessageSender", 0}, {L"MessageRecipients", 1}, {L"MessageSubject", 2}, {L"State", 3},
                   {L"DateTime", 4},      {L"FileName", 5},          {L"VirusName", 6}};

// A date or number VARIANT as an OLE date; DISP_E_TYPEMISMATCH for anything else.
double DateOf(const VARIANT& value) {
    if (value.vt == VT_DATE)
        return value.date;
    if (value.vt == VT_R8)
        return value.dblVal;
    CComVariant number;
    HRXEx hr;
    hr = VariantChangeType(&number, &value, 0, VT_R8);
    return number.dblVal;
}

// The date rounded to the nearest whole second.
double WholeSeconds(double date) {
    SYSTEMTIME st = {};
    if (!VariantTimeToSystemTime(date, &st))
        throw HRXEx(E_INVALIDARG);
    DATE rounded = 0;
    if (!SystemTimeToVariantTime(&st, &rounded))
        throw HRXEx(E_INVALIDARG);
    return rounded;
}

// The text of a filter value: numbers and dates as DateTime holds them, others as text.
std::wstring ValueText(const VARIANT& value) {
    // An empty or null filter value is compared as the empty string ''; it does not become an IS
    // NULL test.
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return std::wstring();
    if (value.vt == VT_R8 || value.vt == VT_DATE || value.vt == VT_R4)
        return platform::FromUtf8(
            CIncidentsSupport::DateText(value.vt == VT_R4 ? value.fltVal : DateOf(value)));
    CComVariant text;
    HRXEx hr;
    hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    // SysStringLen gives 0 for a null BSTR and keeps text after an embedded null character.
    return std::wstring(text.bstrVal ? text.bstrVal : L"", SysStringLen(text.bstrVal));
}

// Makes an SQL literal by doubling each single quote: O'Brien becomes 'O''Brien'. Filter values
// reach the statement only through here, so their text cannot end the literal early.
std::wstring QuotedWide(const std::wstring& text) {
    std::wstring out = L"'";
    for (wchar_t c : text) {
        out += c;
        if (c == L'\'')
            out += L'\'';
    }
    out += L"'";
    return out;
}

} // namespace

// Also the list of names BuildFilteredQuery accepts; the order is that of the column positions.
const wchar_t* const CIncidentsSupport::kColumnNames[7] = {L"Sender",   L"Recipients", L"Subject",  L"State",
                                                           L"DateTime", L"FileName",   L"VirusName"};

// Seventeen significant digits are enough to read the same double back: 45000.5 stays "45000.5",
// and 0.1 becomes "0.10000000000000001". to_chars writes no closing null, so the end comes from
// result.ptr.
std::string CIncidentsSupport::DateText(double date) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, date, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

// The result points into the map, which must outlive it unchanged. Absent properties stay null.
IncidentValues CIncidentsSupport::ValuesOf(const PropertyMap& properties) {
    IncidentValues values = {};
    for (const auto& p : kProperties) {
        auto it = properties.find(p.property);
        if (it != properties.end())
            values[p.position] = &it->second;
    }
    return values;
}

// On success the pointers lead into the caller's array, which must stay alive and unchanged while
// they are used. After false, values may be partly filled and must not be used. A null array is an
// incident without properties and succeeds.
bool CIncidentsSupport::ValuesInPlace(SAFEARRAY* properties, IncidentValues& values) {
    values = {};
    if (!properties)
        return true;
    // A VT_VARIANT vector from 0 whose elements lie in place.
    auto vector = [](SAFEARRAY* a) {
        // These tests make the plain pointer indexing below valid: one dimension, lower bound 0,
        // elements the size of a VARIANT, and data present unless the count is 0.
        VARTYPE type = VT_EMPTY;
        return SafeArrayGetDim(a) == 1 && SUCCEEDED(SafeArrayGetVartype(a, &type)) && type == VT_VARIANT &&
               a->cbElements == sizeof(VARIANT) && a->rgsabound[0].lLbound == 0 &&
               a->rgsabound[0].cElements <= 0x7FFFFFFF && (a->pvData || a->rgsabound[0].cElements == 0);
    };
    if (!vector(properties))
        return false;
    const VARIANT* pairs = static_cast<const VARIANT*>(properties->pvData);
    for (ULONG i = 0; i < properties->rgsabound[0].cElements; ++i) {
        const VARIANT& pair = pairs[i];
        // The type must match exactly, so an array passed by reference is refused as well.
        // Elements after the name and the value are ignored.
        if (pair.vt != (VT_ARRAY | VT_VARIANT) || !pair.parray || !vector(pair.parray) ||
            pair.parray->rgsabound[0].cElements < 2)
            return false;
        const VARIANT* nameAndValue = static_cast<const VARIANT*>(pair.parray->pvData);
        const VARIANT& name = nameAndValue[0];
        const VARIANT& value = nameAndValue[1];
        if (name.vt != VT_BSTR)
            return false;
        // Values that copy without a failure; anything else takes the map's road.
        switch (value.vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            break;
        default:
            return false;
        }
        std::wstring_view text(name.bstrVal ? name.bstrVal : L"", SysStringLen(name.bstrVal));
        // A position already filled is not overwritten, and a name that matches no property is
        // passed over without an error.
        for (const auto& p : kProperties)
            if (!values[p.position] && text == p.property)
                values[p.position] = &value;
    }
    return true;
}

void CIncidentsSupport::Add(const DBConnectionPtr& connection, const PropertyMap& properties) {
    Add(connection, ValuesOf(properties));
}

void CIncidentsSupport::Add(const DBConnectionPtr& connection, const IncidentValues& columns) {
    if (!connection)
        throw HRXEx(E_INVALIDARG);
    // The row's texts bound to the statement the table writer runs for it (the same
    // text, so one compiled statement serves both), converted as the writer converts.
    std::optional<std::string> values[7];
    // An absent or VT_EMPTY date leaves the column NULL. VT_NULL is not exempt, unlike in the text
    // columns, and goes to DateOf's conversion.
    const VARIANT* date = columns[4];
    if (date && date->vt != VT_EMPTY)
        values[4] = DateText(WholeSeconds(DateOf(*date)));
    for (const auto& p : kTextProperties) {
        const VARIANT* value = columns[p.position];
        if (!value)
            continue;
        // Strings, the usual case, are converted straight from the caller's memory; only other
        // types need a VARIANT copy. A VT_NULL, or a value VariantToText declines, leaves the
        // column NULL.
        if (value->vt == VT_BSTR) {
            values[p.position] = platform::ToUtf8(
                std::wstring_view(value->bstrVal ? value->bstrVal : L"", SysStringLen(value->bstrVal)));
        } else if (value->vt != VT_NULL) {
            std::string text;
            if (DBUtils::VariantToText(CComVariant(*value), VT_BSTR, text))
                values[p.position] = std::move(text);
        }
    }
    // No column list is given, so the seven parameters must follow the table's own column order.
    static const std::string kInsert = "INSERT INTO [Incidents] VALUES (?, ?, ?, ?, ?, ?, ?);";
    connection->ExecuteKept(kInsert, values);
}

void CIncidentsSupport::GetPage(const DBConnectionPtr& connection, LONG curPos, LONG countInc,
                                IncidentRows& page, LONG& newPos, CDBPageKeys* keys) {
    ReadKeyedPage(connection, nullptr, curPos, countInc, page, newPos, keys);
}

// Conditions are joined in the order given, without parentheses. Relation 0 on State with
// connector 4, then Sender with "%@example.test", gives State = '...' AND Sender LIKE
// '%@example.test'. A connector belongs after its condition, so the last one should carry neither
// 3 nor 4, or the text ends in a dangling AND or OR.
std::wstring CIncidentsSupport::BuildFilteredQuery(const std::vector<IncidentCondition>& conditions) {
    std::wstring query = std::wstring(kSelect) + L" WHERE ";
    for (const IncidentCondition& c : conditions) {
        bool known = false;
        for (const wchar_t* name : kColumnNames)
            known = known || c.column == name;
        // Only the table's own column names ever reach the statement.
        if (!known)
            throw HRXEx(E_INVALIDARG);
        std::wstring value = ValueText(c.value);
        query += c.column;
        // The "%" test comes first, so a pattern ignores the relation it was given.
        if (value.find(L'%') != std::wstring::npos)
            query += L" LIKE ";
        else if (c.relation == 0)
            query += L" = ";
        else if (c.relation == 1)
            query += L" < ";
        else
            query += L" > ";
        query += QuotedWide(value);
        if (c.connector == 4)
            query += L" AND ";
        else if (c.connector == 3)
            query += L" OR ";
    }
    return query;
}

void CIncidentsSupport::GetFilteredPage(const DBConnectionPtr& connection, LONG curPos, LONG countInc,
                                        const std::vector<IncidentCondition>& conditions, IncidentRows& page,
                                        LONG& newPos, CDBPageKeys* keys) {
    std::wstring query = BuildFilteredQuery(conditions);
    // Only the conditions are kept, because ReadKeyedPage builds its own SELECT with the rowid
    // column and a bound on it.
    std::wstring filter = query.substr(std::wcslen(kSelect) + std::wcslen(L" WHERE "));
    ReadKeyedPage(connection, &filter, curPos, countInc, page, newPos, keys);
}

void CIncidentsSupport::ReadKeyedPage(const DBConnectionPtr& connection, const std::wstring* filter,
                                      LONG curPos, LONG countInc, IncidentRows& page, LONG& newPos,
                                      CDBPageKeys* keys) {
    // A negative position or count has no meaning (and would reserve without bound).
    if (curPos < 0 || countInc < 0)
        throw HRXEx(E_INVALIDARG);
    if (!connection)
        throw HRXEx(E_INVALIDARG);
    // An empty filter stays what it was: a statement the engine rejects.
    std::wstring where = filter ? L"(" + *filter + L")" : std::wstring();
    // The filter text is part of the key, so a position remembered for one filter is not used for
    // another, whose rows differ.
    std::string pages = "Incidents" + platform::ToUtf8(where);
    // Lives until the function returns, so the key lookup, the counting query and the page read
    // all fall within one read transaction.
    CDBReadTransaction snapshot(*connection);

    // The rows before the position: after the last row of the page that ended there,
    // or counted in the engine. Passing more rows than the query has fails as a step
    // after the last row does (the engine's misuse error).
    long long after = 0;
    // Position 0 needs no key: the query then runs without a rowid bound.
    bool keyed = curPos > 0 && keys && keys->Find(*connection, pages, curPos, after);
    if (curPos > 0 && !keyed) {
        // Finds the rowid of the last row to pass. For curPos 50 it is OFFSET 49, the 50th row;
        // the page then starts after that rowid. With only 49 rows there is no result, and the
        // call fails.
        std::string count = "SELECT rowid FROM Incidents" +
                            (where.empty() ? std::string() : " WHERE " + platform::ToUtf8(where)) +
                            " ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(curPos - 1);
        CDBStatement statement;
        statement.Compile(connection->GetHandle(), count.c_str());
        DBStepResult row = statement.Step();
        statement.Finalize();
        if (!row.HasRow())
            DBUtils::ThrowOnError(kMisuse);
        after = std::atoll(row.Text(0) ? row.Text(0) : "0");
        keyed = true;
    }
    // Puts rowid after VirusName as query column 7, where kPageColumns expects it and ReadPage
    // looks for the key.
    std::wstring query =
        std::wstring(kSelect).insert(std::wcslen(kSelect) - std::wcslen(L" FROM Incidents"), L", rowid");
    // Gives, for example, rowid > 120 AND (State = 'a' OR State = 'b'). The parentheses placed
    // around the filter keep its OR from escaping the rowid bound.
    if (keyed)
        where = L"rowid > " + std::to_wstring(after) + (where.empty() ? L"" : L" AND " + where);
    if (!where.empty())
        query += L" WHERE " + where;
    // Both the key bound and the OFFSET count depend on this order; without it, pages could repeat
    // or miss rows.
    query += L" ORDER BY rowid";
    CDBTableReader reader(kPageColumns);
    reader.Open(connection, kTable, query.c_str());
    long long last = after;
    // The position passed is 0 because the bound has already skipped the earlier rows. ReadPage's
    // newPos is therefore relative and is recomputed below: curPos 50 with 20 rows gives 70.
    ReadPage(reader, 0, countInc, page, newPos, &last);
    reader.Close();
    newPos = curPos + static_cast<LONG>(page.size());
    // An empty page reached no new row, so there is no key to remember.
    if (keys && !page.empty())
        keys->Remember(*connection, pages, newPos, last);
}

void CIncidentsSupport::ReadPage(CDBTableReader& reader, LONG curPos, LONG countInc, IncidentRows& page,
                                 LONG& newPos, long long* lastRowid) {
    // A negative position or count has no meaning (and would reserve without bound).
    if (curPos < 0 || countInc < 0)
        throw HRXEx(E_INVALIDARG);
    page.clear();
    // Capped so that a huge requested count does not allocate memory for rows that may not exist.
    page.reserve(static_cast<size_t>(std::min<LONG>(countInc, 4096)));
    // Skips by reading. Stepping exactly to the last row is allowed and gives an empty page;
    // stepping beyond it fails.
    for (LONG i = 0; i < curPos; ++i)
        reader.Step();
    while (reader.Step()) {
        // Tested after the step, so one row past the page may be fetched and dropped. lastRowid is
        // set only for rows taken, so the dropped row opens the next page.
        if (static_cast<LONG>(page.size()) >= countInc)
            break;
        IncidentRow row;
        for (ULONG column = 0; column < 7; ++column) {
            const CComVariant& v = reader.Value(static_cast<LONG>(column));
            row[column] = v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal))
                                                       : std::wstring();
        }
        page.push_back(std::move(row));
        if (lastRowid && reader.Current().Text(7))
            *lastRowid = std::atoll(reader.Current().Text(7));
    }
    // curPos + countInc less the rows still missing, without overflowing on the way.
    newPos = curPos + static_cast<LONG>(page.size());
}

// The relation codes differ from those of IncidentCondition: here 0 is less, not equal. Relation 0
// with 45000.5 gives DateTime < '45000.5'.
std::string CIncidentsSupport::BuildClearCondition(const VARIANT& date, LONG relation) {
    std::string condition = " DateTime ";
    if (relation == 0)
        condition += " < ";
    else if (relation == 1)
        condition += " > ";
    else if (relation == 2)
        condition += " = ";
    condition += "'" + DateText(DateOf(date)) + "'";
    return condition;
}

void CIncidentsSupport::Clear(const DBConnectionPtr& connection, const VARIANT& date, LONG relation) {
    CDBTableReader reader(kColumns);
    reader.Open(connection, kTable, kSelect);
    // Built before the delete, so a date that cannot be converted throws while the table is still
    // untouched.
    std::string condition = BuildClearCondition(date, relation);
    reader.DeleteWhere(condition);
    reader.Close();
}
