// Fills a statistics database the way the main service does, through the store's own
// table code (CIncidentsSupport::Add, CQuarantineSupport::StoreToQuarantine), so the
// rows, the descriptions and the body files are exactly the ones it writes: for the
// console's tests and benchmarks against a running service. The incidents go in one
// transaction; each quarantined item is the store's own transaction with its body file.
#pragma once

#include "Common/Helpers/ServiceUtils.h"

#include <functional>
#include <string>
#include <vector>

namespace statsfill {

struct IncidentRow {
    std::wstring sender, recipients, subject, state;
    double date = 0; // automation date
    std::wstring fileName, virusName;
};

struct QuarantineRow {
    std::wstring fileName;
    std::string body;
    std::vector<std::wstring> viruses;
    std::wstring sender, subject, recipients;
    double date = 0; // automation date of the description's DateTime
};

// The Linux path of the database that Settings\UIDB of the application root names.
std::string DatabasePath();

// Appends count incidents; make(i) gives the i-th.
void AddIncidents(const std::string& database, size_t count, const std::function<IncidentRow(size_t)>& make);
// Stores count items; make(i) gives the i-th. Returns the new items' ids in order.
std::vector<std::wstring> AddQuarantined(const std::string& database, size_t count,
                                         const std::function<QuarantineRow(size_t)>& make);
// The description the main service stores with an item.
std::wstring Description(const QuarantineRow& row);

} // namespace statsfill
