// Logons for tests without system accounts: a PAM service file in the test machine
// whose modules are pam_wrapper's pam_matrix, checking names and passwords against a
// password file of the test's own. The logon checks of this process use it from
// SetLogonPamService on.
#pragma once

#include "platform/base/Machine.h"

#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testsupport {

class PamMatrix {
public:
    // accounts: (name, password) pairs.
    explicit PamMatrix(const std::vector<std::pair<std::string, std::string>>& accounts,
                       const std::string& service = "strata-matrix")
        : service_(service) {
        if (::access(STRATA_PAM_MATRIX_MODULE, R_OK) != 0)
            return;
        folder_ = platform::EnsureMachineFolder("pam");
        std::string passdb = folder_ + "/" + service + ".passdb";
        {
            std::ofstream out(passdb);
            for (const auto& account : accounts)
                out << account.first << ":" << account.second << ":" << service << "\n";
        }
        std::ofstream(folder_ + "/" + service)
            << "auth required " STRATA_PAM_MATRIX_MODULE " passdb=" << passdb << "\n"
            << "account required " STRATA_PAM_MATRIX_MODULE " passdb=" << passdb << "\n";
        ok_ = true;
    }
    bool ok() const { return ok_; }
    const std::string& service() const { return service_; }
    const std::string& folder() const { return folder_; }

private:
    std::string service_, folder_;
    bool ok_ = false;
};

} // namespace testsupport
