/*
 * Keeps named counters in step between memory and the Statistics table. CStatisticsCache::Add
 * gathers totals and unwritten increments and signals when a write-back is due; the increments
 * then go to the table through CStatisticsSupport::AddDeltas, and Load refreshes the mirror from
 * the result. Clearing the written deltas is left to the caller.
 */
#include "statsstore/StatisticsSupport.h"

#include "platform/base/Text.h"

namespace {

const wchar_t kTable[] = L"Statistics";
const std::vector<DBColumnDef> kColumns = {{0, VT_BSTR}, {1, VT_I4}};

std::string Quoted(const std::wstring& text) {
    std::string out;
    CDBTableWriter::QuoteLiteral(platform::ToUtf8(text), out);
    return out;
}

} // namespace

void CStatisticsSupport::Load(const DBConnectionPtr& connection) {
    CDBTableReader reader(kColumns);
    reader.Open(connection, kTable, L"SELECT ParamName, ParamValue FROM Statistics");
    // Rows are gathered aside and swapped in at the end, so a failed read leaves the old mirror
    // whole.
    CounterMap rows;
    while (reader.Step()) {
        const CComVariant& name = reader.Value(0);
        const CComVariant& value = reader.Value(1);
        std::wstring key = name.vt == VT_BSTR && name.bstrVal ? std::wstring(name.bstrVal) : std::wstring();
        rows.emplace(key, value.vt == VT_I4 ? value.lVal : 0);
    }
    reader.Close();
    m_mirror.swap(rows);
}

void CStatisticsSupport::Replace(const DBConnectionPtr& connection, const std::wstring& name, LONG value) {
    CDBTableWriter writer(kColumns);
    writer.Bind(connection, kTable);
    writer.Value(0) = name.c_str();
    writer.Value(1) = value;
    writer.Insert("REPLACE");
    writer.ResetConnection();
    // Reached only when the insert did not throw, so the mirror does not run ahead of the table.
    m_mirror[name] = value;
}

void CStatisticsSupport::ResetAll(const DBConnectionPtr& connection) {
    connection->Execute("UPDATE Statistics SET ParamValue=0");
    Load(connection);
}

void CStatisticsSupport::AddDeltas(const DBConnectionPtr& connection, const CounterMap& deltas) {
    if (deltas.empty())
        return;
    // IMMEDIATE takes the write lock at once, before any counter is changed. It stands outside the
    // try because a failed BEGIN leaves nothing to roll back.
    connection->ExecuteKept("BEGIN IMMEDIATE;");
    try {
        for (const auto& [name, delta] : deltas) {
            // The sum wraps to 32 bits in the statement, so the row always reads back.
            std::string value = std::to_string(delta);
            // Stored 2147483647 plus 1 gives 4294967296 after the shift, 0 after the modulo and
            // -2147483648 at the end. The second modulo is needed because SQLite's % keeps a
            // negative sign.
            std::string sql = "INSERT INTO [Statistics] VALUES (" + Quoted(name) + ", '" + value +
                              "') ON CONFLICT(ParamName) DO UPDATE SET ParamValue = "
                              "(((IFNULL(ParamValue, 0) + " +
                              value + " + 2147483648) % 4294967296 + 4294967296) % 4294967296) - 2147483648;";
            connection->Execute(sql.c_str());
        }
        connection->ExecuteKept("COMMIT;");
    } catch (...) {
        // A failing rollback is swallowed so that the caller gets the original error.
        try {
            connection->ExecuteKept("ROLLBACK;");
        } catch (...) {
        }
        throw;
    }
    Load(connection);
}

LONG CStatisticsCache::Wrap(LONGLONG value) {
    return static_cast<LONG>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
}

bool CStatisticsCache::Add(const std::wstring& name, LONG increment) {
    LONG& total = m_totals[name];
    // Added in 64 bits, then wrapped, which avoids signed overflow. A zero increment still creates
    // the counter and counts as a call.
    total = Wrap(LONGLONG(total) + increment);
    LONG& delta = m_deltas[name];
    delta = Wrap(LONGLONG(delta) + increment);
    if (++m_calls > kWriteBackCalls) {
        m_calls = 0;
        return true;
    }
    return false;
}
