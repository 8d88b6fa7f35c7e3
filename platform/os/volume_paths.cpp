/*
 * Answers Windows directory and volume mount point queries from the simulated machine state,
 * holding the machine lock while reading it and copying results out through Detail::CopyText.
 */
#include "platform/os/volume_paths.h"

#include <string>

#include "platform/os/machine_state.h"
#include "platform/os/paths.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;

constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

}  // namespace

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) {
  Detail::MachineLock machine;
  const std::u16string& directory = machine->model.windowsDirectory;
  // A null buffer or a failed copy both answer the size with the NUL: 11 for a 10-unit directory,
  // which a successful copy answers as 10.
  if (buffer == nullptr || !Detail::CopyText(directory, buffer, size)) {
    return static_cast<UINT>(directory.size() + 1);
  }
  return static_cast<UINT>(directory.size());
}

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR volumePath, DWORD length) {
  if (path == nullptr || volumePath == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  // Built under the lock and copied after the lock is released.
  std::u16string mountPoint;
  {
    Detail::MachineLock machine;
    const Detail::PathLocation location = Detail::ParsePath(*machine, path, Detail::PathSyntax::Win32);
    switch (location.kind) {
      case Detail::PathLocation::Kind::Drive:
        mountPoint = std::u16string(1, location.drive) + u":\\";
        break;
      case Detail::PathLocation::Kind::Unc:
        // Server "srv" and share "data" give "\\srv\data\".
        mountPoint.append(u"\\\\").append(location.server).append(u"\\").append(location.share).append(u"\\");
        break;
      default:
        return FailWith<BOOL>(ERROR_INVALID_NAME, 0);
    }
  }
  if (!Detail::CopyText(mountPoint, volumePath, length)) {
    return FailWith<BOOL>(ERROR_FILENAME_EXCED_RANGE, 0);
  }
  return 1;
}

}  // namespace Vexo::Os
