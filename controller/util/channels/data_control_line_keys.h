// Data-control line keys: a data-control line (kind 300) is written only
// when its key is new, so identical lines are written once per ten-second
// interval (once per hour for lines about the Windows shell). The key is the
// line with the last digit of the stamp's seconds and the fraction left out
// (for the shell, everything after the hour), followed by the fields after
// the stamp.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "controller/util/channels/bounded_key_set.h"

namespace Vexo::Controller {

// The key text of a data-control line; none for an empty line or one
// without the ':' (shell lines) or '.' (other lines) of its stamp.
std::optional<std::string> DataControlLineKey(std::string_view line);

class DataControlLineKeySet {
 public:
  static constexpr size_t kLimit = 2000;
  static constexpr size_t kTrimCount = 400;

  // True when the line's key was new and is now remembered. A line without a
  // key answers false, as if already seen, so that the writer drops it.
  bool InsertIfNew(std::string_view line);

  void Clear();

 private:
  std::mutex m_lock;
  BoundedKeySet m_keys{kLimit, kTrimCount};
};

// The log object's start makes the one process-wide set (empty) and its stop
// frees it.
void StartDataControlLineKeys();
void StopDataControlLineKeys();

// InsertIfNew on the process-wide set. While the set is not started there is
// nothing to compare with: every line with a key counts as new (so that no
// line is lost) and nothing is remembered.
bool InsertRecordLineKeyIfNew(std::string_view line);

}  // namespace Vexo::Controller
