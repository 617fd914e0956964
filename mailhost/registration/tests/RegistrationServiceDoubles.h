// What the registration's neighbours in a running MailHost are replaced by in the
// service tests and the benchmark: classes of RegistrationServiceDoubles.so
// that the service loads through its component table. The statistics store double
// answers IncrementParam, AddIncident and StoreToQuarantine by name; the notifier
// double takes the mails. Both append one line per call to a file of their own in
// the machine folder, so another process reads what the service did:
//   stats.log     IncrementParam<TAB>profile<TAB>counter<TAB>value
//                 AddIncident<TAB>profile<TAB>name=value;name=value;...
//                 StoreToQuarantine<TAB>profile<TAB>object name<TAB>body bytes
//   notifier.log  to<TAB>subject<TAB>body
// Line breaks, tabs and backslashes inside a field are written as \n, \r, \t, \\.
// A file "quiet" in that folder when an object is made keeps it from writing (the
// benchmark).
#pragma once

#include <string>
#include <vector>

namespace regservice {

inline const wchar_t* kStatsClsid = L"{54A925DE-CB70-41F4-8495-6E8CE832C4D3}";
inline const wchar_t* kNotifierClsid = L"{F1F60EAC-22B9-4AF4-A530-F0F2EA727BA4}";
// The component id the test machines list under Notificators.
inline const wchar_t* kNotifierId = L"{D83A9BAF-4545-40EA-BBFF-86B2FFB5917B}";
inline const wchar_t* kIidStatsStore = L"{586D5BD3-B4AB-413B-95FA-11638F064BEC}";
inline const wchar_t* kIidMailNotifier = L"{FA8A1C40-7B76-4CBC-B23B-371E1A4C2AFF}";

// Folder of the record files, under the machine root.
inline const char* kFolder = "registration-doubles";
inline const char* kStatsLog = "stats.log";
inline const char* kNotifierLog = "notifier.log";
// When this file exists in the folder, the doubles record nothing (the benchmark).
inline const char* kQuietMarker = "quiet";

// The fields of one record line, with their escapes undone.
inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char next = line[++i];
            fields.back() += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

} // namespace regservice
