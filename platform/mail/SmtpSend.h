// Delivery of one composed message to an SMTP server with libcurl: the envelope,
// the logon mode and the mapping of the outcome to the CDO_E_* codes. Nothing of the
// exchange is logged or kept.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

namespace CDO {

struct SmtpRequest {
    std::string server;
    int port = 25;
    int authentication = 0; // 0 none, 1 LOGIN/PLAIN, 2 NTLM
    std::string user, password;
    int timeoutSeconds = 30;
    std::string sender;
    std::vector<std::string> recipients;
    std::string content;
};

HRESULT SmtpSend(const SmtpRequest& request);

// True when every address the name resolves to is on the loopback interface.
bool IsLoopbackServer(const std::string& server);

} // namespace CDO
