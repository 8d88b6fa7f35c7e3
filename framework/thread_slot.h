// A small number for the calling thread, given out in turn to the threads as
// they first ask (modulo kThreadSlots) and kept for the thread's life. An
// object that many threads update at once keeps one counter per slot, each
// on a cache line of its own, so that threads running at the same time
// write different lines instead of one shared word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vexo {

inline constexpr size_t kThreadSlots = 16;

namespace ThreadSlotDetail {

inline constexpr size_t kUnassigned = SIZE_MAX;
extern thread_local constinit size_t t_threadSlot;
// Gives the calling thread the next slot.
size_t AssignThreadSlot();

}  // namespace ThreadSlotDetail

inline size_t ThisThreadSlot() {
  const size_t slot = ThreadSlotDetail::t_threadSlot;
  return slot != ThreadSlotDetail::kUnassigned ? slot : ThreadSlotDetail::AssignThreadSlot();
}

}  // namespace Vexo
