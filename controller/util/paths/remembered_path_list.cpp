#include "controller/util/paths/remembered_path_list.h"

#include <algorithm>

#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/common/util_trace.h"

namespace Vexo::Controller {

uint64_t RememberedPathList::KeyOf(std::u16string_view canonical, std::u16string_view suffix) {
  // Upper-casing a lower-cased ASCII unit gives the unit upper-cased, so
  // only units beyond ASCII are lower-cased before HashPathKey upper-cases
  // them all; a key of the usual length is made on the stack.
  constexpr size_t kStackUnits = 520;
  const size_t size = canonical.size() + suffix.size();
  if (size > kStackUnits) {
    std::u16string text(canonical);
    text += suffix;
    return HashPathKey(ProcessLocale::ToLower(text));
  }
  char16_t text[kStackUnits];
  std::copy(canonical.begin(), canonical.end(), text);
  std::copy(suffix.begin(), suffix.end(), text + canonical.size());
  for (size_t index = 0; index < size; ++index) {
    if (text[index] >= 0x80) text[index] = ProcessLocale::ToLower(text[index]);
  }
  return HashPathKey(std::u16string_view(text, size));
}

bool RememberedPathList::RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath,
                                               std::u16string_view suffix) {
  const uint64_t key = KeyOf(canonical, suffix);
  ExclusiveLock lock(m_lock);
  // The keys alone, side by side, are searched rather than the entries.
  if (std::find(m_keys.begin(), m_keys.end(), key) != m_keys.end()) {
    UtilTrace().Message(kTraceFlagLogLines, Os::kTraceLevelVerbose, kTraceRememberedPathStored,
                        "RememberCanonicalPath: Already Stored");
    return false;
  }
  m_entries.push_front(RememberedPath{key, ProcessLocale::ToLower(canonical), std::u16string(realPath),
                                      std::u16string(suffix)});
  m_keys.push_front(key);
  if (m_entries.size() > kMostEntries) {
    m_entries.pop_back();
    m_keys.pop_back();
  }
  return true;
}

}  // namespace Vexo::Controller
