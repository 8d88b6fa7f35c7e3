// LogLineDedupSet: the keys of log lines already written, so that the
// monitored-file and monitored-registry writers write each line once. A
// line's key ignores its leading fields (kind, and for most kinds the
// counters and time stamps that make otherwise equal lines differ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "controller/util/channels/bounded_key_set.h"

namespace Vexo::Controller {

class LogLineDedupSet {
 public:
  static constexpr size_t kDefaultLimit = 2000;

  // More than `limit` keys removes the oldest limit * 20 / 100 in one batch.
  explicit LogLineDedupSet(std::string name, size_t limit = kDefaultLimit);

  // True when the line is new and its key was recorded. An empty line, a line
  // without ';' or one with fewer fields than its kind skips answers false
  // and records nothing.
  bool InsertIfNew(std::string_view line);

  const std::string& Name() const { return m_name; }

 private:
  const std::string m_name;
  BoundedKeySet m_keys;
  std::mutex m_lock;
};

}  // namespace Vexo::Controller
