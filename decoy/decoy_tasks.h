// The work the decoy notification handling queues instead of doing it on the
// host's thread: re-planting a renamed or deleted decoy directory, planting
// on a new user's Desktop, and killing an offending process.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Decoy {

class AbstractTask {
 public:
  virtual ~AbstractTask() = default;
  virtual const char* GetTaskName() const { return "AbstractTask"; }
};

// A task about one directory.
class DirectoryTask : public AbstractTask {
 public:
  explicit DirectoryTask(std::u16string path) : m_path(std::move(path)) {}
  const std::u16string& Path() const { return m_path; }

 private:
  std::u16string m_path;
};

// The decoy directory's path before the rename.
class DecoyDirectoryRenamedTask final : public DirectoryTask {
  using DirectoryTask::DirectoryTask;
};
class DecoyDirectoryDeletedTask final : public DirectoryTask {
  using DirectoryTask::DirectoryTask;
};
// The new Desktop, long form with "\\?\".
class UserDesktopDirectoryCreatedTask final : public DirectoryTask {
  using DirectoryTask::DirectoryTask;
};

class ProcessKillTask final : public AbstractTask {
 public:
  uint32_t tag = 0;
  uint64_t processId = 0;
  std::u16string offendingPath;  // the decoy file to restore; may be empty
  std::u16string targetPath;
  std::u16string sourcePath;
  int32_t attempt = 0;
};

}  // namespace Vexo::Decoy
