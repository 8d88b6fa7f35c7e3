/*
 * Answers drive questions for the simulated machine while holding its lock. GetDriveTypeW parses
 * the given root, or the root of the current directory, and then either looks up the drive letter
 * or resolves a UNC share or folder to see whether it exists. QueryDosDeviceW returns the device
 * name recorded for a drive letter.
 */
#include "platform/os/drives.h"

#include <string>

#include "platform/os/machine_state.h"
#include "platform/os/paths.h"

namespace Vexo::Os {
namespace {

using Detail::PathLocation;

// The root of the current directory: "C:\" or "\\server\share\".
std::u16string CurrentRoot(const Detail::MachineState& machine) {
  // With no current process entry the root is empty.
  const ProcessEntry* self = Detail::CurrentProcessEntry(machine);
  if (self == nullptr) {
    return {};
  }
  const std::u16string& directory = self->currentDirectory;
  // For \\server\share\dir the root runs up to and including the backslash after the share, giving
  // \\server\share\; with no backslash after the server or after the share, the whole directory is
  // the root.
  if (directory.starts_with(u"\\\\")) {
    const size_t server = directory.find(u'\\', 2);
    const size_t share = server == std::u16string::npos ? server : directory.find(u'\\', server + 1);
    return share == std::u16string::npos ? directory : directory.substr(0, share + 1);
  }
  // A drive path keeps its first three units: C:\Users gives C:\.
  return directory.substr(0, 3);
}

// Exactly a letter and a colon, such as "c:"; "C:\" with its backslash does not match.
bool IsDriveName(std::u16string_view name) {
  return name.size() == 2 && name[1] == u':' &&
         ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'));
}

}  // namespace

UINT GetDriveTypeW(LPCWSTR rootPathName) {
  Detail::MachineLock machine;
  // Without an installed machine every root answers DRIVE_NO_ROOT_DIR.
  if (!machine->installed) {
    return DRIVE_NO_ROOT_DIR;
  }
  const std::u16string root = rootPathName != nullptr ? std::u16string(rootPathName) : CurrentRoot(*machine);
  PathLocation location = Detail::ParsePath(*machine, root, Detail::PathSyntax::Win32);
  // Components after the root mean a folder below it rather than a bare root.
  if (!location.components.empty()) {
    // A folder below a root, given with its trailing backslash, answers for
    // the volume it lies on when it exists for the caller.
    if (root.empty() || root.back() != u'\\' ||
        (location.kind != PathLocation::Kind::Drive && location.kind != PathLocation::Kind::Unc)) {
      return DRIVE_NO_ROOT_DIR;
    }
    // The kind and letter are saved before `location` is moved into ResolveLocation.
    const PathLocation::Kind kind = location.kind;
    const char16_t letter = location.drive;
    const Detail::ResolvedPath folder = Detail::ResolveLocation(*machine, std::move(location), true);
    if (folder.status != Detail::PathStatus::Directory) {
      return DRIVE_NO_ROOT_DIR;
    }
    // An existing folder on a UNC share is remote without any drive lookup.
    if (kind == PathLocation::Kind::Unc) {
      return DRIVE_REMOTE;
    }
    const DriveEntry* drive = Detail::FindDrive(*machine, letter, true);
    return drive == nullptr ? DRIVE_NO_ROOT_DIR : drive->type;
  }
  // A bare drive root answers the type recorded for that letter, or DRIVE_NO_ROOT_DIR when the
  // drive does not exist for the caller.
  if (location.kind == PathLocation::Kind::Drive) {
    const DriveEntry* drive = Detail::FindDrive(*machine, location.drive, true);
    return drive == nullptr ? DRIVE_NO_ROOT_DIR : drive->type;
  }
  // A UNC share root is remote only when it resolves to an existing directory.
  if (location.kind == PathLocation::Kind::Unc) {
    const Detail::ResolvedPath share = Detail::ResolveLocation(*machine, std::move(location), true);
    return share.status == Detail::PathStatus::Directory ? DRIVE_REMOTE : DRIVE_NO_ROOT_DIR;
  }
  return DRIVE_NO_ROOT_DIR;
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxLength) {
  if (deviceName == nullptr) {
    return Detail::FailWith<DWORD>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const std::u16string_view name(deviceName);
  const DriveEntry* drive = IsDriveName(name) ? Detail::FindDrive(*machine, name[0], true) : nullptr;
  if (drive == nullptr || drive->deviceName.empty()) {
    return Detail::FailWith<DWORD>(ERROR_FILE_NOT_FOUND, 0);
  }
  // A list of one name, ended by two NULs.
  const std::u16string& target = drive->deviceName;
  // Room for the name, its NUL and the NUL that closes the list: \Device\HarddiskVolume1 has 23
  // units, so 25 are needed.
  const auto needed = static_cast<DWORD>(target.size() + 2);
  if (targetPath == nullptr || maxLength < needed) {
    return Detail::FailWith<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  Detail::CopyText(target, targetPath, maxLength);
  // The unit after the name's terminator is the NUL that closes the list.
  targetPath[target.size() + 1] = u'\0';
  return needed;
}

}  // namespace Vexo::Os
