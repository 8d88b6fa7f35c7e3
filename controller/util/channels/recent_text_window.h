// RecentTextWindow: the hashes of the last 200 texts seen, each with the time
// of its latest sighting, so that an event repeating within a short time is
// recognised. A fixed ring of slots: a lookup scans at most 200 hashes and
// never allocates; a new text overwrites the oldest slot.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace Vexo::Controller {

class RecentTextWindow {
 public:
  static constexpr uint32_t kSlotCount = 200;
  static constexpr uint32_t kSeenWithinMilliseconds = 2000;

  RecentTextWindow() = default;
  RecentTextWindow(const RecentTextWindow&) = delete;
  RecentTextWindow& operator=(const RecentTextWindow&) = delete;

  // True when the text (ignoring case) was seen less than `windowMs`
  // milliseconds ago; either way the text's sighting is now. An empty text
  // answers false and is not recorded.
  bool CheckAndTouch(std::u16string_view text, uint32_t windowMs);

  // Whether the text was seen on the event window less than 2000 ms ago,
  // without recording anything or refreshing the sighting.
  static bool SeenWithin2s(std::u16string_view text);

  // The window of the antivirus and behaviour event fills. It lives as long
  // as the library; the event registries clear it when they are built and
  // when they are freed.
  static RecentTextWindow& EventWindow();

  // Forgets every text.
  void Clear();

 private:
  struct Slot {
    uint64_t stamp;  // monotonic milliseconds of the latest sighting
    uint64_t hash;   // HashPathKey of the text
  };

  // The slot holding the hash, or null. Called with the lock held.
  Slot* Find(uint64_t hash);

  std::mutex m_lock;
  std::array<Slot, kSlotCount> m_slots{};
  uint32_t m_nextSlot = 0;  // the slot the next new text overwrites
};

}  // namespace Vexo::Controller
