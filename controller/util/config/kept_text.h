// A text found once and then kept for the life of the library, read by every
// notification thread without a lock: once kept, a read is one atomic load.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexo::Controller {

class KeptText {
 public:
  // The kept text, or null while none is kept.
  const std::u16string* Get() const { return m_current.load(std::memory_order_acquire); }

  // Keeps `text` unless a text is kept already (the first one stays, as when
  // two threads found one at once); answers the kept text.
  const std::u16string& Keep(std::u16string text) {
    std::lock_guard hold(m_lock);
    if (const std::u16string* current = m_current.load(std::memory_order_relaxed)) return *current;
    m_texts.push_back(std::make_unique<const std::u16string>(std::move(text)));
    m_current.store(m_texts.back().get(), std::memory_order_release);
    return *m_texts.back();
  }

  // Forgets the kept text (tests); its memory stays until the end of the
  // process, since a reader may still hold it.
  void Forget() {
    std::lock_guard hold(m_lock);
    m_current.store(nullptr, std::memory_order_release);
  }

 private:
  std::atomic<const std::u16string*> m_current{nullptr};
  std::mutex m_lock;  // taken only to keep or forget
  std::vector<std::unique_ptr<const std::u16string>> m_texts;
};

}  // namespace Vexo::Controller
