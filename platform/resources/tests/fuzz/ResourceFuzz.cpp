// Feeds arbitrary bytes to the resource reader, both as a whole file (the ELF walk
// that finds the section) and as the section's own bytes (the record parser).
#include "platform/resources/ResourceBlob.h"

#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    platform::resources::Records records;
    platform::resources::ParseBlob(bytes, &records);

    int fd = memfd_create("resource-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        DWORD error = 0;
        platform::resources::ReadRecords("/proc/self/fd/" + std::to_string(fd), &records, &error);
    }
    close(fd);
    return 0;
}
