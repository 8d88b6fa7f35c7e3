// The data-control operations still queued when the controller stops are kept
// in the pending-operations file ("pending.ci.tmp") and queued again at the
// next start. The controller makes one reader at construction: it holds the
// file's path for the stop, and reads the file back into the uncached
// data-control queue, then deletes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

class IConfigurable;

namespace Vexo::Controller {

class COpQueue;
class COperationInfoBase;

// A larger file is not a file the controller wrote (at most the queue's
// operations, a few kilobytes each): it is deleted unread.
inline constexpr size_t kPendingFileMaxBytes = 64u * 1024 * 1024;

class PendingOperationsFile {
 public:
  explicit PendingOperationsFile(std::u16string path) : m_path(std::move(path)) {}
  // Where the stop saves the queue; empty when the path could not be built.
  const std::u16string& Path() const { return m_path; }

 private:
  std::u16string m_path;
};

// Builds the path and, when data control is on (item 0x01012023 of `store`),
// reads the file: each whole record becomes a data-control operation pushed
// at the back of `uncached`; the first record that is cut short or
// malformed ends the reading (the records before it are kept). The file is
// deleted after reading, also when it could not be opened or was refused.
std::unique_ptr<PendingOperationsFile> ReadSetupIdentityAndPendingFile(IConfigurable* store, COpQueue* uncached);

// The records of `bytes` read back one after another and handed to `take`
// (which takes over the creating reference); answers how many were read.
// Stops at the first record that does not read whole.
size_t ReadPendingRecords(std::span<const uint8_t> bytes, void (*take)(COperationInfoBase*, void*), void* context);

}  // namespace Vexo::Controller
