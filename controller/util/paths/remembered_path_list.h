// The canonical paths that the log writers remembered while writing lines,
// with the real path behind each: what the host's decanonicalization
// request is answered from. The list belongs to the behaviour log object,
// which makes it, adds to it (RememberCanonicalPath) and guards it with its
// sync element; it lives here, beside its reader, so that the log layer and
// the decanonicalization share one definition.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/maker/kvlalloc/sync_element.h"

namespace Vexo::Controller {

struct RememberedPath {
  uint64_t key = 0;               // RememberedPathList::KeyOf
  std::u16string canonicalLower;  // the canonical text, lower-cased
  std::u16string realPath;
  std::u16string suffix;
};

class RememberedPathList {
 public:
  static constexpr size_t kMostEntries = 100;

  // XXH3 64-bit of the UTF-16 bytes of canonical + suffix, lower-cased and
  // then upper-cased with the process locale.
  static uint64_t KeyOf(std::u16string_view canonical, std::u16string_view suffix);

  // RememberCanonicalPath: adds the entry as the newest unless its key is
  // present already; beyond kMostEntries the oldest is dropped. Takes the
  // sync element exclusively. False when the key was present.
  bool RememberCanonicalPath(std::u16string_view canonical, std::u16string_view realPath, std::u16string_view suffix);

  // The log object's sync element guarding the entries.
  CSyncElement& Lock() { return m_lock; }
  // Newest first; read only under Lock().
  const std::deque<RememberedPath>& Entries() const { return m_entries; }

 private:
  CSyncElement m_lock;
  std::deque<RememberedPath> m_entries;
  // The entries' keys in the same order.
  std::deque<uint64_t> m_keys;
};

}  // namespace Vexo::Controller
