// The Office applications (Word, Excel, PowerPoint) installed machine-wide
// and per user, and the file operations they make on their own document
// types, counted per document and process. Data control holds back its own
// handling of a document while its Office application still has operations
// on it.
//
// One process-wide instance, made on first use and dropped when the
// controller stops. It is handed out as a shared pointer, so a caller that
// still holds it when the stop drops it finishes with the old instance
// instead of freed memory; the next GetInstance makes a fresh one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/win_types.h"

class IVexoInterface;

namespace Vexo::Controller {

class COperationInfoBase;

class OfficeFileOperation {
 public:
  // One program of the table: its image name and its document extensions
  // (lower case, with the leading '.').
  struct Program {
    std::u16string imageName;
    std::vector<std::u16string> extensions;
  };
  // Lower-cased program path -> index of its program.
  using ProgramPaths = std::map<std::u16string, size_t>;

  virtual ~OfficeFileOperation() = default;
  OfficeFileOperation(const OfficeFileOperation&) = delete;
  OfficeFileOperation& operator=(const OfficeFileOperation&) = delete;

  // The instance, made (machine-wide program paths read) when there is
  // none; null when it cannot be made.
  static std::shared_ptr<OfficeFileOperation> GetInstance();
  // The controller's stop: the instance is dropped; its counts are gone.
  static void DestroyInstance();

  // Whether the process of `processPath` is an Office program, installed
  // machine-wide or for the process's user, and `filePath` one of its
  // document types. The user's program paths are read once, under `token`
  // (the process's user); `serviceProvider` reaches the host's process
  // history for the user name.
  bool IsOfficeDocumentForProcess(std::u16string_view processPath, std::u16string_view filePath, uint64_t processKey,
                                  Os::HANDLE token, IVexoInterface* serviceProvider);

  // One more operation on (file path, process key).
  void RecordOperation(std::u16string_view filePath, uint64_t processKey);
  // Whether (file path, process key) has a count; with `consume` the count
  // drops by one and an entry that reaches 0 is removed.
  bool TakeRecordedOperation(std::u16string_view filePath, uint64_t processKey, bool consume);

  // The same for an operation's event (image path, object path, process
  // key, user token); defined with the operation records.
  bool IsOfficeDocument(COperationInfoBase& operation);
  void RecordOperation(COperationInfoBase& operation);
  // False unless the operation is an Office document operation with a
  // count; then as TakeRecordedOperation.
  bool TakeOperation(COperationInfoBase& operation, bool consume);

  // The program path of a directory and an image name: "\\?\" (unless the
  // directory has it) + directory + "\" (unless it ends with one) + image
  // name, lower-cased.
  static std::u16string ProgramPath(std::u16string_view directory, std::u16string_view imageName);

  // For tests: the count of (file path, process key), 0 when absent, and
  // the programs found machine-wide and for one user.
  uint32_t CountOf(std::u16string_view filePath, uint64_t processKey);
  ProgramPaths MachineProgramPaths();
  ProgramPaths UserProgramPaths(std::u16string_view userName);

 private:
  OfficeFileOperation();

  void ReadMachineProgramPaths();
  ProgramPaths ReadUserProgramPaths(Os::HANDLE token) const;
  bool HasExtension(size_t program, std::u16string_view filePath) const;

  std::vector<Program> m_programs;
  // Guards the program maps; held while a user's paths are read, so that
  // the first questions about new users are answered one at a time.
  std::mutex m_programsLock;
  ProgramPaths m_machinePrograms;
  std::map<std::u16string, ProgramPaths> m_userPrograms;
  std::mutex m_countsLock;
  std::map<std::pair<std::u16string, uint64_t>, uint32_t> m_counts;
};

}  // namespace Vexo::Controller
