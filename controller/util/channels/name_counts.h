// How often each name was seen per process: the first 51 counts of a name
// for one process answer true, every later one false. The monitored-file
// lines use it so that one process writing many files of one extension
// leaves at most 51 lines of it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>

namespace Vexo::Controller {

class NameCounts {
 public:
  static constexpr uint32_t kAnswersPerName = 51;

  // No name (null) answers true and counts nothing. Names are compared
  // without regard to case (by the hash of their upper-cased text).
  bool CountNamePerProcess(uint64_t processKey, const char16_t* name);
  bool CountNamePerProcess(uint64_t processKey, std::u16string_view name);
  // Every process's names start counting again.
  void ClearAllNames();

 private:
  std::mutex m_lock;
  std::map<uint64_t, std::map<uint64_t, uint32_t>> m_counts;
};

// The controller's counts, which live as long as the library.
NameCounts& TheNameCounts();

}  // namespace Vexo::Controller
