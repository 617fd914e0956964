// CCrashHandler: a process-wide crash handler. When a fatal signal arrives (a fault,
// an abort) or the runtime terminates the program (a thrown exception nobody
// caught), it writes a full dump of the process beside the module, then lets the
// process end as it would have.
//
// The dump is written by an external dumper when the Debug key's value UserDump names
// one, else in process as an ELF core file (readable by gdb). UserDump holds the
// dumper's file name, a closing double quote and an argument template with exactly
// five conversions, taking in order: the process id (%u or %d), the dump path (%s),
// the dump type 2 (%d or %u), the address of the crash context (%p, %x, %X, %lx or
// %llx) and the crashing thread's id (%u or %d); "%%" is a percent sign. Any other
// template is ignored, and so is a dumper that is not a plain file name of a
// program inside the module's folder: a registry value must not run an arbitrary
// program or read arguments that are not there. Dumps are written with mode 0600
// into "<module folder>/Dumps", made with mode 0700 when it is missing.
#pragma once

#include "platform/base/WinTypes.h"

#include <csignal>
#include <pthread.h>
#include <string>
#include <vector>

class CCrashHandler {
public:
    // The module's handler, installed on first use.
    static CCrashHandler& Instance();

    // For the calling thread: the terminate routine and a stack for the signal
    // handler (so a stack overflow still writes its dump).
    static void SetThreadHandlers();

    // The fatal-signal handler of the process.
    static void UnhandledExceptionFilter(int signal, siginfo_t* info, void* context);
    // The runtime's terminate routine.
    [[noreturn]] static void TerminateHandler();

    // Writes a dump for the crash context (null: the current state); true when one
    // was written.
    bool WriteDump(void* context);
    bool RunDumper(void* context, const std::wstring& fileName);

    // The dump file name for the local time, in the dumps folder.
    std::wstring DumpFileName() const;
    const std::wstring& DumpsFolder() const { return m_dumpsFolder; }
    // True when a dumper was configured and accepted.
    bool HasDumper() const { return !m_dumperPath.empty(); }

    // Checks a UserDump value: the dumper's file name and the argument pieces (each
    // piece holds text and at most one of the five arguments). False when it is
    // not acceptable.
    struct Piece {
        std::string text;  // before the argument
        int argument = -1; // 0..4, or -1 for none
        std::string conversion;
    };
    static bool ParseUserDump(const std::wstring& value, std::wstring* dumperName,
                              std::vector<Piece>* pieces);

private:
    CCrashHandler();
    ~CCrashHandler();
    CCrashHandler(const CCrashHandler&) = delete;
    CCrashHandler& operator=(const CCrashHandler&) = delete;

    bool WriteCore(void* context, const std::string& path);

    std::wstring m_moduleFolder;
    std::wstring m_dumpsFolder;
    std::string m_dumperPath;
    std::vector<Piece> m_pieces;
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
};

// Copies the crash context pointer into *destination and returns 1, for code that
// handles a crash itself and then asks for a dump.
int CopyExceptionPointers(void* source, void** destination);
// Writes a dump for a crash context the caller caught; returns 1.
LONG WriteDumpForException(void* context);
