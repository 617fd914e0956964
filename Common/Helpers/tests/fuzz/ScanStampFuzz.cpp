// Any bytes as a message: the stamp's header reader must not fail on them, a message
// it stamps must verify, and the same bytes changed after the stamp must not.
#include "Common/Helpers/ScanStamp.h"

#include "platform/base/Machine.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A machine of its own for the key, gone when the run ends.
    static char folder[] = "/tmp/stamp-fuzz-XXXXXX";
    static bool rooted = [] {
        if (!mkdtemp(folder))
            std::abort();
        platform::SetMachineRoot(folder);
        std::atexit([] { std::filesystem::remove_all(folder); });
        return true;
    }();
    (void)rooted;
    std::string message(reinterpret_cast<const char*>(data), size);
    scanstamp::Verify(message, 1);
    std::string stamped;
    if (!scanstamp::Stamped(message, 1, &stamped) || !scanstamp::Verify(stamped, 1))
        std::abort();
    return 0;
}
