// A process to dump: three threads waiting, a known value in memory, and a saved
// context of its main thread, as a crash handler would hold one.
#include <cstdio>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

volatile unsigned long long g_marker = 0x5eedf00dcafe1234ull;
ucontext_t g_context;

static void Wait() {
    for (;;)
        pause();
}

__attribute__((noinline)) static void SaveContextHere() {
    getcontext(&g_context);
}

int main() {
    std::thread a(Wait), b(Wait);
    SaveContextHere();
    std::printf("ready %p %ld\n", static_cast<void*>(&g_context), static_cast<long>(syscall(SYS_gettid)));
    std::fflush(stdout);
    Wait();
}
