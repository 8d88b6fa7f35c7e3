// The integrity check and restore of decoy files. A decoy file is intact
// when it holds exactly the 243 bytes of the decoy text; it is also left
// alone when its size cannot be learnt, or when it has the right size but
// cannot be opened for reading. The verification pass checks every decoy
// file of every decoy directory and rewrites the damaged ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "decoy/decoy_directory_list.h"

namespace Vexo::Decoy {

// The attributes last seen of decoy files, kept only for diagnostic traces.
// A path without a record stands for ARCHIVE (a freshly written file). One
// lock guards every access: notification threads, restores and the start of
// protection use the records concurrently.
class DecoyAttributeRecords {
 public:
  // The recorded attributes, if any.
  std::optional<uint32_t> Find(const std::u16string& path) const;
  // Stores `attributes` and answers the value it replaces (ARCHIVE when there
  // was none), or nothing when the stored value already equals it, or when
  // there was no record and the attributes are ARCHIVE.
  std::optional<uint32_t> Update(const std::u16string& path, uint32_t attributes);
  void Erase(const std::u16string& path);
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::map<std::u16string, uint32_t> m_records;
};

class DecoyIntegrity {
 public:
  // Polled before each file of a pass; true ends the pass.
  using StopPoll = std::function<bool()>;

  DecoyIntegrity(DecoyDirectories& directories, std::mutex& plantingLock)
      : m_directories(directories), m_plantingLock(plantingLock) {}

  // True when the file is intact (see above). With a non-zero tag and
  // verbose on, changed attributes are traced and recorded.
  bool CheckDecoyFileIntegrity(std::u16string_view path, uint32_t tag, bool verbose);

  // Rewrites one decoy file (UTF-8 path), making sure of its directory first
  // with the masks of its list entry (found by exact path; -1 otherwise).
  // True when the file was written.
  bool restoreDecoyFile(std::string_view path);

  // Under the planting lock: for each directory of the copy whose base folder
  // exists, checks every decoy file and restores the damaged ones; a
  // directory whose base folder is gone is dropped from the current list.
  void RestoreAllDecoyFilesProcessor(const DecoyEntryMap& directories, const StopPoll& stopRequested);

  DecoyAttributeRecords& Records() { return m_records; }

 private:
  DecoyDirectories& m_directories;
  std::mutex& m_plantingLock;
  DecoyAttributeRecords m_records;
};

}  // namespace Vexo::Decoy
