// Writing a file only once its whole content is there: a download goes into
// a temporary file beside its target, which replaces the target only when
// the download succeeded, so a failed download leaves the previous content.
#pragma once

#include <string>

#include "platform/os/win_types.h"

namespace Vexo::Tracking {

class StagedFile {
 public:
  // Creates "<target>.partial" for writing; Handle() is null when that failed.
  explicit StagedFile(std::u16string target);
  // Removes the temporary file unless Commit succeeded.
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Os::HANDLE Handle() const { return m_handle; }
  const std::u16string& TemporaryPath() const { return m_temporary; }

  // Closes the temporary file and puts its content in place of the target.
  // The layer of files offers no rename, so the content is copied block by
  // block into the target and the temporary file deleted; the target is
  // touched only after the whole body arrived.
  bool Commit();

 private:
  std::u16string m_target;
  std::u16string m_temporary;
  Os::HANDLE m_handle = nullptr;
  bool m_committed = false;
};

}  // namespace Vexo::Tracking
