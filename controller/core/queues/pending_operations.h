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
#include <vector>

class IConfigurable;

namespace Vexo::Controller {

class COpQueue;
class COperationInfoBase;

// The most of the file that is read: the whole records before this bound
// are queued again, the rest of a larger file is refused (the file is
// deleted all the same).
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
// reads the file (at most kPendingFileMaxBytes of it): each whole record
// becomes a data-control operation pushed at the back of `uncached`; the
// first record that is cut short or malformed ends the reading (the records
// before it are kept). The file is deleted after reading, also when it could
// not be opened or was refused.
std::unique_ptr<PendingOperationsFile> ReadSetupIdentityAndPendingFile(IConfigurable* store, COpQueue* uncached);

// At most the first `maxBytes` bytes of the file at `path` into `bytes`;
// false when it does not open. Of a longer file the bytes up to the bound
// are given (the rest refused, in a trace), so that the whole records
// before the bound are kept.
bool ReadPendingFileBytes(const std::u16string& path, size_t maxBytes, std::vector<uint8_t>& bytes);

// The records of `bytes` read back one after another and handed to `take`
// (which takes over the creating reference); answers how many were read.
// Stops at the first record that does not read whole.
size_t ReadPendingRecords(std::span<const uint8_t> bytes, void (*take)(COperationInfoBase*, void*), void* context);

}  // namespace Vexo::Controller
