// Where the pages of a query ended, so that the next page starts after a row
// instead of skipping rows. The callers' paging positions count rows from the
// start of a query in storage (rowid) order; for a position that some page ended at,
// the rowid of that page's last row is kept, and a page asked for at that position
// reads the rows after it. The keys hold only while the database stays as it was:
// any change, by this connection or another, forgets them, and then a position is
// found by counting rows in the engine (without reading them).
//
// One object per store object; used by one thread at a time.
#pragma once

#include "statsstore/db/DBConnection.h"

#include <map>
#include <string>
#include <utility>

class CDBPageKeys {
public:
    // The rowid of the last row before position of query, when a page ended there
    // and the database has not changed since.
    bool Find(CDBConnection& connection, const std::string& query, long long position, long long& rowid);
    // A page of query ended at position with the row rowid.
    void Remember(CDBConnection& connection, const std::string& query, long long position, long long rowid);
    void Clear();

private:
    // Enough for a few consoles paging through a few lists each.
    static constexpr size_t kMaxKeys = 64;

    void Refresh(CDBConnection& connection);

    const CDBConnection* m_connection = nullptr;
    DBChangeMark m_mark;
    std::map<std::pair<std::string, long long>, long long> m_keys;
};

// A read of several statements that sees one state of the database: the page and
// the keys it relies on. Ended (never committing anything) when it goes.
class CDBReadTransaction {
public:
    explicit CDBReadTransaction(CDBConnection& connection);
    ~CDBReadTransaction();
    CDBReadTransaction(const CDBReadTransaction&) = delete;
    CDBReadTransaction& operator=(const CDBReadTransaction&) = delete;

private:
    CDBConnection& m_connection;
    bool m_open = false;
};
