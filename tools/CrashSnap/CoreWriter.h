// Writes an ELF core file of another running process, read through ptrace: every
// thread's registers (the given thread first, as debuggers take the first as the
// current one), the process information, its auxiliary vector, the mapped files and
// the memory the mode asks for. The process is stopped while it is read and goes on
// afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace CoreWriter {

// Memory a dump holds: normal dumps the writable mappings (stacks, heaps, module
// data) and each module's first page; full dumps every readable mapping.
constexpr int kFullMemory = 2;

struct Request {
    pid_t pid = 0;
    int fd = -1;          // the open dump file
    int mode = 0;
    uint64_t context = 0; // address in the target of the crash's ucontext_t, or 0
    pid_t thread = 0;     // the crashing thread, or 0
};

// The step that failed and its errno; step is empty on success.
struct Result {
    std::string step;
    int error = 0;
};

// Stops every thread of the process; "failed to open process handle" when one
// cannot be stopped.
Result Write(const Request& request);

} // namespace CoreWriter
