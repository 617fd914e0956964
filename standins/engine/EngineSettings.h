// Settings of the stand-in engine, under the service's key
// HKLM\SYSTEM\CurrentControlSet\Services\kvengine\Parameters, read afresh on every
// call so tests can change the engine's behaviour while it runs.
//
//   BasesFolder   REG_SZ     signature folder (default: kvengine-bases in the
//                            installation folder)
//   AccessList    REG_MULTI_SZ  accounts served on the local endpoints (default: root
//                            and the engine's own account)
//   TcpEnabled    REG_DWORD  1 serves TCP on loopback (default 0)
//   TcpPort       REG_SZ     TCP port (default "31197")
//   DisableCache  REG_DWORD  1 turns the clean-file cache of the scanner off
//   Fault         REG_SZ     fault injection: "" (none), "stopped" (1722), "refuse"
//                            (1723), "delay" (answers after FaultDelayMs), and the
//                            stream faults "zero-fetches" (FaultCount empty fetches
//                            first), "split-frame", "unbound-binding", "malformed",
//                            "final-code" (FaultCode), "flags" (FaultFlags for the
//                            object whose name ends with FaultObject), "no-engines"
//   FaultDelayMs, FaultCount, FaultCode, FaultFlags  REG_DWORD
//   FaultObject   REG_SZ
//   ParamsLog     REG_SZ     file to which each ScanFile / ScanBuffer call appends its
//                            procedure name and the scan parameter record in hex
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

namespace kvengine {

extern const wchar_t* const kServiceName;   // "kvengine"
extern const wchar_t* const kParametersKey; // the key above

std::wstring ReadStringSetting(const wchar_t* name, const std::wstring& fallback);
DWORD ReadDwordSetting(const wchar_t* name, DWORD fallback);
// False when the value is missing.
bool ReadMultiStringSetting(const wchar_t* name, std::vector<std::wstring>* values);
bool WriteStringSetting(const wchar_t* name, const std::wstring& value);
bool WriteDwordSetting(const wchar_t* name, DWORD value);

std::string BasesFolder();

struct FaultSettings {
    std::wstring mode;
    DWORD delayMs = 0;
    DWORD count = 3;
    DWORD code = 0;
    DWORD flags = 0;
    std::wstring object;
};
FaultSettings ReadFaults();

} // namespace kvengine
