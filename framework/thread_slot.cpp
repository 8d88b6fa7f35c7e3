/*
 * Gives each thread, on its first ask, the next number from one shared counter taken modulo
 * kThreadSlots, then keeps it thread-locally.
 */
#include "framework/thread_slot.h"

#include <atomic>

namespace Vexo::ThreadSlotDetail {

namespace {

std::atomic<size_t> g_nextThreadSlot{0};

}  // namespace

thread_local constinit size_t t_threadSlot = kUnassigned;

size_t AssignThreadSlot() {
  t_threadSlot = g_nextThreadSlot.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
  return t_threadSlot;
}

}  // namespace Vexo::ThreadSlotDetail
