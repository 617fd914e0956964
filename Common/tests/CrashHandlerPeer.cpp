// A program that crashes on purpose, for the crash handler's tests:
//   crashhandler_peer segv | terminate | abort
#include "Common/CrashHandler.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>

static CCrashHandler& s_handler = CCrashHandler::Instance();

int main(int argc, char** argv) {
    if (argc < 2)
        return 1;
    std::printf("dumps: %s\n", s_handler.HasDumper() ? "dumper" : "in process");
    std::fflush(stdout);
    if (std::strcmp(argv[1], "segv") == 0) {
        // A page nobody may touch: a real fault, not one the sanitizers report first.
        volatile int* p =
            static_cast<volatile int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        *p = 1;
    } else if (std::strcmp(argv[1], "terminate") == 0) {
        throw std::runtime_error("nobody catches this");
    } else if (std::strcmp(argv[1], "abort") == 0) {
        std::abort();
    }
    return 0;
}
