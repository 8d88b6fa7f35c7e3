/*
 * Counts, under one lock, how often each name's hash was seen for each process key, answering true
 * for the first 51 counts of a name.
 */
#include "controller/util/channels/name_counts.h"

#include "controller/util/text/text_encoding.h"

namespace Vexo::Controller {

bool NameCounts::CountNamePerProcess(uint64_t processKey, const char16_t* name) {
  if (name == nullptr) return true;
  return CountNamePerProcess(processKey, std::u16string_view(name));
}

bool NameCounts::CountNamePerProcess(uint64_t processKey, std::u16string_view name) {
  const uint64_t nameKey = HashPathKey(name);
  std::lock_guard hold(m_lock);
  uint32_t& count = m_counts[processKey][nameKey];
  // Example: counts 0 to 50 answer true, so the 51st call answers true and the 52nd answers false;
  // the count stops rising at UINT32_MAX.
  const bool answer = count < kAnswersPerName;
  if (count < UINT32_MAX) ++count;
  return answer;
}

void NameCounts::ClearAllNames() {
  std::lock_guard hold(m_lock);
  for (auto& [process, names] : m_counts) names.clear();
}

NameCounts& TheNameCounts() {
  static NameCounts counts;
  return counts;
}

}  // namespace Vexo::Controller
