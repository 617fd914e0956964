// Helpers of the statistics store tests: database files laid out from the
// installation's schema in the test's machine, and HRESULTs of calls that throw.
#pragma once

#include "statsstore/db/DBTable.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "testsupport/TestMachine.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace statstest {

inline HRESULT HrOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
    return S_OK;
}

inline std::string Schema() {
    std::ifstream in(testsupport::SourceDir() + "/install/statsstore.sql");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The Linux path of a new database file with the installed tables.
inline std::string NewDatabase(const std::string& name) {
    std::string path = platform::EnsureMachineFolder("db") + "/" + name;
    CDBConnection c(CDBConnectionParams(platform::FromUtf8(path).c_str()));
    c.Execute(Schema().c_str());
    return path;
}

inline DBConnectionPtr Connect(const std::string& path) {
    return std::make_shared<CDBConnection>(CDBConnectionParams(platform::FromUtf8(path).c_str()));
}

// Every row of a query as texts ("<null>" for NULL).
inline std::vector<std::vector<std::string>> Rows(const DBConnectionPtr& c, const char* sql) {
    std::vector<std::vector<std::string>> rows;
    CDBStatement s;
    s.Compile(c->GetHandle(), sql);
    for (DBStepResult r = s.Step(); r.HasRow(); r = s.Step()) {
        std::vector<std::string> row;
        for (int i = 0; i < r.columnCount; ++i)
            row.push_back(r.Text(i) ? r.Text(i) : "<null>");
        rows.push_back(row);
    }
    return rows;
}

} // namespace statstest
