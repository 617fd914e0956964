// The layout of an ELF core file: notes, then one loadable segment per mapping of the
// process, each holding as many of its bytes as the dump copies. Shared by the crash
// handler (its own process) and the dump tool (another process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ElfCore {

struct Segment {
    uint64_t start = 0;
    uint64_t size = 0;   // the mapping's size in memory
    uint64_t copied = 0; // how many of its first bytes the file holds
    uint32_t flags = 0;  // PF_R, PF_W, PF_X
};

// Appends one note named "CORE".
void AddNote(std::vector<char>& notes, uint32_t type, const void* desc, size_t size);

// Writes the file: header, program headers, notes, and the copied bytes of each
// segment read from memory (an open /proc/<pid>/mem); pages that cannot be read are
// written as zeros. 0 on success, else the errno of the failing write.
int Write(int fd, const std::vector<char>& notes, const std::vector<Segment>& segments, int memory);

} // namespace ElfCore
