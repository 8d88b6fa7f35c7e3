// SeenTextSet: the keys of texts seen recently, at most 5,000; above that the
// oldest 1,000 go. The exclusions of other products use it to recognise a
// program opening the same file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace Vexo::Controller {

class SeenTextSet {
 public:
  static constexpr size_t kLimit = 5000;
  static constexpr size_t kTrim = kLimit * 20 / 100;

  SeenTextSet();
  // Whether the text was new to the set. Texts are compared without regard
  // to case (by the hash of their upper-cased form).
  bool InsertSeenText(std::u16string_view text);
  size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::unordered_set<uint64_t> m_keys;
  std::list<uint64_t> m_order;  // newest first
};

}  // namespace Vexo::Controller
