#include "controller/util/paths/remembered_path_list.h"

#include <algorithm>

#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/common/util_trace.h"

namespace Vexo::Controller {

uint64_t RememberedPathList::KeyOf(std::u16string_view canonical, std::u16string_view suffix) {
  std::u16string text(canonical);
  text += suffix;
  return HashPathKey(ProcessLocale::ToLower(text));  // HashPathKey upper-cases
}

bool RememberedPathList::RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath,
                                               std::u16string_view suffix) {
  const uint64_t key = KeyOf(canonical, suffix);
  ExclusiveLock lock(m_lock);
  if (std::any_of(m_entries.begin(), m_entries.end(), [&](const RememberedPath& entry) { return entry.key == key; })) {
    UtilTrace().Message(kTraceFlagLogLines, Os::kTraceLevelVerbose, kTraceRememberedPathStored,
                        "RememberCanonicalPath: Already Stored");
    return false;
  }
  m_entries.push_front(RememberedPath{key, ProcessLocale::ToLower(canonical), std::u16string(realPath),
                                      std::u16string(suffix)});
  if (m_entries.size() > kMostEntries) {
    m_entries.pop_back();
  }
  return true;
}

}  // namespace Vexo::Controller
