// sc: the service manager from the command line, with Windows-like output.
//
//   sc query [NAME] | queryex NAME | qc NAME | start NAME [ARG...] | stop NAME
//   sc pause NAME | continue NAME | interrogate NAME | delete NAME
//   sc description NAME TEXT
//   sc create NAME binPath= PATH [type= own|share] [start= auto|demand|disabled]
//             [error= ignore|normal|severe|critical] [obj= ACCOUNT] [password= PW|-]
//             [DisplayName= NAME] [depend= A/B]
//   sc config NAME (the same options)
//   sc wait NAME STOPPED|START_PENDING|STOP_PENDING|RUNNING|PAUSED [MILLISECONDS]
//   sc failure NAME reset= SECONDS actions= ACTION/DELAY[/ACTION/DELAY...]
//             (ACTION: restart, run, reboot, or empty for none; DELAY in milliseconds)
//   sc qfailure NAME
//
// "password= -" reads the password from standard input. Exit status: 0 on success,
// else the Win32 code through the 8-bit rule (its low byte, or 1).
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/kernel/Process.h"
#include "platform/service/Service.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>
#include <wctype.h>

namespace {

// Turns one command line into service manager calls and prints the outcome as text. main
// lower-cases the command word and picks a branch or helper. Most of these go through Open, which
// fills a Handles object whose destructor closes whatever was opened on every return path.
// Failures go through Fail, which prints the error and gives the exit status to return. The
// create, config and failure commands first turn their "key= value" pairs into an Options map, and
// the status commands share PrintStatus.
std::string U8(const std::wstring& s) {
    return platform::ToUtf8(s);
}
std::wstring W(const std::string& s) {
    return platform::FromUtf8(s);
}

// A code missing from the table gives an empty text, so Fail still prints the number, followed by
// a blank message.
const char* ErrorText(DWORD code) {
    static const std::map<DWORD, const char*> texts = {
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         "The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {ERROR_INVALID_SERVICE_ACCOUNT, "The account name is invalid or does not exist, or the password is "
                                        "invalid for the account name specified."},
        {ERROR_SERVICE_DISABLED, "The service cannot be started, either because it is disabled or because it "
                                 "has no enabled devices associated with it."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_SERVICE_LOGON_FAILED, "The service did not start due to a logon failure."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
        {ERROR_DUPLICATE_SERVICE_NAME,
         "The name is already in use as either a service name or a service display name."},
        {ERROR_SHUTDOWN_IN_PROGRESS, "A system shutdown is in progress."},
        {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    };
    auto it = texts.find(code);
    return it == texts.end() ? "" : it->second;
}

// Callers pass GetLastError() as an argument, so the code is read before printf runs and before a
// caller's Handles destructor closes anything, either of which could change it. The result is
// meant to be returned directly as the exit status.
int Fail(const char* what, DWORD code) {
    std::printf("[SC] %s FAILED %lu:\n\n%s\n\n", what, (unsigned long)code, ErrorText(code));
    return platform::ExitStatusFromCode(code);
}

// The wait command also uses these names to turn its argument into a state number, so changing a
// string here changes what that command accepts.
const char* StateName(DWORD s) {
    switch (s) {
    case SERVICE_STOPPED:
        return "STOPPED";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
        return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
        return "PAUSE_PENDING";
    case SERVICE_PAUSED:
        return "PAUSED";
    default:
        return "UNKNOWN";
    }
}

// The interactive flag is masked off before the comparison, so 0x110 (0x100 interactive plus 0x10
// own process) still reads WIN32_OWN_PROCESS. Callers print the unmasked number beside the name.
const char* TypeName(DWORD t) {
    switch (t & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_WIN32_OWN_PROCESS:
        return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS:
        return "WIN32_SHARE_PROCESS";
    default:
        return "WIN32";
    }
}

// Callers that hold only a SERVICE_STATUS pass zero for the process id and flags and set withPid
// to false, so those zeros are not shown.
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& s, bool withPid) {
    std::printf("\nSERVICE_NAME: %s \n", name.c_str());
    std::printf("        TYPE               : %lx  %s  \n", (unsigned long)s.dwServiceType,
                TypeName(s.dwServiceType));
    std::printf("        STATE              : %lu  %s  \n", (unsigned long)s.dwCurrentState,
                StateName(s.dwCurrentState));
    // The accepted controls are left out for a stopped service, which has no process to receive
    // them.
    if (s.dwCurrentState != SERVICE_STOPPED)
        std::printf("                                (%s, %s, %s)\n",
                    s.dwControlsAccepted & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE",
                    s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE",
                    s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
    std::printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n", (unsigned long)s.dwWin32ExitCode,
                (unsigned long)s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %lu  (0x%lx)\n", (unsigned long)s.dwServiceSpecificExitCode,
                (unsigned long)s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%lx\n", (unsigned long)s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%lx\n", (unsigned long)s.dwWaitHint);
    if (withPid) {
        std::printf("        PID                : %lu\n", (unsigned long)s.dwProcessId);
        std::printf("        FLAGS              : \n");
    }
}

// Owns both handles and closes the service before the manager it was opened from. Members still
// null are skipped, so a partly filled object can be destroyed after a failed Open. It must not be
// copied, because both copies would close the same handles.
struct Handles {
    SC_HANDLE manager = nullptr, service = nullptr;
    ~Handles() {
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
    }
};

// Opens the manager and, when name is given, the service; prints the failure.
int Open(Handles& h, const std::string& name, int* status) {
    // Returns 1 on success. On failure it returns 0 and puts the exit status in *status, which the
    // caller returns. Each handle is stored in h as soon as it is opened, so the manager is still
    // closed when opening the service fails.
    h.manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The comma expression stores Fail's result in *status first and then yields 0 as the return
    // value.
    if (!h.manager)
        return *status = Fail("OpenSCManager", GetLastError()), 0;
    // An empty name is how create and the full listing ask for the manager alone; h.service then
    // stays null.
    if (name.empty())
        return 1;
    h.service = OpenServiceW(h.manager, W(name).c_str(), SERVICE_ALL_ACCESS);
    if (!h.service)
        return *status = Fail("OpenService", GetLastError()), 0;
    return 1;
}

// The structure has a fixed size, so the needed size is received and dropped. On false, *p must
// not be read and the reason is in GetLastError().
bool QueryEx(SC_HANDLE s, SERVICE_STATUS_PROCESS* p) {
    DWORD need;
    return QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(p), sizeof *p, &need);
}

// The "option= value" pairs of create and config.
struct Options {
    // Keys are stored in lower case without the '=', so "DisplayName=" is looked up as
    // "displayname". A repeated option keeps its last value.
    std::map<std::string, std::string> values;
    // When false, parsing stopped early and values may hold only the pairs before the bad one.
    bool ok = true;
};

// Reads two arguments per option, starting at index from: "start=" followed by "auto" stores
// values["start"] = "auto". Written as the single argument "start=auto" it is rejected, because a
// key must end with '='. Which keys and values make sense is left to the callers.
Options ParseOptions(const std::vector<std::string>& args, size_t from) {
    Options o;
    for (size_t i = from; i < args.size(); ++i) {
        std::string key = args[i];
        std::string value;
        // The length test rejects a lone "=" as well as an empty argument, for which back() would
        // be undefined.
        if (key.size() < 2 || key.back() != '=') {
            o.ok = false;
            return o;
        }
        key.pop_back();
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        for (auto& c : key)
            c = (char)std::tolower((unsigned char)c);
        if (i + 1 >= args.size()) {
            o.ok = false;
            return o;
        }
        // Advancing i here consumes the value, so a value that itself ends in '=' is not taken for
        // the next key.
        value = args[++i];
        o.values[key] = value;
    }
    return o;
}

// On a miss *out is left alone, so a caller's default survives. The match is exact: option keys
// are lower-cased by ParseOptions but values are not, so "auto" is found and "Auto" is not.
bool MapValue(const std::map<std::string, DWORD>& table, const std::string& text, DWORD* out) {
    auto it = table.find(text);
    if (it == table.end())
        return false;
    *out = it->second;
    return true;
}

int CreateOrConfig(bool create, const std::vector<std::string>& args) {
    // args still holds the program name and the command, so the service name is at index 2 and the
    // options start at index 3.
    if (args.size() < 3)
        return Fail(create ? "CreateService" : "ChangeServiceConfig", ERROR_INVALID_PARAMETER);
    std::string name = args[2];
    Options o = ParseOptions(args, 3);
    if (!o.ok)
        return Fail(create ? "CreateService" : "ChangeServiceConfig", ERROR_INVALID_PARAMETER);
    // A new service needs concrete values, while for an existing one SERVICE_NO_CHANGE tells the
    // manager to keep the current setting. The options below overwrite only the values that were
    // given.
    DWORD type = create ? SERVICE_WIN32_OWN_PROCESS : SERVICE_NO_CHANGE;
    DWORD start = create ? SERVICE_DEMAND_START : SERVICE_NO_CHANGE;
    DWORD error = create ? SERVICE_ERROR_NORMAL : SERVICE_NO_CHANGE;
    auto has = [&](const char* k) { return o.values.count(k) != 0; };
    if (has("type") && !MapValue({{"own", SERVICE_WIN32_OWN_PROCESS}, {"share", SERVICE_WIN32_SHARE_PROCESS}},
                                 o.values["type"], &type))
        return Fail("ChangeServiceConfig", ERROR_INVALID_PARAMETER);
    if (has("start") &&
        !MapValue(
            {{"auto", SERVICE_AUTO_START}, {"demand", SERVICE_DEMAND_START}, {"disabled", SERVICE_DISABLED}},
            o.values["start"], &start))
        return Fail("ChangeServiceConfig", ERROR_INVALID_PARAMETER);
    if (has("error") &&
        !MapValue({{"ignore", 0}, {"normal", 1}, {"severe", 2}, {"critical", 3}}, o.values["error"], &error))
        return Fail("ChangeServiceConfig", ERROR_INVALID_PARAMETER);
    std::wstring bin = W(o.values["binpath"]), obj = W(o.values["obj"]), display = W(o.values["displayname"]);
    std::wstring password = W(o.values["password"]);
    if (password == L"-") {
        std::string line;
        std::getline(std::cin, line);
        // getline removes the '\n' but not a '\r' before it, so input with Windows line ends would
        // otherwise add a stray character to the password. With no input the password is empty.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        password = W(line);
    }
    std::wstring deps;
    if (has("depend")) {
        std::string d = o.values["depend"];
        size_t start_ = 0;
        // Builds a list of null-terminated names: "A/B" gives A, null, B, null. The bound is <= so
        // that a trailing slash, which puts start_ at d.size(), still gets a last, empty piece.
        while (start_ <= d.size()) {
            size_t slash = d.find('/', start_);
            std::string piece =
                d.substr(start_, slash == std::string::npos ? std::string::npos : slash - start_);
            // Empty pieces, as in "A//B", are dropped because an empty name would end the list
            // early and hide the names after it.
            if (!piece.empty())
                deps += W(piece) + L'\0';
            if (slash == std::string::npos)
                break;
            start_ = slash + 1;
        }
    }
    // The second null in a row ends the list. deps therefore has content even without a depend
    // option, which is why both calls below test has("depend") and not whether deps is empty.
    deps += L'\0';
    Handles h;
    int status = 0;
    if (create) {
        // Only the manager is opened, since the service does not exist yet.
        if (!Open(h, "", &status))
            return status;
        if (bin.empty())
            return Fail("CreateService", ERROR_INVALID_PARAMETER);
        SC_HANDLE s = CreateServiceW(h.manager, W(name).c_str(), display.empty() ? nullptr : display.c_str(),
                                     SERVICE_ALL_ACCESS, type, start, error, bin.c_str(), nullptr, nullptr,
                                     has("depend") ? deps.c_str() : nullptr,
                                     obj.empty() ? nullptr : obj.c_str(), password.c_str());
        if (!s)
            return Fail("CreateService", GetLastError());
        // This handle is not stored in h, so it has to be closed by hand.
        CloseServiceHandle(s);
        std::printf("[SC] CreateService SUCCESS\n");
        return 0;
    }
    if (!Open(h, name, &status))
        return status;
    if (!ChangeServiceConfigW(
            h.service, type, start, error, has("binpath") ? bin.c_str() : nullptr, nullptr, nullptr,
            has("depend") ? deps.c_str() : nullptr, has("obj") ? obj.c_str() : nullptr,
            has("password") ? password.c_str() : nullptr, has("displayname") ? display.c_str() : nullptr))
        return Fail("ChangeServiceConfig", GetLastError());
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
}

int QueryConfig(const std::string& name) {
    Handles h;
    int status = 0;
    if (!Open(h, name, &status))
        return status;
    DWORD need = 0;
    // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
    // leaving the needed size in need. Another error code, such as denied access, is a real
    // failure.
    QueryServiceConfigW(h.service, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Fail("QueryServiceConfig", GetLastError());
    // The strings that c points to lie inside this buffer, so it must live until the last line is
    // printed.
    std::vector<BYTE> buf(need);
    auto* c = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
    if (!QueryServiceConfigW(h.service, c, need, &need))
        return Fail("QueryServiceConfig", GetLastError());
    // Both tables are indexed by the numeric value, so their order matters: start type 2 prints
    // AUTO_START. The limits 5 and 4 below must match the table lengths; a larger value prints its
    // number without a name.
    const char* starts[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START", "DISABLED"};
    const char* errors[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
    std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        TYPE               : %-2lx  %s \n", (unsigned long)c->dwServiceType,
                TypeName(c->dwServiceType));
    std::printf("        START_TYPE         : %-2lu   %s\n", (unsigned long)c->dwStartType,
                c->dwStartType < 5 ? starts[c->dwStartType] : "");
    std::printf("        ERROR_CONTROL      : %-2lu   %s\n", (unsigned long)c->dwErrorControl,
                c->dwErrorControl < 4 ? errors[c->dwErrorControl] : "");
    std::printf("        BINARY_PATH_NAME   : %s\n", U8(c->lpBinaryPathName).c_str());
    std::printf("        LOAD_ORDER_GROUP   : %s\n", U8(c->lpLoadOrderGroup).c_str());
    std::printf("        TAG                : %lu\n", (unsigned long)c->dwTagId);
    std::printf("        DISPLAY_NAME       : %s\n", U8(c->lpDisplayName).c_str());
    bool first = true;
    // Walks the null-separated list until an empty name: for A, null, B, null, null it prints A,
    // steps over two characters, prints B, then stops. Only the first row has the label, and first
    // still being true afterwards means that there were no names.
    for (LPCWSTR d = c->lpDependencies; d && *d; d += wcslen(d) + 1) {
        std::printf("        %s       : %s\n", first ? "DEPENDENCIES" : "            ", U8(d).c_str());
        first = false;
    }
    if (first)
        std::printf("        DEPENDENCIES       : \n");
    std::printf("        SERVICE_START_NAME : %s\n", U8(c->lpServiceStartName).c_str());
    return 0;
}

// Sends one control and prints the status that came back with it. Nothing here waits for the
// change to finish, so a stop may show STOP_PENDING; the wait command covers the rest.
int Control(const std::string& name, DWORD control, const char* what) {
    Handles h;
    int status = 0;
    if (!Open(h, name, &status))
        return status;
    SERVICE_STATUS s;
    if (!ControlService(h.service, control, &s))
        return Fail("ControlService", GetLastError());
    // SERVICE_STATUS has no process id or flags, so the last two members are filled with zeros.
    SERVICE_STATUS_PROCESS p{s.dwServiceType,
                             s.dwCurrentState,
                             s.dwControlsAccepted,
                             s.dwWin32ExitCode,
                             s.dwServiceSpecificExitCode,
                             s.dwCheckPoint,
                             s.dwWaitHint,
                             0,
                             0};
    (void)what;
    PrintStatus(name, p, false);
    return 0;
}

// Unlike the depend parsing, this keeps empty pieces, because an empty action word means none:
// "restart/1000//0" gives "restart", "1000", "", "0". Even an empty text gives one piece, so the
// result is not empty.
std::vector<std::string> SplitSlashes(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        out.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return out;
        start = slash + 1;
    }
}

// main calls this only with a non-empty name, so args[2] exists.
int Failure(const std::vector<std::string>& args) {
    Options o = ParseOptions(args, 3);
    // reset and actions must be given together or both left out; one alone is rejected.
    if (!o.ok || o.values.count("reset") != o.values.count("actions"))
        return Fail("ChangeServiceConfig2", ERROR_INVALID_PARAMETER);
    std::vector<SC_ACTION> actions;
    DWORD reset = 0;
    if (o.values.count("actions")) {
        char* end = nullptr;
        reset = (DWORD)std::strtoul(o.values["reset"].c_str(), &end, 10);
        // strtoul leaves end at the first character it did not use, so "60s" is refused at the
        // 's'. The separate empty test is needed because an empty text also leaves end on the
        // terminating null.
        if (o.values["reset"].empty() || *end)
            return Fail("ChangeServiceConfig2", ERROR_INVALID_PARAMETER);
        std::vector<std::string> parts;
        // An empty actions value is kept away from SplitSlashes, whose single empty piece would
        // fail the even-count test below. It leaves parts empty, which means clearing the actions.
        if (!o.values["actions"].empty())
            parts = SplitSlashes(o.values["actions"]);
        if (parts.size() % 2)
            return Fail("ChangeServiceConfig2", ERROR_INVALID_PARAMETER);
        // Pieces come in pairs of action and delay: "restart/1000/run/5000" gives a restart after
        // 1000 ms at i = 0 and a command run after 5000 ms at i = 2. The even count checked above
        // keeps parts[i + 1] in range.
        for (size_t i = 0; i < parts.size(); i += 2) {
            DWORD type = 0;
            if (!MapValue({{"", SC_ACTION_NONE},
                           {"restart", SC_ACTION_RESTART},
                           {"reboot", SC_ACTION_REBOOT},
                           {"run", SC_ACTION_RUN_COMMAND}},
                          parts[i], &type))
                return Fail("ChangeServiceConfig2", ERROR_INVALID_PARAMETER);
            DWORD delay = (DWORD)std::strtoul(parts[i + 1].c_str(), &end, 10);
            if (parts[i + 1].empty() || *end)
                return Fail("ChangeServiceConfig2", ERROR_INVALID_PARAMETER);
            actions.push_back({(SC_ACTION_TYPE)type, delay});
        }
    }
    std::wstring reboot = W(o.values["reboot"]), command = W(o.values["command"]);
    Handles h;
    int status = 0;
    if (!Open(h, args[2], &status))
        return status;
    // f only borrows pointers to the local strings and the vector, so those must stay alive and
    // unchanged until the call below.
    SERVICE_FAILURE_ACTIONSW f{reset, o.values.count("reboot") ? &reboot[0] : nullptr,
                               o.values.count("command") ? &command[0] : nullptr, (DWORD)actions.size(),
                               o.values.count("actions") ? actions.data() : nullptr};
    // An empty list still names the change: the actions go.
    SC_ACTION none{};
    // data() of an empty vector may be null, which the call takes as "leave the actions alone".
    // Pointing at a dummy entry with a count of 0 asks for their removal instead.
    if (o.values.count("actions") && actions.empty())
        f.lpsaActions = &none;
    if (!ChangeServiceConfig2W(h.service, SERVICE_CONFIG_FAILURE_ACTIONS, &f))
        return Fail("ChangeServiceConfig2", GetLastError());
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
}

int QueryFailure(const std::string& name) {
    Handles h;
    int status = 0;
    if (!Open(h, name, &status))
        return status;
    DWORD need = 0;
    // Asks for the size first, as QueryConfig does; only ERROR_INSUFFICIENT_BUFFER lets it go on.
    QueryServiceConfig2W(h.service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Fail("QueryServiceConfig2", GetLastError());
    // The action array printed below lies inside this buffer, behind the fixed structure.
    std::vector<BYTE> buf(need);
    auto* f = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSW>(buf.data());
    if (!QueryServiceConfig2W(h.service, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), need, &need))
        return Fail("QueryServiceConfig2", GetLastError());
    std::printf("[SC] QueryServiceConfig2 SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", name.c_str());
    std::printf("        RESET_PERIOD (in seconds)    : %lu\n", (unsigned long)f->dwResetPeriod);
    std::printf("        REBOOT_MESSAGE               : \n");
    std::printf("        COMMAND_LINE                 : \n");
    // The order follows the SC_ACTION_TYPE values 0 to 3, and the test against 4 below guards the
    // index.
    const char* words[] = {"NONE", "RESTART", "REBOOT", "RUN PROCESS"};
    // Only the first row carries the label; later rows are padded to line up. With no actions no
    // row is printed.
    for (DWORD i = 0; i < f->cActions; ++i)
        std::printf("%s%s -- Delay = %lu milliseconds.\n",
                    i ? "                                       " : "        FAILURE_ACTIONS              : ",
                    f->lpsaActions[i].Type < 4 ? words[f->lpsaActions[i].Type] : "UNKNOWN",
                    (unsigned long)f->lpsaActions[i].Delay);
    return 0;
}

// Goes to standard error, unlike Fail, which prints to standard output.
int Usage() {
    std::fprintf(stderr,
                 "usage: sc query|queryex|qc|start|stop|pause|continue|interrogate|delete|description|"
                 "create|config|wait|failure|qfailure NAME ...\n");
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2)
        return Usage();
    std::string command = args[1];
    // Only the command word is lower-cased; the service name and the other arguments keep their
    // case.
    for (auto& c : command)
        c = (char)std::tolower((unsigned char)c);
    std::string name = args.size() > 2 ? args[2] : "";
    // Handled ahead of the empty-name checks because CreateOrConfig counts its arguments itself
    // and reports a Win32 error where the other commands print the usage.
    if (command == "create" || command == "config")
        return CreateOrConfig(command == "create", args);
    if (command == "qc")
        return name.empty() ? Usage() : QueryConfig(name);
    if (command == "failure")
        return name.empty() ? Usage() : Failure(args);
    if (command == "qfailure")
        return name.empty() ? Usage() : QueryFailure(name);
    if (command == "query" && name.empty()) {
        Handles h;
        int status = 0;
        if (!Open(h, "", &status))
            return status;
        // Holds the entries and also the name strings they point to, so it must outlive the
        // printing loop.
        std::vector<BYTE> buf(1 << 16);
        DWORD need = 0, count = 0, resume = 0;
        if (!EnumServicesStatusW(h.manager, SERVICE_WIN32, SERVICE_STATE_ALL,
                                 reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data()), (DWORD)buf.size(),
                                 &need, &count, &resume) &&
            GetLastError() != ERROR_MORE_DATA)
            return Fail("EnumQueryServicesStatus", GetLastError());
        auto* e = reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data());
        for (DWORD i = 0; i < count; ++i) {
            const auto& s = e[i].ServiceStatus;
            SERVICE_STATUS_PROCESS p{s.dwServiceType,
                                     s.dwCurrentState,
                                     s.dwControlsAccepted,
                                     s.dwWin32ExitCode,
                                     s.dwServiceSpecificExitCode,
                                     s.dwCheckPoint,
                                     s.dwWaitHint,
                                     0,
                                     0};
            PrintStatus(U8(e[i].lpServiceName), p, false);
            std::printf("        DISPLAY_NAME       : %s\n", U8(e[i].lpDisplayName).c_str());
        }
        return 0;
    }
    // The commands below all need a name; only query has a form without one.
    if (name.empty())
        return Usage();
    if (command == "query" || command == "queryex") {
        Handles h;
        int status = 0;
        if (!Open(h, name, &status))
            return status;
        SERVICE_STATUS_PROCESS p;
        if (!QueryEx(h.service, &p))
            return Fail("QueryService", GetLastError());
        PrintStatus(name, p, command == "queryex");
        return 0;
    }
    if (command == "start") {
        Handles h;
        int status = 0;
        if (!Open(h, name, &status))
            return status;
        std::vector<std::wstring> wargs;
        for (size_t i = 3; i < args.size(); ++i)
            wargs.push_back(W(args[i]));
        // The pointers are collected in a second loop, once wargs is complete. Growing wargs can
        // move its strings, and pointers taken earlier could then dangle. "start NAME a b" passes
        // two arguments, a and b.
        std::vector<LPCWSTR> ptrs;
        for (auto& a : wargs)
            ptrs.push_back(a.c_str());
        if (!StartServiceW(h.service, (DWORD)ptrs.size(), ptrs.data()))
            return Fail("StartService", GetLastError());
        SERVICE_STATUS_PROCESS p;
        // The start has already succeeded, so a failed query only leaves out the status and the
        // exit status stays 0.
        if (QueryEx(h.service, &p))
            PrintStatus(name, p, true);
        return 0;
    }
    if (command == "stop")
        return Control(name, SERVICE_CONTROL_STOP, "stop");
    if (command == "pause")
        return Control(name, SERVICE_CONTROL_PAUSE, "pause");
    if (command == "continue")
        return Control(name, SERVICE_CONTROL_CONTINUE, "continue");
    if (command == "interrogate")
        return Control(name, SERVICE_CONTROL_INTERROGATE, "interrogate");
    if (command == "delete") {
        Handles h;
        int status = 0;
        if (!Open(h, name, &status))
            return status;
        if (!DeleteService(h.service))
            return Fail("DeleteService", GetLastError());
        std::printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    if (command == "description") {
        Handles h;
        int status = 0;
        if (args.size() < 4)
            return Usage();
        if (!Open(h, name, &status))
            return status;
        std::wstring text = W(args[3]);
        // The structure takes a non-const pointer, hence &text[0] on a local string, which must
        // live until the call returns.
        SERVICE_DESCRIPTIONW d{&text[0]};
        if (!ChangeServiceConfig2W(h.service, SERVICE_CONFIG_DESCRIPTION, &d))
            return Fail("ChangeServiceConfig2", GetLastError());
        std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
        return 0;
    }
    if (command == "wait") {
        if (args.size() < 4)
            return Usage();
        DWORD state = 0;
        // Tries the state numbers from SERVICE_STOPPED (1) to SERVICE_PAUSED (7) against
        // StateName, so "RUNNING" gives 4. The match is case-sensitive. Zero is no service state,
        // so it can stand for "not found".
        for (DWORD s = SERVICE_STOPPED; s <= SERVICE_PAUSED; ++s)
            if (args[3] == StateName(s))
                state = s;
        if (!state)
            return Usage();
        // Without a fourth argument the wait has no time limit.
        DWORD ms = args.size() > 4 ? (DWORD)std::strtoul(args[4].c_str(), nullptr, 10) : INFINITE;
        // The error code comes back as the return value here, not through GetLastError().
        DWORD rc = platform::service::WaitForServiceState(W(name), state, ms);
        if (rc)
            return Fail("WaitForServiceState", rc);
        Handles h;
        int status = 0;
        if (!Open(h, name, &status))
            return status;
        SERVICE_STATUS_PROCESS p;
        // The status is queried afresh after the wait, so it can show a later state than the one
        // waited for.
        if (QueryEx(h.service, &p))
            PrintStatus(name, p, false);
        return 0;
    }
    return Usage();
}
