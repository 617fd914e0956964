// Statistics counters of one registration and the job that writes them.
//
// A registration collects its counts in a StatCounters (name -> increment, in
// name order); IncrementCounter adds one and hands the name at once to the
// management-agent connector. CStatWorker then writes every counter of the call to
// the statistics component, in name order, and never throws.
#pragma once

#include "Common/IRequest.h"

#include <map>
#include <string>

typedef std::map<std::wstring, long> StatCounters;

namespace StatCounterNames {
inline constexpr const wchar_t* ScannedObjects = L"ScannedObjects";
inline constexpr const wchar_t* ClearObjects = L"ClearObjects";
inline constexpr const wchar_t* InfectedObjects = L"InfectedObjects";
inline constexpr const wchar_t* SuspiciousObjects = L"SuspiciousObjects";
inline constexpr const wchar_t* CuredObjects = L"CuredObjects";
inline constexpr const wchar_t* FilteredObjects = L"FilteredObjects";
inline constexpr const wchar_t* SpamMessages = L"SpamMessages";
inline constexpr const wchar_t* BlockedDistributions = L"BlockedDistributions";
inline constexpr const wchar_t* QuarantinedObjects = L"QuarantinedObjects";
inline constexpr const wchar_t* DeletedObjects = L"DeletedObjects";
inline constexpr const wchar_t* BlockedObjects = L"BlockedObjects";
inline constexpr const wchar_t* PassedObjects = L"PassedObjects";
inline constexpr const wchar_t* BadObjects = L"BadObjects";
} // namespace StatCounterNames

// Where each single increment goes besides the StatCounters: the management-agent
// connector of the main service plugs in here (it never throws). Unset, nothing.
typedef void (*StatisticForwarder)(const wchar_t* counterName);
void SetStatisticForwarder(StatisticForwarder forwarder);

// Adds 1 to the counter (a new name starts from 0) and forwards the name.
void IncrementCounter(const wchar_t* counterName, StatCounters& counters);

class CStatWorker : public IRequest {
public:
    CStatWorker(const std::wstring& profileName, const StatCounters& counters);
    // Writes the counters in name order; the first failure ends the job with an
    // "Error in CStatWorker::Execute" line. Never throws.
    void Execute() override;

private:
    std::wstring m_profileName;
    StatCounters m_counters;
};
