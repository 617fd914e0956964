// The machine root: one folder holds every piece of platform state (registry,
// named objects, services, endpoints, event log, keys). It is $STRATA_MACHINE, or
// /var/lib/strata when that is unset; it is created with its folders on first use.
//
// Drive letters map to folders of the root ("C:" to drive_c/), so Windows paths that
// the system builds land inside the machine.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Absolute path of the machine root, without a trailing '/'. The value is read once
// per process unless SetMachineRoot changes it (tests).
const std::string& MachineRoot();
// Overrides the root for this process and exports STRATA_MACHINE for its children.
void SetMachineRoot(const std::string& path);
// Moves whenever SetMachineRoot runs, so that per-root state can be checked cheaply.
uint64_t MachineRootGeneration();
// Path of a file or folder inside the root ("registry.db", "run/objects").
std::string MachinePath(const std::string& relative);
// Creates a folder (and its parents) inside the root, for the owner only (0700);
// returns its path.
std::string EnsureMachineFolder(const std::string& relative);

// The modes of what the platform creates for the system: mail data, settings and
// secrets are the owner's only, whatever the process umask. A facility whose file
// another account must read grants the group (the group the folder gives it), never
// others.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// Creates the file when it is missing, with exactly this mode and never through a
// link; an existing file keeps its mode. False with errno set on failure.
bool CreatePrivateFile(const std::string& path, unsigned mode = kPrivateFileMode);
// The folder where the build or the installation put the programs and modules:
// $STRATA_BIN_DIR, else the folder of the running executable.
std::string InstallFolder();

} // namespace platform
