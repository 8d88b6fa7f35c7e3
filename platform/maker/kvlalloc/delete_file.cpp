/*
 * Deletes one file through the machine's DeleteFileW and sets invalid-parameter as the last error
 * for a null path.
 */
#include "platform/maker/kvlalloc/delete_file.h"

#include "platform/os/files.h"
#include "platform/os/handles.h"

bool TDeleteFile(const char16_t* path) {
  if (path == nullptr) {
    Vexo::Os::SetLastError(Vexo::Os::ERROR_INVALID_PARAMETER);
    return false;
  }
  return Vexo::Os::DeleteFileW(path) != 0;
}
