// The manager's message decoder over arbitrary bytes: it never reads past the input,
// never allocates beyond its limits, and what it decodes encodes back to the same bytes.
#include "platform/service/ScmProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::service::detail;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    Message m;
    size_t used = 0;
    if (!DecodeMessage(bytes, &m, &used))
        return 0;
    // Round trip through a socket pair.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (used < 65536 && SendMessage(fds[0], m)) {
        Message back;
        if (!ReceiveMessage(fds[1], &back) || back != m)
            abort();
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
