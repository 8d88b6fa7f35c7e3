/*
 * Answers SfcIsFileProtected from the machine model's list of protected paths, comparing each
 * listed path with the given name without case under the machine lock. No path resolution is
 * applied, so the name must match a listed path's text.
 */
#include "platform/os/file_protection.h"

#include <algorithm>
#include <string_view>

#include "platform/os/machine_state.h"

namespace Vexo::Os {

BOOL SfcIsFileProtected(HANDLE rpcHandle, LPCWSTR protFileName) {
  if (rpcHandle != nullptr || protFileName == nullptr) return Detail::FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  const std::u16string_view name(protFileName);
  Detail::MachineLock machine;
  const auto& listed = machine->model.protectedFiles;
  const bool isProtected = std::any_of(listed.begin(), listed.end(),
                                       [&](const std::u16string& path) { return Detail::EqualsNoCase(path, name); });
  return isProtected ? 1 : Detail::FailWith<BOOL>(ERROR_FILE_NOT_FOUND, 0);
}

}  // namespace Vexo::Os
