/*
 * Builds message text from a caller's template or from a built-in table of system messages, then
 * expands the numbered inserts. FormatMessageW and FormatMessageA both run FormatCore, which picks
 * the template, asks MaxInsert how many arguments to fetch, lets ExpandInserts do the replacement,
 * and hands the result over in the caller's buffer or in a new LocalAlloc block. Failures return 0
 * and set the last error. The system table is built once on first use and only read afterwards.
 */
#include "platform/base/Message.h"

#include "platform/base/Format.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Entry {
    // Either a plain Win32 code such as 5 or a full HRESULT such as 0x80004005. HRESULTs that wrap
    // a Win32 code need no row of their own, because SystemMessageText unwraps them.
    DWORD id;
    const wchar_t* text;
};

// Texts without their line break; the table adds "\r\n".
const Entry kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough storage is available to process this command."},
    {11, L"An attempt was made to load a program with an incorrect format."},
    {12, L"The access code is invalid."},
    {13, L"The data is invalid."},
    {14, L"Not enough storage is available to complete this operation."},
    {18, L"There are no more files."},
    {29, L"The system cannot write to the specified device."},
    {30, L"The system cannot read from the specified device."},
    {31, L"A device attached to the system is not functioning."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {33, L"The process cannot access the file because another process has locked a portion of the file."},
    {38, L"Reached the end of the file."},
    {50, L"The request is not supported."},
    {80, L"The file exists."},
    {82, L"The directory or file cannot be created."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {112, L"There is not enough space on the disk."},
    {120, L"This function is not supported on this system."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {131, L"An attempt was made to move the file pointer before the beginning of the file."},
    {145, L"The directory is not empty."},
    {161, L"The specified path is invalid."},
    {170, L"The requested resource is in use."},
    {183, L"Cannot create a file when that file already exists."},
    {203, L"The system could not find the environment option that was entered."},
    {206, L"The filename or extension is too long."},
    {230, L"The pipe state is invalid."},
    {231, L"All pipe instances are busy."},
    {232, L"The pipe is being closed."},
    {233, L"No process is on the other end of the pipe."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {298, L"Too many posts were made to a semaphore."},
    {317, L"The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, L"Attempt to access invalid address."},
    {534, L"Arithmetic result exceeded 32 bits."},
    {535, L"There is a process on other end of the pipe."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, L"Overlapped I/O event is not in a signaled state."},
    {997, L"Overlapped I/O operation is in progress."},
    {998, L"Invalid access to memory location."},
    {1004, L"Invalid flags."},
    {1008, L"An attempt was made to reference a token that does not exist."},
    {1010, L"The configuration registry key is invalid."},
    {1011, L"The configuration registry key could not be opened."},
    {1012, L"The configuration registry key could not be read."},
    {1013, L"The configuration registry key could not be written."},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1021, L"Cannot create a stable subkey under a volatile parent key."},
    {1053, L"The service did not respond to the start or control request in a timely fashion."},
    {1054, L"A thread could not be created for the service."},
    {1055, L"The service database is locked."},
    {1056, L"An instance of the service is already running."},
    {1057, L"The account name is invalid or does not exist, or the password is invalid for the account name "
           L"specified."},
    {1058,
     L"The service cannot be started, either because it is disabled or because it has no enabled devices "
     L"associated with it."},
    {1059, L"Circular service dependency was specified."},
    {1060, L"The specified service does not exist as an installed service."},
    {1061, L"The service cannot accept control messages at this time."},
    {1062, L"The service has not been started."},
    {1063, L"The service process could not connect to the service controller."},
    {1064, L"An exception occurred in the service when handling the control request."},
    {1066, L"The service has returned a service-specific error code."},
    {1067, L"The process terminated unexpectedly."},
    {1072, L"The specified service has been marked for deletion."},
    {1073, L"The specified service already exists."},
    {1078, L"The name is already in use as either a service name or a service display name."},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, L"A dynamic link library (DLL) initialization routine failed."},
    {1115, L"A system shutdown is in progress."},
    {1132, L"The base address or the file offset specified does not have the proper alignment."},
    {1168, L"Element not found."},
    {1223, L"The operation was canceled by the user."},
    {1224, L"The requested operation cannot be performed on a file with a user-mapped section open."},
    {1300, L"Not all privileges or groups referenced are assigned to the caller."},
    {1312, L"A specified logon session does not exist. It may already have been terminated."},
    {1313, L"A specified privilege does not exist."},
    {1314, L"A required privilege is not held by the client."},
    {1317, L"The specified account does not exist."},
    {1326, L"Logon failure: unknown user name or bad password."},
    {1331, L"Logon failure: account currently disabled."},
    {1332, L"No mapping between account names and security IDs was done."},
    {1336, L"The access control list (ACL) structure is invalid."},
    {1337, L"The security ID structure is invalid."},
    {1338, L"The security descriptor structure is invalid."},
    {1400, L"Invalid window handle."},
    {1460, L"This operation returned because the timeout period expired."},
    {1630, L"Data of this type is not supported."},
    {1700, L"The string binding is invalid."},
    {1701, L"The binding handle is not the correct type."},
    {1702, L"The binding handle is invalid."},
    {1703, L"The RPC protocol sequence is not supported."},
    {1704, L"The RPC protocol sequence is invalid."},
    {1705, L"The string universal unique identifier (UUID) is invalid."},
    {1706, L"The endpoint format is invalid."},
    {1707, L"The network address is invalid."},
    {1708, L"No endpoint was found."},
    {1709, L"The timeout value is invalid."},
    {1710, L"The object universal unique identifier (UUID) was not found."},
    {1711, L"The object universal unique identifier (UUID) has already been registered."},
    {1712, L"The type universal unique identifier (UUID) has already been registered."},
    {1713, L"The RPC server is already listening."},
    {1714, L"No protocol sequences have been registered."},
    {1715, L"The RPC server is not listening."},
    {1716, L"The manager type is unknown."},
    {1717, L"The interface is unknown."},
    {1718, L"There are no bindings."},
    {1719, L"There are no protocol sequences."},
    {1720, L"The endpoint cannot be created."},
    {1721, L"Not enough resources are available to complete this operation."},
    {1722, L"The RPC server is unavailable."},
    {1723, L"The RPC server is too busy to complete this operation."},
    {1724, L"The network options are invalid."},
    {1725, L"There are no remote procedure calls active on this thread."},
    {1726, L"The remote procedure call failed."},
    {1727, L"The remote procedure call failed and did not execute."},
    {1728, L"A remote procedure call (RPC) protocol error occurred."},
    {1730, L"The transfer syntax is not supported by the RPC server."},
    {1732, L"The universal unique identifier (UUID) type is not supported."},
    {1733, L"The tag is invalid."},
    {1734, L"The array bounds are invalid."},
    {1745, L"The procedure number is out of range."},
    {1753, L"There are no more endpoints available from the endpoint mapper."},
    {1766, L"An internal error occurred in a remote procedure call (RPC)."},
    {1780, L"A null reference pointer was passed to the stub."},
    {1783, L"The stub received bad data."},
    {1804, L"The specified datatype is invalid."},
    {1812, L"The specified image file did not contain a resource section."},
    {1813, L"The specified resource type cannot be found in the image file."},
    {1814, L"The specified resource name cannot be found in the image file."},
    {1818, L"The remote procedure call was cancelled."},
    {1820, L"A communications failure occurred during a remote procedure call."},
    {0x8000FFFF, L"Catastrophic failure"},
    {0x80004001, L"Not implemented"},
    {0x80004002, L"No such interface supported"},
    {0x80004003, L"Invalid pointer"},
    {0x80004004, L"Operation aborted"},
    {0x80004005, L"Unspecified error"},
    {0x8000000A, L"The data necessary to complete this operation is not yet available."},
    {0x8000000B, L"The operation attempted to access data outside the valid range"},
    {0x800401F0, L"CoInitialize has not been called."},
    {0x800401F1, L"CoInitialize has already been called."},
    {0x800401F3, L"Invalid class string"},
    {0x800401F4, L"Invalid interface string"},
    {0x800401F5, L"Application not found"},
    {0x800401F8, L"DLL for class not found"},
    {0x800401F9, L"Error in the DLL"},
    {0x800401FB, L"Object is not registered"},
    {0x800401FC, L"Object is already registered"},
    {0x800401FD, L"Object is not connected to server"},
    {0x800401FE, L"Application was launched but it didn't register a class factory"},
    {0x800401FF, L"Object has been released"},
    {0x80080005, L"Server execution failed"},
    {0x80040110, L"Class does not support aggregation (or class object is remote)"},
    {0x80040111, L"ClassFactory cannot supply requested class"},
    {0x80040112, L"Class is not licensed for use"},
    {0x80040150, L"Could not read key from registry"},
    {0x80040151, L"Could not write key to registry"},
    {0x80040152, L"Could not find the key in the registry"},
    {0x80040153, L"Invalid value for registry"},
    {0x80040154, L"Class not registered"},
    {0x80040155, L"Interface not registered"},
    {0x80040007, L"Uninitialized object"},
    {0x80010001, L"Call was rejected by callee."},
    {0x80010002, L"Call was canceled by the message filter."},
    {0x80010007,
     L"The callee (server [not server application]) is not available and disappeared; all connections "
     L"are invalid. The call may have executed."},
    {0x80010008, L"The caller (client) disappeared while the callee (server) was processing a call."},
    {0x80010012,
     L"The callee (server [not server application]) is not available and disappeared; all connections "
     L"are invalid. The call did not execute."},
    {0x80010104, L"The method called does not exist on the server."},
    {0x80010105, L"The server threw an exception."},
    {0x80010106, L"Cannot change thread mode after it is set."},
    {0x80010108, L"The object invoked has disconnected from its clients."},
    {0x8001010A, L"The message filter indicated that the application is busy."},
    {0x8001010E, L"The application called an interface that was marshalled for a different thread."},
    {0x8001011F, L"This operation returned because the timeout period expired."},
    {0x8001FFFF, L"An internal error occurred."},
    {0x80020001, L"Unknown interface."},
    {0x80020003, L"Member not found."},
    {0x80020004, L"Parameter not found."},
    {0x80020005, L"Type mismatch."},
    {0x80020006, L"Unknown name."},
    {0x80020007, L"No named arguments."},
    {0x80020008, L"Bad variable type."},
    {0x80020009, L"Exception occurred."},
    {0x8002000A, L"Out of present range."},
    {0x8002000B, L"Invalid index."},
    {0x8002000C, L"Unknown language."},
    {0x8002000D, L"Memory is locked."},
    {0x8002000E, L"Invalid number of parameters."},
    {0x8002000F, L"Parameter not optional."},
    {0x8002801D, L"Library not registered."},
    {0x8002802B, L"Element not found."},
    {0x80029C4A, L"Error loading type library/DLL."},
    {0x80030001, L"Unable to perform requested operation."},
    {0x80030002, L"%1 could not be found."},
    {0x80030005, L"Access Denied."},
    {0x80030008, L"There is insufficient memory available to complete operation."},
    {0x80030009, L"Invalid pointer error."},
    {0x80030057, L"Invalid parameter error."},
    {0x80030070, L"There is insufficient disk space to complete operation."},
    {0x80090003, L"Bad Key."},
    {0x80090005, L"Bad Data."},
};

const std::unordered_map<DWORD, std::wstring>& Table() {
    // The language runs this initialiser once even when several threads arrive together, and the
    // map never changes afterwards, so lookups need no lock and pointers into its strings stay
    // valid.
    static const std::unordered_map<DWORD, std::wstring> table = [] {
        std::unordered_map<DWORD, std::wstring> t;
        // emplace keeps the first row when an id is listed twice, so a later duplicate would have
        // no effect.
        for (const Entry& e : kMessages)
            t.emplace(e.id, std::wstring(e.text) + L"\r\n");
        return t;
    }();
    return table;
}

// Expands inserts and escapes of a message template. Args are pointer-sized slots,
// as Windows reads them from an argument array or a va_list.
template <class C>
bool ExpandInserts(const std::basic_string<C>& text, const std::vector<DWORD_PTR>& args, bool haveArgs,
                   std::basic_string<C>* out) {
    // When the function returns false, the output may hold part of the message, which the caller
    // must drop. Inserted arguments are not scanned again, so a '%' inside one stays as it is.
    out->clear();
    for (size_t i = 0; i < text.size();) {
        C c = text[i];
        // Ordinary characters are copied, and so is a lone '%' at the very end, which has nothing
        // to escape.
        if (c != C('%') || i + 1 >= text.size()) {
            out->push_back(c);
            ++i;
            continue;
        }
        C next = text[i + 1];
        if (next >= C('1') && next <= C('9')) {
            size_t j = i + 1;
            unsigned index = 0;
            // The index < 10 test stops after two digits. "%10" is therefore insert 10, not insert
            // 1 followed by a zero.
            while (j < text.size() && text[j] >= C('0') && text[j] <= C('9') && index < 10)
                index = index * 10 + static_cast<unsigned>(text[j++] - C('0'));
            // Without a "!...!" part the insert is a string of the caller's own character width,
            // because %s is wide in FormatW and narrow in FormatA.
            std::string spec = "s";
            // A '!' straight after the number opens a printf specification: "%1!08X!" with 255
            // gives the spec "08X" and the text "000000FF". A literal exclamation mark there has
            // to be written "%!", as in "%1%!".
            if (j < text.size() && text[j] == C('!')) {
                size_t end = j + 1;
                while (end < text.size() && text[end] != C('!'))
                    ++end;
                // An opened specification that never closes makes the whole message fail.
                if (end >= text.size())
                    return false;
                spec.clear();
                // The cast keeps one byte per character, which is enough because printf
                // specifications are plain ASCII.
                for (size_t k = j + 1; k < end; ++k)
                    spec.push_back(static_cast<char>(text[k]));
                j = end + 1;
            }
            // Fails rather than reading a missing argument, also when no arguments were passed at
            // all. Templates without numbered inserts never get here and so work with null
            // arguments.
            if (!haveArgs || index > args.size() || index == 0 || index > 99)
                return false;
            // Inserts count from 1 and slots from 0, so "%2" reads args[1].
            DWORD_PTR arg = args[index - 1];
            if constexpr (sizeof(C) == sizeof(wchar_t)) {
                std::wstring format = L"%" + platform::FromUtf8(spec);
                *out += platform::FormatW(format.c_str(), arg);
            } else {
                std::string format = "%" + spec;
                *out += platform::FormatA(format.c_str(), arg);
            }
            i = j;
            continue;
        }
        // "%0" ends the message at once and successfully: the rest of the template, a final line
        // break included, is dropped.
        if (next == C('0'))
            return true;
        // "%n" gives the two characters "\r\n". The last branch drops the '%' and keeps what
        // follows it, so "%%" gives "%" and "%." gives ".".
        if (next == C('n'))
            *out += static_cast<C>('\r'), out->push_back(C('\n'));
        else if (next == C('r'))
            out->push_back(C('\r'));
        else if (next == C('t'))
            out->push_back(C('\t'));
        else
            out->push_back(next);
        i += 2;
    }
    return true;
}

// Highest insert number a template uses.
template <class C> unsigned MaxInsert(const std::basic_string<C>& text) {
    unsigned max = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != C('%'))
            continue;
        // Both characters of "%%" are skipped, the second by the loop's own step. Otherwise "%%1",
        // which prints "%1", would count as insert 1 and make FormatCore fetch an argument the
        // caller may not have passed.
        if (text[i + 1] == C('%')) {
            ++i;
            continue;
        }
        unsigned index = 0;
        size_t j = i + 1;
        // Stopping at 100 keeps a long run of digits from overflowing. Escapes such as "%n" have
        // no digits, give 0 and leave the maximum alone.
        while (j < text.size() && text[j] >= C('0') && text[j] <= C('9') && index < 100)
            index = index * 10 + static_cast<unsigned>(text[j++] - C('0'));
        if (index > max)
            max = index;
    }
    // 99 is the highest number ExpandInserts accepts. The result is the highest number and not a
    // count of inserts: "%3 %1" gives 3.
    return max > 99 ? 99 : max;
}

// Shared body of both entry points, with C as the character type. Source, buffer and size are all
// in units of C, and each check that fails returns before the buffer is written.
template <class C>
DWORD FormatCore(DWORD flags, LPCVOID source, DWORD messageId, C* buffer, DWORD size, va_list* arguments) {
    std::basic_string<C> templ;
    // A caller's string wins over the system table when both flags are set.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Copies up to the terminator, so the source must be null-terminated, and its characters
        // must be of type C.
        templ = static_cast<const C*>(source);
    } else {
        const wchar_t* text = nullptr;
        if (flags & FORMAT_MESSAGE_FROM_SYSTEM)
            text = platform::SystemMessageText(messageId);
        if (!text) {
            // FORMAT_MESSAGE_FROM_HMODULE alone arrives here without a lookup and gives
            // ERROR_RESOURCE_TYPE_NOT_FOUND. With FORMAT_MESSAGE_FROM_SYSTEM set as well, it was
            // the system lookup that failed, and the code is ERROR_MR_MID_NOT_FOUND.
            SetLastError((flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) ==
                                 FORMAT_MESSAGE_FROM_HMODULE
                             ? ERROR_RESOURCE_TYPE_NOT_FOUND
                             : ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        // The table is wide, so the narrow version converts the template to UTF-8 before expanding
        // it.
        if constexpr (sizeof(C) == sizeof(wchar_t))
            templ = text;
        else
            templ = platform::ToUtf8(text);
    }

    std::basic_string<C> result;
    // The template is passed on as it stands, with its "%1" and "%n" still in place, so no
    // arguments are needed.
    if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
        result = templ;
    } else {
        std::vector<DWORD_PTR> args;
        // Neither an array nor a va_list tells its length, so the template decides how many slots
        // are read. A template with only "%3" reads three, and the caller must supply all of them.
        // Message 317 uses "%1" and "%2" and needs two.
        unsigned count = MaxInsert(templ);
        bool haveArgs = arguments != nullptr;
        if (haveArgs && count) {
            if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
                // With this flag the parameter is no va_list at all but the address of the first
                // slot, cast by the caller.
                const DWORD_PTR* array = reinterpret_cast<const DWORD_PTR*>(arguments);
                args.assign(array, array + count);
            } else {
                va_list ap;
                // Reading from a copy leaves the caller's own list at its position.
                va_copy(ap, *arguments);
                for (unsigned i = 0; i < count; ++i)
                    args.push_back(va_arg(ap, DWORD_PTR));
                va_end(ap);
            }
        }
        // Message 317 with null arguments ends here, which is why callers that cannot supply
        // inserts need FORMAT_MESSAGE_IGNORE_INSERTS.
        if (!ExpandInserts(templ, args, haveArgs, &result)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }

    // Here buffer is really the address of a C*, cast by the caller, and receives the new block.
    // The caller owns that block and releases it with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        if (!buffer) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // In this mode size is a minimum. A 19-character result with size 0 gets 20 characters,
        // and with size 64 it gets 64, the unused tail zeroed.
        size_t chars = result.size() + 1 > size ? result.size() + 1 : size;
        C* block = static_cast<C*>(LocalAlloc(LMEM_ZEROINIT, chars * sizeof(C)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, result.c_str(), (result.size() + 1) * sizeof(C));
        *reinterpret_cast<C**>(buffer) = block;
        return static_cast<DWORD>(result.size());
    }
    // The terminator needs room too. Message 5 with its line break has 19 characters, so size 20
    // succeeds and returns 19, while size 19 fails with nothing written.
    if (!buffer || result.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, result.c_str(), (result.size() + 1) * sizeof(C));
    // The terminator is not counted. An empty template also gives 0, but leaves the last error as
    // it was.
    return static_cast<DWORD>(result.size());
}

} // namespace

namespace platform {
// Returns text owned by the table, line break included, or null for an unknown id; the caller must
// not free it.
const wchar_t* SystemMessageText(DWORD messageId) {
    const auto& table = Table();
    auto found = table.find(messageId);
    // The exact id is tried first, then a failed HRESULT of the Win32 facility is reduced to its
    // code: 0x80070005 becomes 5 and gives "Access is denied." The severity bit is required, so
    // 0x00070005 is not unwrapped.
    if (found == table.end() && HRESULT_FACILITY(messageId) == FACILITY_WIN32 && (messageId & 0x80000000u))
        found = table.find(HRESULT_CODE(messageId));
    return found == table.end() ? nullptr : found->second.c_str();
}
} // namespace platform

// The unnamed fourth parameter, the language, is ignored: system texts exist in one language.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     va_list* arguments) {
    return FormatCore<wchar_t>(flags, source, messageId, buffer, size, arguments);
}

// Source, string inserts and output are narrow here, and size counts bytes.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     va_list* arguments) {
    return FormatCore<char>(flags, source, messageId, buffer, size, arguments);
}
