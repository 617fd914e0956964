#include "statsstore/IncidentsSupport.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"

#include <charconv>

namespace {

const wchar_t kTable[] = L"Incidents";
const wchar_t kSelect[] =
    L"SELECT Sender, Recipients, Subject, State, DateTime, FileName, VirusName FROM Incidents";

const std::vector<DBColumnDef> kColumns = {{0, VT_BSTR}, {1, VT_BSTR}, {2, VT_BSTR}, {3, VT_BSTR},
                                           {4, VT_BSTR}, {5, VT_BSTR}, {6, VT_BSTR}};

// Property name -> column position, for the text columns.
const struct {
    const wchar_t* property;
    LONG position;
} kTextProperties[] = {{L"MessageSender", 0}, {L"MessageRecipients", 1}, {L"MessageSubject", 2},
                       {L"State", 3},         {L"FileName", 5},          {L"VirusName", 6}};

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
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return std::wstring();
    if (value.vt == VT_R8 || value.vt == VT_DATE || value.vt == VT_R4)
        return platform::FromUtf8(
            CIncidentsSupport::DateText(value.vt == VT_R4 ? value.fltVal : DateOf(value)));
    CComVariant text;
    HRXEx hr;
    hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    return std::wstring(text.bstrVal ? text.bstrVal : L"", SysStringLen(text.bstrVal));
}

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

const wchar_t* const CIncidentsSupport::kColumnNames[7] = {L"Sender",   L"Recipients", L"Subject",  L"State",
                                                           L"DateTime", L"FileName",   L"VirusName"};

std::string CIncidentsSupport::DateText(double date) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, date, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

void CIncidentsSupport::Add(const DBConnectionPtr& connection, const PropertyMap& properties) {
    CDBTableWriter writer(kColumns);
    writer.Bind(connection, kTable);
    for (const auto& p : kTextProperties) {
        auto it = properties.find(p.property);
        if (it != properties.end())
            writer.Value(p.position) = it->second;
    }
    auto date = properties.find(L"DateTime");
    if (date != properties.end() && date->second.vt != VT_EMPTY) {
        std::string text = DateText(WholeSeconds(DateOf(date->second)));
        writer.Value(4) = platform::FromUtf8(text).c_str();
    }
    writer.Insert();
    writer.ResetConnection();
}

void CIncidentsSupport::GetPage(const DBConnectionPtr& connection, LONG curPos, LONG countInc,
                                IncidentRows& page, LONG& newPos) {
    CDBTableReader reader(kColumns);
    reader.Open(connection, kTable, kSelect);
    ReadPage(reader, curPos, countInc, page, newPos);
    reader.Close();
}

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
                                        LONG& newPos) {
    std::wstring query = BuildFilteredQuery(conditions);
    CDBTableReader reader(kColumns);
    reader.Open(connection, kTable, query.c_str());
    ReadPage(reader, curPos, countInc, page, newPos);
    reader.Close();
}

void CIncidentsSupport::ReadPage(CDBTableReader& reader, LONG curPos, LONG countInc, IncidentRows& page,
                                 LONG& newPos) {
    // A negative position or count has no meaning (and would reserve without bound).
    if (curPos < 0 || countInc < 0)
        throw HRXEx(E_INVALIDARG);
    page.clear();
    page.reserve(static_cast<size_t>(std::min<LONG>(countInc, 4096)));
    for (LONG i = 0; i < curPos; ++i)
        reader.Step();
    while (reader.Step()) {
        if (static_cast<LONG>(page.size()) >= countInc)
            break;
        IncidentRow row;
        for (ULONG column = 0; column < 7; ++column) {
            const CComVariant& v = reader.Value(static_cast<LONG>(column));
            row[column] = v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal))
                                                       : std::wstring();
        }
        page.push_back(std::move(row));
    }
    // curPos + countInc less the rows still missing, without overflowing on the way.
    newPos = curPos + static_cast<LONG>(page.size());
}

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
    std::string condition = BuildClearCondition(date, relation);
    reader.DeleteWhere(condition);
    reader.Close();
}
