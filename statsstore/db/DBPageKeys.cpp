/*
 * Keeps the rowid each page ended at and groups several reads into one transaction. Find and
 * Remember both go through Refresh first, so the keys held belong to one connection and one change
 * mark. The transaction object pairs its own BEGIN with an end in its destructor.
 */
#include "statsstore/db/DBPageKeys.h"

void CDBPageKeys::Refresh(CDBConnection& connection) {
    DBChangeMark mark = connection.ChangeMark();
    if (&connection != m_connection || mark != m_mark) {
        m_keys.clear();
        m_connection = &connection;
        m_mark = mark;
    }
}

bool CDBPageKeys::Find(CDBConnection& connection, const std::string& query, long long position,
                       long long& rowid) {
    Refresh(connection);
    auto it = m_keys.find({query, position});
    if (it == m_keys.end())
        return false;
    rowid = it->second;
    return true;
}

void CDBPageKeys::Remember(CDBConnection& connection, const std::string& query, long long position,
                           long long rowid) {
    Refresh(connection);
    // A full map is dropped whole; Find then returns false for the forgotten positions until they
    // are remembered again.
    if (m_keys.size() >= kMaxKeys)
        m_keys.clear();
    m_keys[{query, position}] = rowid;
}

void CDBPageKeys::Clear() {
    m_keys.clear();
    m_connection = nullptr;
    m_mark = DBChangeMark();
}

CDBReadTransaction::CDBReadTransaction(CDBConnection& connection) : m_connection(connection) {
    // Inside a transaction the caller's own one stands.
    try {
        m_connection.ExecuteKept("BEGIN;");
        // Stays false when BEGIN throws, so the destructor does not end a transaction that was
        // begun elsewhere.
        m_open = true;
    } catch (const HRXEx&) {
    }
}

CDBReadTransaction::~CDBReadTransaction() {
    if (!m_open)
        return;
    try {
        m_connection.ExecuteKept("COMMIT;");
    } catch (const HRXEx&) {
        try {
            m_connection.ExecuteKept("ROLLBACK;");
        } catch (const HRXEx&) {
        }
    }
}
