// The statistics counters: table Statistics(ParamName, ParamValue), one set of named
// 32-bit counters per database file, shared by every profile.
//
// CStatisticsSupport keeps the mirror, the table as last read (Load), and writes it:
// Replace stores one total (INSERT OR REPLACE INTO [Statistics] VALUES ('n', 'v');),
// AddDeltas adds what one object counted since its last write-back, all counters in
// one transaction and relative to what the table holds, so that several objects
// and processes on one file never overwrite each other's counts; ResetAll sets every
// stored value to 0.
//
// CStatisticsCache holds one object's totals (what GetStat answers, ahead of the
// table), the increments not yet written (the deltas) and the count of Add calls
// since the last write-back: the 1001st call reports that a write-back is due.
#pragma once

#include "statsstore/db/DBTable.h"

#include <map>
#include <string>

typedef std::map<std::wstring, LONG> CounterMap;

class CStatisticsSupport {
public:
    void Load(const DBConnectionPtr& connection);
    void Replace(const DBConnectionPtr& connection, const std::wstring& name, LONG value);
    void ResetAll(const DBConnectionPtr& connection);
    // Adds every delta to its stored counter (a missing row is inserted), in one
    // transaction: either all are added or none. The mirror is reloaded after.
    void AddDeltas(const DBConnectionPtr& connection, const CounterMap& deltas);
    void CopyTo(CounterMap& target) const { target = m_mirror; }
    const CounterMap& Mirror() const { return m_mirror; }

private:
    CounterMap m_mirror;
};

class CStatisticsCache {
public:
    static constexpr LONG kWriteBackCalls = 1000;

    // True when more than kWriteBackCalls calls were counted since the last write-back
    // (the count is then 0 again).
    bool Add(const std::wstring& name, LONG increment);
    // Replaces the totals; the call count and the deltas stay.
    void Assign(const CounterMap& totals) { m_totals = totals; }
    // Removes all totals; the call count and the deltas stay.
    void Clear() { m_totals.clear(); }
    const CounterMap& Totals() const { return m_totals; }
    bool IsEmpty() const { return m_totals.empty(); }

    const CounterMap& Deltas() const { return m_deltas; }
    void ClearDeltas() { m_deltas.clear(); }
    LONG CallCount() const { return m_calls; }

    // 32-bit counters wrap as the table's readers expect of them.
    static LONG Wrap(LONGLONG value);

private:
    CounterMap m_totals;
    CounterMap m_deltas;
    LONG m_calls = 0;
};
