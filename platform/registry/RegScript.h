// Registry scripts: the .reg text layout read by `reg import` and written by `reg export`.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]     a key (created with its parents)
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]        deletes the key and its subtree
//   @="default value"                         the unnamed value
//   "Name"="text with \\ and \""              REG_SZ, stored with its terminator
//   "Count"=dword:0000000a                    REG_DWORD
//   "Blob"=hex:01,02,ff                       REG_BINARY
//   "Path"=hex(2):25,00,00,00                 typed bytes: hex(type in hex), as stored
//   "Gone"=-                                  deletes the value
//
// Long hex lists continue on the next line after a trailing backslash; lines starting
// with ';' are comments. Input is UTF-8 (a BOM is skipped) or UTF-16LE with its BOM.
// Inside quotes, \\ and \" are escapes; any other backslash stands for itself, so
// scripts written without escaping (paths such as "C:\Suite") read as meant.
// Export writes UTF-8 with LF line ends and reads back to the same bytes: string
// values that are not exactly one terminated text go out as hex(1), DWORDs that are
// not 4 bytes as hex(4).
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

struct ScriptValue {
    std::string name;
    bool remove = false;
    DWORD type = 0;
    std::string data; // stored bytes
};

struct ScriptKey {
    std::string path; // store path (hive name first)
    bool remove = false;
    int line = 0;
    std::vector<ScriptValue> values;
};

// Parses a whole script; on failure returns false and tells the (1-based) line.
bool ParseRegScript(std::string_view bytes, std::vector<ScriptKey>* keys, int* errorLine, std::string* error);
// Applies a parsed script in one transaction: all of it or nothing.
DWORD ApplyRegScript(const std::vector<ScriptKey>& keys);
// Writes the key and its subtree. displayPath is the key as the script names it
// (HKEY_CLASSES_ROOT\... for HKCR), storePath as the store knows it.
DWORD ExportRegScript(const std::string& displayPath, const std::string& storePath, std::string* text);

} // namespace platform::registry
