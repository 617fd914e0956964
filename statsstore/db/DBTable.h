// The statement builder shared by the statistics, incident and quarantine tables.
// A table is described by a fixed list of column definitions (position, VARTYPE):
//   - CDBTableWriter turns one row of VARIANTs into
//       INSERT [OR <clause>] INTO [<table>] VALUES ('v0', NULL, 'v2', ...);
//     every value a quoted literal with ' doubled, NULL for an empty value or a
//     position without a definition; there is never a column list;
//   - CDBTableReader runs one query and steps through its rows, each column text
//     converted into the VARIANT of its definition (SQL NULL gives VT_EMPTY), and
//     deletes rows of its table by a condition (DeleteWhere);
//   - CDBCursor holds the reader's compiled statement, with the first step done at
//     compile time and handed out by the first NextRow.
// All of them share one connection through DBConnectionPtr (an atomic use count;
// the last handle destroys the connection). Failures are HRXEx: E_INVALIDARG for a
// missing connection at Bind/Open and for an undefined column position,
// E_UNEXPECTED for a step without a query and an insert or delete without a
// connection, and the codes of the connection layer and of the value conversions.
//
// Table names and condition texts go into the SQL as given: callers pass only
// their own fixed table names and conditions they built from checked column names
// and quoted values.
#pragma once

#include "statsstore/db/DBConnection.h"
#include "statsstore/db/DBUtils.h"

#include "platform/automation/AtlTypes.h"

#include <memory>
#include <string>
#include <vector>

typedef std::shared_ptr<CDBConnection> DBConnectionPtr;

struct DBColumnDef {
    LONG position;
    VARTYPE type;
};

class CDBRowBuffer {
public:
    CDBRowBuffer() = default;
    explicit CDBRowBuffer(const std::vector<DBColumnDef>& defs) { InitColumns(defs); }
    virtual ~CDBRowBuffer() = default;

    void InitColumns(const std::vector<DBColumnDef>& defs);
    // The value of a column position; E_INVALIDARG when the position has no definition.
    CComVariant& Value(LONG position);
    const CComVariant& Value(LONG position) const;
    // Every value back to VT_EMPTY.
    void ClearValues();

protected:
    // -1 where no definition exists.
    LONG DefinitionAt(LONG position) const;
    LONG HighestPosition() const { return static_cast<LONG>(m_positions.size()) - 1; }

    std::vector<DBColumnDef> m_defs;
    std::vector<CComVariant> m_values;
    std::vector<LONG> m_positions;
};

class CDBTableWriter : public CDBRowBuffer {
public:
    using CDBRowBuffer::CDBRowBuffer;

    void Bind(const DBConnectionPtr& connection, const wchar_t* table);
    // Runs the INSERT; clause "REPLACE" gives INSERT OR REPLACE. The values are bound
    // to a kept statement, so the row is the one BuildInsert's text would write.
    void Insert(const char* conflictClause = nullptr);
    // The statement Insert runs, its values as literals.
    std::string BuildInsert(const char* conflictClause = nullptr);
    void ResetConnection() { m_connection.reset(); }

    // " VALUES (...)".
    std::string BuildValues();
    // Appends 'text' with every ' doubled.
    static void QuoteLiteral(const std::string& text, std::string& out);

private:
    DBConnectionPtr m_connection;
    std::string m_table;
};

class CDBCursor {
public:
    CDBCursor() = default;
    ~CDBCursor() { Reset(); }
    CDBCursor(const CDBCursor&) = delete;
    CDBCursor& operator=(const CDBCursor&) = delete;

    // Ends any previous statement, compiles the query and performs its first step.
    void Compile(const DBConnectionPtr& connection, const char* sql);
    // The prefetched result once, then a new step each time.
    DBStepResult NextRow();
    // Ends the statement and releases the connection; never throws.
    void Reset();

private:
    DBConnectionPtr m_connection;
    CDBStatement m_statement;
    DBStepResult m_prefetched;
    bool m_prefetch = true;
};

class CDBTableReader : public CDBRowBuffer {
public:
    using CDBRowBuffer::CDBRowBuffer;
    ~CDBTableReader() override { Close(); }

    // Closes what was open, then compiles the query (which steps once).
    void Open(const DBConnectionPtr& connection, const wchar_t* table, const wchar_t* query);
    // True with the row's values set; false after the last row.
    bool Step();
    void Close();
    // DELETE FROM [<table>] WHERE <condition>; ends the open query first.
    void DeleteWhere(const std::string& condition);
    const DBStepResult& Current() const { return m_current; }

private:
    DBConnectionPtr m_connection;
    std::shared_ptr<CDBCursor> m_cursor;
    DBStepResult m_current;
    std::string m_table;
};
