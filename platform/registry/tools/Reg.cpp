// reg: the registry from the command line.
//
//   reg query KEY [/v NAME | /ve] [/s]
//   reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]
//   reg import FILE
//   reg watch KEY [/v NAME] [/s]     waits for the next change of the key (or its
//                                    subtree), then prints the key or the value
//
// KEY starts with HKLM, HKCU, HKCR, HKU or their long names. Switches start with '-',
// or with '/' when the word after it is one of the switch names. Exit status 0 on
// success, 1 with a message on error. Export writes UTF-8.
#include "platform/base/Text.h"
#include "platform/registry/RegScript.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryNotify.h"
#include "platform/registry/RegistryStore.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace platform::registry;

namespace {

const char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> switches; // lower-case name -> argument ("" when none)
};

// One pair of sets serves all verbs, so ParseArgs accepts a known switch even where the verb does
// not read it. The names must be lower case here, since ParseArgs lowers the word before the
// lookup.
const std::set<std::string> kWithArgument = {"v", "t", "d"};
const std::set<std::string> kFlags = {"ve", "s", "f", "va", "y"};

int Fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// Sorts each word from argv[first] on into a switch or a positional. A switch given twice keeps
// its last argument. On failure the words before the bad one are already in *args, so the caller
// must drop *args.
bool ParseArgs(int argc, char** argv, int first, Args* args, std::string* error) {
    for (int i = first; i < argc; ++i) {
        std::string word = argv[i];
        if (word.size() > 1 && (word[0] == '-' || word[0] == '/')) {
            std::string name = UpperName(word.substr(1));
            for (char& c : name)
                c = (char)std::tolower((unsigned char)c);
            if (kWithArgument.count(name)) {
                if (i + 1 >= argc) {
                    *error = "ERROR: Missing argument for " + word + ".";
                    return false;
                }
                // The next word is taken as it is, even when it starts with '-' or '/': in /d -5
                // the data is -5. The ++i keeps the loop from reading it again as a switch.
                args->switches[name] = argv[++i];
                continue;
            }
            if (kFlags.count(name)) {
                args->switches[name] = "";
                continue;
            }
            // An unknown word with '-' is an error, but one with '/' falls through to the
            // positionals. That is what lets export and import take an absolute path such as
            // /tmp/a.reg.
            if (word[0] == '-') {
                *error = "ERROR: Invalid syntax: unknown switch " + word + ".";
                return false;
            }
        }
        args->positional.push_back(word);
    }
    return true;
}

struct KeyName {
    std::string display; // canonical root + rest, as shown
    std::string store;
};

bool ParseKey(const std::string& text, KeyName* key) {
    size_t slash = text.find('\\');
    // Without a backslash find gives npos and the whole text is the root, so a bare HKLM parses
    // with an empty rest.
    std::string root = text.substr(0, slash);
    std::string hive = HivePath(root);
    if (hive.empty())
        return false;
    std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    std::string u = UpperName(root);
    std::string displayRoot = (u == "HKCR" || u == "HKEY_CLASSES_ROOT") ? "HKEY_CLASSES_ROOT" : hive;
    key->display = JoinPath(displayRoot, rest);
    key->store = JoinPath(hive, rest);
    return true;
}

// End of input counts as No, so a run with an empty or closed stdin cancels instead of going
// ahead; /f, or /y for export, skips the question.
bool Confirm(const std::string& question) {
    std::fprintf(stdout, "%s (Yes/No)? ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    std::string u = UpperName(answer);
    return u == "Y" || u == "YES";
}

// Keep the list equal to the one in TypeFromName, so that a type printed by query can be given
// back to /t. Other type numbers print as REG_UNKNOWN, which add does not accept.
const char* TypeName(DWORD type) {
    switch (type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
        return "REG_DWORD_BIG_ENDIAN";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return "REG_UNKNOWN";
    }
}

bool TypeFromName(const std::string& name, DWORD* type) {
    static const std::map<std::string, DWORD> types = {
        {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
        {"REG_DWORD", REG_DWORD},         {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
        {"REG_QWORD", REG_QWORD},         {"REG_MULTI_SZ", REG_MULTI_SZ}};
    auto it = types.find(UpperName(name));
    if (it == types.end())
        return false;
    *type = it->second;
    return true;
}

std::string Hex(const std::string& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned char matters: a plain char of 0x80 or more could be negative, and b >> 4 would
    // then index before the table. Byte 0x0A gives "0A".
    for (unsigned char b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Goes from the last byte to the first, so the first one ends up lowest: 02 01 00 00 gives 0x102.
// ShowData passes 4 or 8 bytes; with more than 8 the highest ones would be shifted out.
uint64_t LittleEndian(const std::string& data) {
    uint64_t v = 0;
    for (size_t i = data.size(); i-- > 0;)
        v = v << 8 | (uint8_t)data[i];
    return v;
}

std::string ShowData(const Value& v) {
    char buf[32];
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::wstring w = platform::FromUtf16LE(v.data);
        // The text ends at the first NUL. With none stored, find gives npos and substr keeps it
        // all.
        return platform::ToUtf8(w.substr(0, w.find(L'\0')));
    }
    case REG_MULTI_SZ: {
        std::wstring w = platform::FromUtf16LE(v.data);
        // Drops the terminators at the end, so that the NULs left are separators. They print as
        // \0, the form EncodeData splits on: a, NUL, b, NUL, NUL shows as a\0b.
        while (!w.empty() && w.back() == L'\0')
            w.pop_back();
        std::string out;
        for (wchar_t c : w) {
            if (c == L'\0')
                out += "\\0";
            else
                out += platform::ToUtf8(std::wstring(1, c));
        }
        return out;
    }
    case REG_DWORD:
    case REG_QWORD:
        if ((v.type == REG_DWORD && v.data.size() == 4) || (v.type == REG_QWORD && v.data.size() == 8)) {
            std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)LittleEndian(v.data));
            return buf;
        }
        return Hex(v.data);
    case REG_DWORD_BIG_ENDIAN:
        if (v.data.size() == 4) {
            // The first byte is the highest: 00 00 01 02 gives 0x102. The cast to uint32_t comes
            // before the shift by 24 because a byte of 0x80 or more would not fit a signed int
            // there.
            uint32_t d = (uint32_t)(uint8_t)v.data[0] << 24 | (uint8_t)v.data[1] << 16 |
                         (uint8_t)v.data[2] << 8 | (uint8_t)v.data[3];
            std::snprintf(buf, sizeof buf, "0x%x", d);
            return buf;
        }
        return Hex(v.data);
    default:
        return Hex(v.data);
    }
}

void PrintValue(const Value& v) {
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), TypeName(v.type),
                ShowData(v).c_str());
}

// Prints the key, its values and then its subkeys: as bare paths, or with recurse as full
// listings, depth first. display and path grow by the same subkey name at each level, so the shown
// path stays in step with the store path.
int QueryKey(Store& store, const std::string& display, const std::string& path, bool recurse) {
    std::vector<Value> values;
    std::vector<std::string> subKeys;
    if (store.ListValues(path, &values) || store.ListSubKeys(path, &subKeys))
        return Fail(kNotFound);
    std::printf("%s\n", display.c_str());
    for (auto& v : values)
        PrintValue(v);
    std::printf("\n");
    for (auto& s : subKeys) {
        if (recurse)
            QueryKey(store, display + "\\" + s, path + "\\" + s, true);
        else
            std::printf("%s\\%s\n", display.c_str(), s.c_str());
    }
    return 0;
}

int Query(const Args& args) {
    KeyName key;
    if (args.positional.size() != 1 || !ParseKey(args.positional[0], &key))
        return Fail("ERROR: Invalid key name.");
    Store& store = Store::Process();
    if (!store.KeyExists(key.store))
        return Fail(kNotFound);
    // /v wins over /ve when both are given. The default value is the one with the empty name,
    // which is what /ve comes down to; /s has no effect on this branch.
    bool one = args.switches.count("v") || args.switches.count("ve");
    if (one) {
        std::string name = args.switches.count("v") ? args.switches.at("v") : std::string();
        Value v;
        if (store.GetValue(key.store, name, &v))
            return Fail(kNotFound);
        std::printf("\n%s\n", key.display.c_str());
        PrintValue(v);
        std::printf("\n");
        return 0;
    }
    std::printf("\n");
    return QueryKey(store, key.display, key.store, args.switches.count("s") > 0);
}

// Reads a whole decimal or 0x number of at most max. Signs, spaces and trailing text fail, and
// *out is written on success alone. A bare 0x is too short for the prefix test and fails on its x
// as a decimal digit.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty())
        return false;
    size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : 99;
        if (d >= base)
            return false;
        // Tests before multiplying, so v cannot wrap. For max 4294967295 and text 4294967296, the
        // last step has v 429496729 and d 6; (max - 6) / 10 is 429496728, so it is refused. max
        // must be at least 15, or the subtraction could wrap.
        if (v > (max - (uint64_t)d) / (uint64_t)base)
            return false;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    *out = v;
    return true;
}

// Turns the /d text into the bytes to store. Empty text is valid for each type: strings become a
// lone terminator, numbers 0, and binary data stays empty. *data may be partly filled on failure,
// so use it only after a true result.
bool EncodeData(DWORD type, const std::string& text, std::string* data, std::string* error) {
    data->clear();
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        *data = platform::ToUtf16LE(platform::FromUtf8(text)) + std::string(2, '\0');
        return true;
    case REG_MULTI_SZ: {
        std::wstring w;
        std::string item;
        for (size_t i = 0; i <= text.size(); ++i) {
            // The loop runs one step past the last character so that the final item is closed as
            // well. a\0b gives a, NUL, b, NUL, and the NUL added below ends the list; the extra
            // ++i skips the 0 of the separator.
            if (i == text.size() || (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0')) {
                w += platform::FromUtf8(item);
                w.push_back(L'\0');
                item.clear();
                ++i;
            } else {
                item.push_back(text[i]);
            }
        }
        // Empty text leaves one empty item from the loop; clearing it makes an empty list of just
        // the end NUL.
        if (text.empty())
            w.clear();
        w.push_back(L'\0');
        *data = platform::ToUtf16LE(w);
        return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD: {
        uint64_t v = 0;
        uint64_t max = type == REG_QWORD ? UINT64_MAX : 0xFFFFFFFFull;
        if (!text.empty() && !ParseUnsigned(text, max, &v)) {
            *error = "ERROR: Invalid number \"" + text + "\" for " + TypeName(type) + ".";
            return false;
        }
        int n = type == REG_QWORD ? 8 : 4;
        // Writes the lowest byte first, or the highest first for big endian. 258 gives 02 01 00 00
        // as REG_DWORD and 00 00 01 02 as REG_DWORD_BIG_ENDIAN.
        for (int i = 0; i < n; ++i)
            data->push_back((char)((v >> (8 * (type == REG_DWORD_BIG_ENDIAN ? n - 1 - i : i))) & 0xff));
        return true;
    }
    default: {
        if (text.size() % 2) {
            *error = "ERROR: Binary data needs an even number of hex digits.";
            return false;
        }
        for (size_t i = 0; i < text.size(); i += 2) {
            uint64_t b;
            // The added 0x makes ParseUnsigned read the pair as hex; without it 0A would fail and
            // 10 would mean ten. A 0x at the start of the user's text is refused, because x is no
            // digit.
            if (!ParseUnsigned("0x" + text.substr(i, 2), 0xff, &b)) {
                *error = "ERROR: Invalid hex data \"" + text + "\".";
                return false;
            }
            data->push_back((char)b);
        }
        return true;
    }
    }
}

// Checks the type and encodes the data before asking or writing, so a wrong /t or /d leaves the
// registry as it was. Without /t the type is REG_SZ; without /v and /ve just the key is created.
int Add(const Args& args) {
    KeyName key;
    if (args.positional.size() != 1 || !ParseKey(args.positional[0], &key))
        return Fail("ERROR: Invalid key name.");
    Store& store = Store::Process();
    bool hasValue = args.switches.count("v") || args.switches.count("ve");
    std::string name = args.switches.count("v") ? args.switches.at("v") : std::string();
    DWORD type = REG_SZ;
    if (args.switches.count("t") && !TypeFromName(args.switches.at("t"), &type))
        return Fail("ERROR: Invalid type \"" + args.switches.at("t") + "\".");
    std::string data, error;
    if (!EncodeData(type, args.switches.count("d") ? args.switches.at("d") : std::string(), &data, &error))
        return Fail(error);
    if (hasValue && !args.switches.count("f")) {
        Value existing;
        if (store.GetValue(key.store, name, &existing) == ERROR_SUCCESS &&
            !Confirm("Value " + (name.empty() ? std::string("(Default)") : name) + " exists, overwrite")) {
            std::printf("The operation was canceled by the user.\n");
            return 1;
        }
    }
    // Key and value go through one Write call, key first; a nonzero code from CreateKey skips
    // SetValue.
    DWORD rc = store.Write([&](Transaction& txn) -> DWORD {
        if (DWORD r = txn.CreateKey(key.store, nullptr))
            return r;
        return hasValue ? txn.SetValue(key.store, name, type, data) : ERROR_SUCCESS;
    });
    if (rc == ERROR_ACCESS_DENIED)
        return Fail("ERROR: Access is denied.");
    if (rc)
        return Fail("ERROR: The registry change failed (error " + std::to_string(rc) + ").");
    std::printf("The operation completed successfully.\n");
    return 0;
}

// The switches choose the scope: /va all values, /v or /ve one value, none of them the key itself.
// /va is tested first and wins over /v. Each branch leaves its result in rc for the shared error
// report at the end.
int Delete(const Args& args) {
    KeyName key;
    if (args.positional.size() != 1 || !ParseKey(args.positional[0], &key))
        return Fail("ERROR: Invalid key name.");
    Store& store = Store::Process();
    if (!store.KeyExists(key.store))
        return Fail(kNotFound);
    bool force = args.switches.count("f") > 0;
    DWORD rc;
    if (args.switches.count("va")) {
        if (!force && !Confirm("Delete all values under the registry key " + key.display))
            return std::printf("The operation was canceled by the user.\n"), 1;
        std::vector<Value> values;
        store.ListValues(key.store, &values);
        rc = store.Write([&](Transaction& txn) -> DWORD {
            for (auto& v : values)
                if (DWORD r = txn.DeleteValue(key.store, v.name))
                    return r;
            return ERROR_SUCCESS;
        });
    } else if (args.switches.count("v") || args.switches.count("ve")) {
        std::string name = args.switches.count("v") ? args.switches.at("v") : std::string();
        Value v;
        // Looked up before the question, so the user is not asked about a value that does not
        // exist.
        if (store.GetValue(key.store, name, &v))
            return Fail(kNotFound);
        if (!force &&
            !Confirm("Delete the registry value " + (name.empty() ? std::string("(Default)") : name)))
            return std::printf("The operation was canceled by the user.\n"), 1;
        rc = store.Write([&](Transaction& txn) -> DWORD { return txn.DeleteValue(key.store, name); });
    } else {
        if (!force && !Confirm("Permanently delete the registry key " + key.display))
            return std::printf("The operation was canceled by the user.\n"), 1;
        rc = store.Write([&](Transaction& txn) -> DWORD { return txn.DeleteTree(key.store, false); });
    }
    if (rc == ERROR_ACCESS_DENIED)
        return Fail("ERROR: Access is denied.");
    if (rc)
        return Fail("ERROR: The registry change failed (error " + std::to_string(rc) + ").");
    std::printf("The operation completed successfully.\n");
    return 0;
}

int Export(const Args& args) {
    KeyName key;
    if (args.positional.size() != 2 || !ParseKey(args.positional[0], &key))
        return Fail("ERROR: Invalid syntax. Use: reg export KEY FILE [/y]");
    const std::string& file = args.positional[1];
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && !args.switches.count("y") &&
        !Confirm("File " + file + " already exists. Overwrite")) {
        std::printf("The operation was canceled by the user.\n");
        return 1;
    }
    std::string text;
    // The text is built in memory before the file is opened, because opening truncates it. A
    // failed ExportRegScript thus leaves an existing file as it was.
    DWORD rc = ExportRegScript(key.display, key.store, &text);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED)
        return Fail(kNotFound);
    if (rc)
        return Fail("ERROR: The export failed (error " + std::to_string(rc) + ").");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the last buffered bytes, so the test must come after it; a full disk may
    // show up only here.
    out.close();
    if (!out)
        return Fail("ERROR: Cannot write " + file + ".");
    std::printf("The operation completed successfully.\n");
    return 0;
}

int Import(const Args& args) {
    if (args.positional.size() != 1)
        return Fail("ERROR: Invalid syntax. Use: reg import FILE");
    std::ifstream in(args.positional[0], std::ios::binary);
    if (!in)
        return Fail("ERROR: Cannot open " + args.positional[0] + ".");
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<ScriptKey> keys;
    int line = 0;
    std::string error;
    // The whole script is parsed into keys before ApplyRegScript runs, so a syntax error on the
    // last line still changes nothing.
    if (!ParseRegScript(buf.str(), &keys, &line, &error))
        return Fail("ERROR: " + args.positional[0] + ": line " + std::to_string(line) + ": " + error +
                    ". Nothing was imported.");
    DWORD rc = ApplyRegScript(keys);
    if (rc == ERROR_ACCESS_DENIED)
        return Fail("ERROR: Access is denied. Nothing was imported.");
    if (rc)
        return Fail("ERROR: The import failed (error " + std::to_string(rc) + "). Nothing was imported.");
    std::printf("The operation completed successfully.\n");
    return 0;
}

// The watch road uses no kernel event: the registration signals this process's flag.
std::mutex g_fireLock;
std::condition_variable g_fired;
// Guarded by g_fireLock. It is set once and not reset, which fits a process that waits for one
// change; its address also serves as the event handle given to RegNotifyChangeKeyValue.
bool g_fire = false;

BOOL SignalWatch(HANDLE) {
    std::lock_guard<std::mutex> g(g_fireLock);
    g_fire = true;
    g_fired.notify_all();
    return TRUE;
}

int Watch(const Args& args) {
    KeyName key;
    if (args.positional.size() != 1 || !ParseKey(args.positional[0], &key))
        return Fail("ERROR: Invalid key name.");
    // Splits the store path back into a predefined hive handle and a subkey, since RegOpenKeyExW
    // takes those and not one path. A hive other than the two tested here is opened as
    // HKEY_LOCAL_MACHINE.
    std::string rest = key.store.substr(0, key.store.find('\\'));
    std::wstring sub = platform::FromUtf8(key.store.find('\\') == std::string::npos
                                              ? std::string()
                                              : key.store.substr(key.store.find('\\') + 1));
    HKEY hive = rest == "HKEY_CURRENT_USER" ? HKEY_CURRENT_USER
                : rest == "HKEY_USERS"      ? HKEY_USERS
                                            : HKEY_LOCAL_MACHINE;
    HKEY k;
    if (RegOpenKeyExW(hive, sub.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return Fail(kNotFound);
    // The signaller must be in place before the registration, or a change right after it could go
    // unseen.
    SetEventSignaller(&SignalWatch);
    // /s extends the watch to the subtree. The last TRUE asks for asynchronous notice: the call
    // returns at once and the wait is done below.
    LSTATUS rc =
        RegNotifyChangeKeyValue(k, args.switches.count("s") > 0,
                                REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, (HANDLE)&g_fire, TRUE);
    if (rc)
        return Fail("ERROR: Cannot watch the key (error " + std::to_string(rc) + ").");
    std::printf("Watching %s\n", key.display.c_str());
    // Flushed so that a script reading this through a pipe learns that the watch is active before
    // it makes its change.
    std::fflush(stdout);
    {
        std::unique_lock<std::mutex> g(g_fireLock);
        // The predicate covers a change that comes before the wait starts, as well as wakeups
        // without a signal.
        g_fired.wait(g, [] { return g_fire; });
    }
    std::printf("Changed %s\n", key.display.c_str());
    RegCloseKey(k);
    Args query = args;
    // Watching a subtree does not mean printing it: the query shows the key itself, or the value
    // named by /v.
    query.switches.erase("s");
    return Query(query);
}

void Usage() {
    std::fprintf(stderr, "Usage:\n"
                         "  reg query KEY [/v NAME | /ve] [/s]\n"
                         "  reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
                         "  reg delete KEY [/v NAME | /ve | /va] [/f]\n"
                         "  reg export KEY FILE [/y]\n"
                         "  reg import FILE\n"
                         "  reg watch KEY [/v NAME] [/s]\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 1;
    }
    std::string verb = UpperName(argv[1]);
    Args args;
    std::string error;
    if (!ParseArgs(argc, argv, 2, &args, &error))
        return Fail(error);
    if (verb == "QUERY")
        return Query(args);
    if (verb == "ADD")
        return Add(args);
    if (verb == "DELETE")
        return Delete(args);
    if (verb == "EXPORT")
        return Export(args);
    if (verb == "IMPORT")
        return Import(args);
    if (verb == "WATCH")
        return Watch(args);
    Usage();
    return 1;
}
