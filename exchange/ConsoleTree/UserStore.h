// CUserStore: the console's per-user values (the remembered servers, the add-server
// history), kept for each Linux user in a file of their own under the user's XDG
// config folder, $XDG_CONFIG_HOME/kyrix-console/user-values (~/.config when unset),
// never in the machine-wide registry hive that every user shares.
//
// The file holds keys of typed values in the layout of a registry script:
//   [Software\Norvane\Kyrix for Exchange\UI\Tree\Servers]
//   "ServerNumber"=dword:00000002
//   "ServerName 0"="mail1"
// Texts escape \\, \", line breaks and tabs; expand:"..." is REG_EXPAND_SZ and
// hex(<type>):.. any other type (kept, never interpreted). Key and value names match
// without regard to case, as registry names do.
//
// What a caller may rely on:
// - OpenKey creates the key when absent and fails only when the folder or the file
//   cannot be made or written (the folder is 0700, the file 0600, its owner's only).
// - Every Set rewrites the file as a whole (a new file renamed over the old one, under
//   a lock), so a console killed mid-write leaves the previous values; two consoles of
//   one user each keep the other's keys.
// - Query reads the file anew each time.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

class CUserStore {
public:
    enum Type : DWORD { None = 0, String = 1, ExpandString = 2, Dword = 4, Other = 0xFFFF };
    struct Value {
        DWORD type = None;
        std::wstring text;
        DWORD number = 0;
    };

    // The calling user's file; empty when the user has no home and no XDG folder.
    static std::string DefaultPath();
    explicit CUserStore(std::string path = DefaultPath());

    bool OpenKey(const std::wstring& key);
    bool Query(const std::wstring& key, const std::wstring& name, Value* value) const;
    bool SetDword(const std::wstring& key, const std::wstring& name, DWORD value);
    bool SetString(const std::wstring& key, const std::wstring& name, const std::wstring& value);

    const std::string& Path() const { return m_path; }

private:
    bool Set(const std::wstring& key, const std::wstring& name, const Value* value);

    std::string m_path;
};

// A name value that the console reads: REG_SZ or REG_EXPAND_SZ (taken as stored) that
// fits a buffer of 1,000 characters with its terminator; false otherwise.
bool ReadUserName(const CUserStore& store, const std::wstring& key, const std::wstring& name,
                  std::wstring* text);
