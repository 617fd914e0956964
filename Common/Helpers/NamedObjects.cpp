/*
 * Wraps a one-entry access list in a security descriptor and gives it to CreateEventW; both
 * buffers are needed only until that call returns.
 */
#include "Common/Helpers/NamedObjects.h"

#include "Common/SecurityHelpers.h"
#include "platform/kernel/Sync.h"

#include <cstdlib>

namespace KRXNamedObjects {

HANDLE CreateRestartGate() {
    PACL acl = static_cast<PACL>(std::malloc(sizeof(ACL)));
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD sdSize = 0;
    // The chain stops at the first failure. The list is passed by address because sizeof(ACL)
    // leaves no room for an entry.
    bool secured = acl && InitializeAcl(acl, sizeof(ACL), ACL_REVISION) &&
                   AddAccessAllowedAceForAccount(&acl, SYNCHRONIZE, kGateWaiterAccount) == 0 &&
                   SUCCEEDED(BuildSelfRelativeSD(acl, &sd, &sdSize));
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = secured ? sd : nullptr;
    attributes.bInheritHandle = TRUE;
    HANDLE gate = CreateEventW(&attributes, TRUE, FALSE, kRestartGate);
    std::free(sd);
    std::free(acl);
    return gate;
}

} // namespace KRXNamedObjects
