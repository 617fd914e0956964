/*
 * Keeps typed values under named keys in one text file per user. Each operation starts from a
 * fresh Load of that file into a list of keys, works on the list by Find, and, if it changes
 * something, writes the whole list back through Serialise and Save. OpenKey and Set make the
 * folder first, then hold FileLock from before Load until after Save, so changes by two processes
 * follow one another. Query takes no lock, because Save swaps the finished file in by a rename and
 * a reader meets either the old or the new one.
 */
#include "exchange/ConsoleTree/UserStore.h"

#include "platform/base/Text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Serves comparison only: both sides are folded and the spelling first stored stays in the file,
// so "servernumber" finds "ServerNumber".
std::wstring Fold(const std::wstring& s) {
    std::wstring out = s;
    for (wchar_t& c : out)
        c = wchar_t(std::towupper(c));
    return out;
}

struct Entry {
    std::wstring name;
    CUserStore::Value value;
    std::string raw; // the stored form of a type this store does not interpret
};
struct Key {
    std::wstring name;
    std::vector<Entry> values;
};
typedef std::vector<Key> Keys;

// Escaping line breaks keeps each entry on one line, which Load needs since it reads line by line.
// An escaped quote cannot be mistaken for the closing one. Unquote is the inverse.
std::string Escape(const std::wstring& text) {
    std::string utf8 = platform::ToUtf8(text), out;
    for (char c : utf8) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A quoted text starting at s[pos] (the opening quote); pos ends after the closing one.
bool Unquote(const std::string& s, size_t& pos, std::wstring* text) {
    if (pos >= s.size() || s[pos] != '"')
        return false;
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            *text = platform::FromUtf8(out);
            return true;
        }
        if (c == '\\' && pos + 1 < s.size()) {
            char n = s[++pos];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
        } else {
            out += c;
        }
    }
    // Without a closing quote the caller's text stays untouched, as it is set only when the quote
    // is found.
    return false;
}

// A file that cannot be opened gives an empty list, so the first use starts with no keys. Lines
// before the first key and lines that do not start with a quote are passed over.
Keys Load(const std::string& path) {
    Keys keys;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            keys.push_back(Key{platform::FromUtf8(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        if (keys.empty() || line.empty() || line[0] != '"')
            continue;
        size_t pos = 0;
        Entry e;
        if (!Unquote(line, pos, &e.name) || pos >= line.size() || line[pos] != '=')
            continue;
        std::string data = line.substr(pos + 1);
        size_t at = 0;
        // "dword:" is 6 characters and the number 8 hex digits, hence 14: dword:00000002 is read
        // from offset 6 and gives 2. A character that is no hex digit stops strtoul early, and the
        // line is skipped.
        if (data.rfind("dword:", 0) == 0 && data.size() == 14) {
            char* end = nullptr;
            unsigned long v = std::strtoul(data.c_str() + 6, &end, 16);
            if (*end)
                continue;
            e.value.type = CUserStore::Dword;
            e.value.number = DWORD(v);
        } else if (Unquote(data, at, &e.value.text) && at == data.size()) {
            e.value.type = CUserStore::String;
        } else if (data.rfind("expand:", 0) == 0 && (at = 7, Unquote(data, at, &e.value.text)) &&
                   at == data.size()) {
            e.value.type = CUserStore::ExpandString;
        } else {
            // The data is kept word for word, so that Serialise can write back what this store
            // does not understand.
            e.value.type = CUserStore::Other;
            e.raw = data;
        }
        keys.back().values.push_back(e);
    }
    return keys;
}

// Writes the layout that Load reads; a change to one needs the same change to the other.
std::string Serialise(const Keys& keys) {
    std::ostringstream out;
    out << "; Per-user values of the console.\n";
    for (const Key& k : keys) {
        out << "\n[" << platform::ToUtf8(k.name) << "]\n";
        for (const Entry& e : k.values) {
            out << '"' << Escape(e.name) << "\"=";
            switch (e.value.type) {
            case CUserStore::Dword: {
                char hex[16];
                // Always eight digits, as Load accepts a dword only at its full length: 2 becomes
                // 00000002.
                std::snprintf(hex, sizeof hex, "%08x", unsigned(e.value.number));
                out << "dword:" << hex;
                break;
            }
            case CUserStore::String:
                out << '"' << Escape(e.value.text) << '"';
                break;
            case CUserStore::ExpandString:
                out << "expand:\"" << Escape(e.value.text) << '"';
                break;
            default:
                out << e.raw;
            }
            out << '\n';
        }
    }
    return out.str();
}

// The pointer leads into the vector and is valid only until a key is added.
Key* Find(Keys& keys, const std::wstring& name) {
    for (Key& k : keys)
        if (Fold(k.name) == Fold(name))
            return &k;
    return nullptr;
}

// Makes the folder part of a file path. Missing parents are made first by recursion, each call
// cutting off the last part, until a folder exists or the root or a bare file name is reached.
bool MakeFolder(const std::string& path) {
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos || cut == 0)
        return true;
    std::string folder = path.substr(0, cut);
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (!MakeFolder(folder))
        return false;
    // Another process may have made the folder since the stat; EEXIST therefore counts as success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Holds the store's lock file while the file is read and rewritten.
class FileLock {
public:
    // The lock sits on a file of its own because Save replaces the data file: a lock on that would
    // stay with the old file after the rename. Closing the descriptor releases it.
    explicit FileLock(const std::string& path) {
        m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~FileLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Callers hold the FileLock, since the temporary name is the same for every writer. A leftover
// from an interrupted run is removed first, or O_EXCL would refuse to create the file.
bool Save(const std::string& path, const Keys& keys) {
    std::string temp = path + ".new";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    std::string text = Serialise(keys);
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // fsync and close stand before "&& ok" so that they run even after a failed write. The data
    // must be flushed before the rename puts it in place of the old file.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace

std::string CUserStore::DefaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // An XDG folder must be absolute; a relative one is ignored, as the XDG base
    // directory rules say.
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        base = std::string(home) + "/.config";
    else
        return std::string();
    return base + "/kyrix-console/user-values";
}

CUserStore::CUserStore(std::string path) : m_path(std::move(path)) {}

// An existing key in a writable file is left alone without a rewrite; otherwise the file is saved,
// with the key added if it was absent.
bool CUserStore::OpenKey(const std::wstring& key) {
    if (m_path.empty() || !MakeFolder(m_path))
        return false;
    FileLock lock(m_path);
    if (!lock.Held())
        return false;
    Keys keys = Load(m_path);
    if (Find(keys, key) && ::access(m_path.c_str(), W_OK) == 0)
        return true;
    if (!Find(keys, key))
        keys.push_back(Key{key, {}});
    return Save(m_path, keys);
}

// Leaves the caller's value untouched when the key or name is not found.
bool CUserStore::Query(const std::wstring& key, const std::wstring& name, Value* value) const {
    if (m_path.empty())
        return false;
    Keys keys = Load(m_path);
    Key* k = Find(keys, key);
    if (!k)
        return false;
    for (const Entry& e : k->values)
        if (Fold(e.name) == Fold(name)) {
            *value = e.value;
            return true;
        }
    return false;
}

// Replaces the value of a matching name or appends a new one, adding the key if needed.
bool CUserStore::Set(const std::wstring& key, const std::wstring& name, const Value* value) {
    if (m_path.empty() || !MakeFolder(m_path))
        return false;
    FileLock lock(m_path);
    if (!lock.Held())
        return false;
    Keys keys = Load(m_path);
    Key* k = Find(keys, key);
    if (!k) {
        keys.push_back(Key{key, {}});
        // Taken after push_back, which may move the keys in memory.
        k = &keys.back();
    }
    for (Entry& e : k->values)
        if (Fold(e.name) == Fold(name)) {
            // The entry's old raw text may stay behind; Serialise uses it only for type Other.
            e.value = *value;
            return Save(m_path, keys);
        }
    k->values.push_back(Entry{name, *value, {}});
    return Save(m_path, keys);
}

bool CUserStore::SetDword(const std::wstring& key, const std::wstring& name, DWORD value) {
    Value v;
    v.type = Dword;
    v.number = value;
    return Set(key, name, &v);
}

bool CUserStore::SetString(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    Value v;
    v.type = String;
    v.text = value;
    return Set(key, name, &v);
}

// Numbers and uninterpreted types are refused, and the caller's text changes only on success.
bool ReadUserName(const CUserStore& store, const std::wstring& key, const std::wstring& name,
                  std::wstring* text) {
    CUserStore::Value v;
    if (!store.Query(key, name, &v) || (v.type != CUserStore::String && v.type != CUserStore::ExpandString))
        return false;
    // A text with a zero inside would be cut there by a terminated read.
    if (v.text.size() > 999 || v.text.find(L'\0') != std::wstring::npos)
        return false;
    *text = v.text;
    return true;
}
