// Windows paths of the simulated machine and where they live under its
// temporary root (not for use outside platform/os). Parses Win32 and NT path
// forms, applies local shares, network drives and 32-bit file-system
// redirection, and finds the entries case-insensitively.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/machine_state.h"
#include "platform/os/path_components.h"

namespace Vexo::Os::Detail {

enum class PathSyntax { Win32, Nt };

// What a path text names, before looking at the files. Its texts are views
// into the path parsed, the machine's model and fixed names: valid while the
// path text lives and the machine lock is held.
struct PathLocation {
  enum class Kind { Drive, Unc, Device, Nothing, Invalid };
  Kind kind = Kind::Invalid;
  char16_t drive = 0;  // upper-case
  std::u16string_view server;
  std::u16string_view share;
  std::u16string_view device;  // Device: its NT name
  PathComponents components;
};

PathLocation ParsePath(const MachineState& machine, std::u16string_view path, PathSyntax syntax);

// Parses the model's Windows directory into machine.parsedWindowsDirectory
// once, for a machine being installed (its model is fixed from then on).
void ParseWindowsDirectoryAtInstall(MachineState& machine);

enum class PathStatus { File, Directory, Device, NotFound, PathNotFound, BadNetPath, InvalidName, Denied };

struct ResolvedPath {
  PathStatus status = PathStatus::InvalidName;
  HostPath host;                      // File, Directory; NotFound: where it would be
  std::u16string device;              // Device
  const DriveEntry* drive = nullptr;  // the local drive it lies on; null for a share
  bool root = false;                  // the root of a drive or share

  // The last component as it exists (or as asked), made only when asked for.
  std::u16string Name() const;

  // NotFound: the name as asked; an entry found is named by the end of host.
  std::u16string askedName;
  bool nameInHost = false;
};

// At run time (`asCaller`), the path is seen by the calling thread: its
// effective user's drives, access denials and the current process's file-
// system redirection apply. Staging passes false and sees the machine as is.
ResolvedPath ResolvePath(MachineState& machine, std::u16string_view path, PathSyntax syntax, bool asCaller = true);
ResolvedPath ResolveLocation(MachineState& machine, PathLocation location, bool asCaller);

// The drive of a letter; at run time (`asCaller`) only a drive the thread's
// effective user sees.
const DriveEntry* FindDrive(MachineState& machine, char16_t letter, bool asCaller);

// Creates the directories of a path being staged and answers the host path of
// its last component. Throws std::invalid_argument for a path that does not
// name a place on a drive or share of the machine.
std::filesystem::path StagePath(MachineState& machine, std::u16string_view path, bool directory);

// The device form of a Win32 path: \Device\HarddiskVolume1\x or
// \Device\Mup\server\share\x; the text unchanged when it has no drive.
std::u16string DevicePathOf(const MachineState& machine, std::u16string_view win32Path);

NTSTATUS NtStatusOf(PathStatus status);
DWORD Win32ErrorOf(PathStatus status);

// '*' and '?' matching without case ("*.*" matches every name).
bool MatchesPattern(std::u16string_view name, std::u16string_view pattern);
bool HasWildcards(std::u16string_view text);

// The entries of a directory in case-insensitive order, with "." and ".."
// first unless it is a root.
std::vector<DirectoryEntry> ListDirectory(const MachineState& machine, const std::filesystem::path& hostPath,
                                          bool root);

// The entries of a directory whose names match `pattern` ('*' and '?'
// without case), in directory order. A plain name is looked up by itself,
// as a file system finds one name without reading the whole directory.
std::vector<DirectoryEntry> ListMatchingEntries(const MachineState& machine, std::string_view hostPath, bool root,
                                                std::u16string_view pattern);

// True for a pattern that names one entry: a valid name without wildcards.
bool IsSingleName(std::u16string_view pattern);

// The entry of a directory named `name` (IsSingleName): the entry spelt so,
// else the first that matches it without case. `entry.name` is left empty
// when the entry is spelt as asked (the caller has that name). False when
// there is none.
bool FindNamedEntry(const MachineState& machine, std::string_view hostPath, std::u16string_view name,
                    DirectoryEntry& entry);

// True when the thread's effective user is denied the entry.
bool IsDenied(MachineState& machine, std::string_view hostPath);

}  // namespace Vexo::Os::Detail
