/*
 * Moves rows between VARIANT buffers and SQL, using the column definitions as the map between the
 * two. The writer walks the positions from 0 to the highest defined one and produces an INSERT,
 * either as literal text or with bound values. The reader opens a cursor, and each Step takes one
 * result from it and converts the texts into the buffer. A writer needs Bind before Insert, and a
 * reader needs Open before Step or DeleteWhere.
 */
#include "statsstore/db/DBTable.h"

#include "platform/base/Text.h"

void CDBRowBuffer::InitColumns(const std::vector<DBColumnDef>& defs) {
    m_defs = defs;
    m_values.assign(m_defs.size(), CComVariant());
    LONG highest = -1;
    for (const DBColumnDef& d : m_defs)
        if (d.position > highest)
            highest = d.position;
    // Maps a column position to its index in m_defs and m_values. Definitions at positions 0 and 2
    // give {0, -1, 1}; an empty list gives an empty map, and HighestPosition is then -1. If two
    // definitions share a position, the later one wins.
    m_positions.assign(static_cast<size_t>(highest + 1), -1);
    for (size_t i = 0; i < m_defs.size(); ++i)
        if (m_defs[i].position >= 0)
            m_positions[static_cast<size_t>(m_defs[i].position)] = static_cast<LONG>(i);
}

LONG CDBRowBuffer::DefinitionAt(LONG position) const {
    if (position < 0 || static_cast<size_t>(position) >= m_positions.size())
        return -1;
    return m_positions[static_cast<size_t>(position)];
}

CComVariant& CDBRowBuffer::Value(LONG position) {
    LONG index = DefinitionAt(position);
    if (index < 0)
        throw HRXEx(E_INVALIDARG);
    return m_values[static_cast<size_t>(index)];
}

const CComVariant& CDBRowBuffer::Value(LONG position) const {
    LONG index = DefinitionAt(position);
    if (index < 0)
        throw HRXEx(E_INVALIDARG);
    return m_values[static_cast<size_t>(index)];
}

void CDBRowBuffer::ClearValues() {
    for (CComVariant& v : m_values)
        v.Clear();
}

void CDBTableWriter::Bind(const DBConnectionPtr& connection, const wchar_t* table) {
    if (!connection)
        throw HRXEx(E_INVALIDARG);
    m_table = platform::ToUtf8(table ? table : L"");
    m_connection = connection;
}

void CDBTableWriter::QuoteLiteral(const std::string& text, std::string& out) {
    out += '\'';
    // Works byte by byte, which is sound for UTF-8 because no byte of a multibyte character equals
    // the quote. The text O'Brien becomes 'O''Brien'.
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
}

std::string CDBTableWriter::BuildValues() {
    std::string out = " VALUES (";
    for (LONG position = 0; position <= HighestPosition(); ++position) {
        if (position > 0)
            out += ", ";
        LONG index = DefinitionAt(position);
        // The INSERT names no columns, so a gap must still take its place; leaving it out would
        // shift every later value one column to the left.
        if (index < 0) {
            out += "NULL";
            continue;
        }
        const CComVariant& value = m_values[static_cast<size_t>(index)];
        std::string text;
        // VT_NULL is tested apart because VariantToText returns false only for VT_EMPTY and would
        // try to convert a null.
        if (value.vt == VT_NULL ||
            !DBUtils::VariantToText(value, m_defs[static_cast<size_t>(index)].type, text)) {
            out += "NULL";
            continue;
        }
        QuoteLiteral(text, out);
    }
    out += ")";
    return out;
}

std::string CDBTableWriter::BuildInsert(const char* conflictClause) {
    std::string sql = "INSERT";
    if (conflictClause && *conflictClause) {
        sql += " OR ";
        sql += conflictClause;
    }
    sql += " INTO [";
    sql += m_table;
    sql += "]";
    sql += BuildValues();
    sql += ";";
    return sql;
}

void CDBTableWriter::Insert(const char* conflictClause) {
    if (!m_connection)
        throw HRXEx(E_UNEXPECTED);
    // The statement of BuildInsert with its literals as bound values: the same row,
    // and a text the connection compiles once per table.
    std::string sql = "INSERT";
    if (conflictClause && *conflictClause) {
        sql += " OR ";
        sql += conflictClause;
    }
    // The text depends only on the clause, the table and the highest position, never on the
    // values, so later rows find the same kept statement. A highest position of 2 gives VALUES (?,
    // ?, ?).
    sql += " INTO [" + m_table + "] VALUES (";
    std::vector<std::optional<std::string>> values;
    values.reserve(static_cast<size_t>(HighestPosition() + 1));
    for (LONG position = 0; position <= HighestPosition(); ++position) {
        sql += position > 0 ? ", ?" : "?";
        LONG index = DefinitionAt(position);
        std::string text;
        // The index test has to come first, since -1 must not reach m_values or m_defs. The value
        // added without text binds as NULL.
        if (index < 0 || m_values[static_cast<size_t>(index)].vt == VT_NULL ||
            !DBUtils::VariantToText(m_values[static_cast<size_t>(index)],
                                    m_defs[static_cast<size_t>(index)].type, text))
            values.emplace_back();
        else
            values.emplace_back(std::move(text));
    }
    sql += ");";
    m_connection->ExecuteKept(sql, values);
}

void CDBCursor::Compile(const DBConnectionPtr& connection, const char* sql) {
    Reset();
    if (!connection)
        throw HRXEx(E_UNEXPECTED);
    m_statement.Compile(connection->GetHandle(), sql);
    // Stepping here makes a query that fails on its first row throw from Compile. The connection
    // is stored only afterwards, so after such a failure NextRow refuses with E_UNEXPECTED.
    m_prefetched = m_statement.Step();
    m_connection = connection;
    m_prefetch = true;
}

DBStepResult CDBCursor::NextRow() {
    if (m_statement.IsEmpty() || !m_connection)
        throw HRXEx(E_UNEXPECTED);
    if (m_prefetch) {
        m_prefetch = false;
        DBStepResult result = std::move(m_prefetched);
        m_prefetched = DBStepResult();
        return result;
    }
    return m_statement.Step();
}

void CDBCursor::Reset() {
    try {
        m_statement.Finalize();
    } catch (const HRXEx&) {
        // The statement's own error was already reported by the step that met it.
    }
    m_prefetched = DBStepResult();
    m_prefetch = false;
    m_connection.reset();
}

void CDBTableReader::Open(const DBConnectionPtr& connection, const wchar_t* table, const wchar_t* query) {
    if (!connection)
        throw HRXEx(E_INVALIDARG);
    std::string sql = platform::ToUtf8(query ? query : L"");
    Close();
    m_table = platform::ToUtf8(table ? table : L"");
    m_connection = connection;
    m_cursor = std::make_shared<CDBCursor>();
    m_cursor->Compile(connection, sql.c_str());
}

bool CDBTableReader::Step() {
    if (!m_cursor)
        throw HRXEx(E_UNEXPECTED);
    m_current = m_cursor->NextRow();
    // Cleared before the row test, so that after the last row the buffer holds no values of the
    // row before.
    ClearValues();
    if (!m_current.HasRow())
        return false;
    for (size_t i = 0; i < m_defs.size(); ++i) {
        const DBColumnDef& d = m_defs[i];
        // A definition beyond the query's columns gets a null text and so VT_EMPTY: with three
        // columns returned, position 5 stays empty.
        const char* text = d.position < m_current.columnCount ? m_current.Text(d.position) : nullptr;
        DBUtils::TextToVariant(text, d.type, &m_values[i]);
    }
    return true;
}

void CDBTableReader::Close() {
    m_table.clear();
    m_connection.reset();
    m_cursor.reset();
}

void CDBTableReader::DeleteWhere(const std::string& condition) {
    std::string sql = "DELETE FROM [" + m_table + "]" + " WHERE " + condition + ";";
    // Ends the running query before the delete, but keeps the connection and table that Close
    // would drop. Step then throws E_UNEXPECTED until the next Open.
    m_cursor.reset();
    if (!m_connection)
        throw HRXEx(E_UNEXPECTED);
    m_connection->Execute(sql.c_str());
}
