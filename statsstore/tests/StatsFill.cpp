/*
 * Writes generated incidents and quarantined items to a statistics database through the store's
 * table classes. A caller passes a UTF-8 path, such as the one DatabasePath reads from the
 * registry, and a callback that builds the i-th row. Each filling call opens its own connection,
 * turns the callback's plain structs into the variants the store takes, and hands them over one
 * row at a time. An exception from the callback or the store ends the call and reaches the caller.
 */
#include "statsstore/tests/StatsFill.h"

#include "statsstore/IncidentsSupport.h"
#include "statsstore/quarantine/QuarantineSupport.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/file/File.h"
#include "platform/registry/Registry.h"

#include <cstdio>

namespace statsfill {
namespace {

const wchar_t kProfile[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

DBConnectionPtr Open(const std::string& database) {
    return std::make_shared<CDBConnection>(CDBConnectionParams(platform::FromUtf8(database).c_str()));
}

std::wstring DateText(double date) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", date);
    return platform::FromUtf8(text);
}

} // namespace

std::string DatabasePath() {
    wchar_t value[1024] = {};
    // The size is in bytes and leaves out the last element, so the zeroed array stays terminated.
    // A value that is missing, not a string or too long gives an empty path.
    DWORD size = sizeof value - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Settings", L"UIDB",
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return std::string();
    return platform::ToLinuxPath(value);
}

void AddIncidents(const std::string& database, size_t count, const std::function<IncidentRow(size_t)>& make) {
    DBConnectionPtr connection = Open(database);
    CIncidentsSupport incidents;
    // Takes the write lock before the first row is made. It stands outside the try because a
    // failed BEGIN leaves no transaction to roll back.
    connection->Execute("BEGIN IMMEDIATE;");
    try {
        for (size_t i = 0; i < count; ++i) {
            IncidentRow row = make(i);
            PropertyMap properties;
            properties[L"MessageSender"] = CComVariant(row.sender.c_str());
            properties[L"MessageRecipients"] = CComVariant(row.recipients.c_str());
            properties[L"MessageSubject"] = CComVariant(row.subject.c_str());
            properties[L"State"] = CComVariant(row.state.c_str());
            CComVariant date(row.date);
            // The constructor tags a double as VT_R8; the store is to see a date.
            date.vt = VT_DATE;
            date.date = row.date;
            properties[L"DateTime"] = date;
            properties[L"FileName"] = CComVariant(row.fileName.c_str());
            properties[L"VirusName"] = CComVariant(row.virusName.c_str());
            incidents.Add(connection, properties);
        }
        connection->Execute("COMMIT;");
    } catch (...) {
        connection->Execute("ROLLBACK;");
        throw;
    }
}

std::wstring Description(const QuarantineRow& row) {
    AddInfoMap map;
    map[L"Infected"][L"FileName"] = CComVariant(row.fileName.c_str());
    map[L"MsgProps"][L"PR_ATTACH_FILENAME"] = CComVariant(row.fileName.c_str());
    map[L"MsgProps"][L"PR_SUBJECT"] = CComVariant(row.subject.c_str());
    // The index keeps the keys apart: two viruses in a.exe become a.exe#0 and a.exe#1, where the
    // bare name would keep only the last.
    for (size_t v = 0; v < row.viruses.size(); ++v)
        map[L"Viruses"][row.fileName + L"#" + std::to_wstring(v)] = CComVariant(row.viruses[v].c_str());
    map[L"DateTime"][L"DateTime"] = CComVariant(DateText(row.date).c_str());
    map[L"Macroses"][L"MessageSender"] = CComVariant(row.sender.c_str());
    map[L"Macroses"][L"MessageSubject"] = CComVariant(row.subject.c_str());
    map[L"Macroses"][L"MessageRecipients"] = CComVariant(row.recipients.c_str());
    return CQuarantineSupport::FormatAddInfo(map);
}

std::vector<std::wstring> AddQuarantined(const std::string& database, size_t count,
                                         const std::function<QuarantineRow(size_t)>& make) {
    DBConnectionPtr connection = Open(database);
    CQuarantineSupport quarantine;
    std::vector<std::wstring> ids;
    for (size_t i = 0; i < count; ++i) {
        QuarantineRow row = make(i);
        ULONG next = quarantine.GetNextID(connection);
        CComBSTR name(row.fileName.c_str()), description(Description(row).c_str());
        // The length counts bytes, so a body with zeros or an odd size is passed on unconverted.
        BSTR body = SysAllocStringByteLen(row.body.data(), UINT(row.body.size()));
        try {
            quarantine.StoreToQuarantine(connection, name, body, description, kProfile);
        } catch (...) {
            // A plain BSTR has no owner, so the failure path must free it too.
            SysFreeString(body);
            throw;
        }
        SysFreeString(body);
        ids.push_back(std::to_wstring(next));
    }
    return ids;
}

} // namespace statsfill
