// A test machine whose main service scans with the COM doubles of ScanPipelineDoubles.so
// in place of the engine proxy, the registrator, the attachment filter and the
// directory lookup, logging at level 3 into <machine>/logs, and waiting at most 2 s
// for an engine process.
#pragma once

#include "mailhost/scan/tests/ScanPipelineDoubles.h"
#include "mailhost/tests/HostTestSupport.h"

#include "Common/Helpers/ComponentIds.h"

#include <string>

namespace scandoubles {

inline bool InstallWithScanDoubles(std::string* out) {
    platform::EnsureMachineFolder(kFolder);
    if (!testsupport::InstallMachine(out) ||
        hosttest::RunInstalled(
            testsupport::BinPath("regsvr") + " " + testsupport::BinPath("ScanPipelineDoubles.so"), out) != 0)
        return false;
    hosttest::AddComponent(CID_SCAN_ENGINE_PROXY, L"{460E9B36-50E1-4F04-8BF6-DDEFB8454ED5}", 1, kEngineClsid);
    hosttest::AddComponent(CID_INFECTION_REGISTRATOR, L"{0AB6CCBE-9734-4FC5-891E-989E8C86894E}", 1,
                           kRegistratorClsid);
    hosttest::AddComponent(CID_FILE_FILTER, L"{0072CF99-B010-4303-B8A2-3D7349F4C39F}", 0, kFilterClsid);
    hosttest::AddComponent(CID_DIRECTORY_LINK, L"{F7D96013-AC25-43C7-8D73-96506286B6C7}", 1, kDirectoryClsid);
    const std::wstring suite = hosttest::kSuite;
    hosttest::SetDword(suite + L"\\Logging", L"DumpToLog", 3);
    hosttest::SetString(suite + L"\\Logging", L"DebugLogsPath",
                        platform::FromUtf8(platform::MachineRoot() + "/logs"));
    hosttest::SetDword(suite + L"\\Settings", L"EngineWaitTimeout", 2000);
    return true;
}

} // namespace scandoubles
