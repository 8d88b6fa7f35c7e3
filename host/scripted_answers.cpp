#include "host/scripted_answers.h"

#include <chrono>

namespace Vexo::Host {

std::u16string IdHexText(const VexoIID& id) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  // Walks the id's raw bytes in memory order, high nibble first, so a 16-byte id gives 32 digits
  // and the byte 0x3A gives "3A".
  const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
  for (size_t i = 0; i < sizeof(id); ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

void RaiseAndJoin(std::mutex& mutex, std::condition_variable& changed, bool& flag, std::thread& thread) {
  {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  }
  if (thread.joinable()) thread.join();
}

bool PollUntil(const std::function<bool()>& settled) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (settled()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace Vexo::Host
