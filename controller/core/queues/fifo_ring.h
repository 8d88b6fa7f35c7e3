// A first-in first-out ring of small trivially copyable entries. Its storage
// pointer, room and both ends are four words, so a queue can keep all of
// them on the cache line of the lock that guards them: a push from an
// interception thread then moves that line and the slot's, where
// std::deque's end iterator alone spans two lines beside the lock's.
//
// Entries are pushed at either end and taken from the front. The room
// doubles when full; once the ring empties, room grown past kKeptCapacity
// goes back to that size, so a burst does not keep its memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Vexo::Controller {

template <typename T>
class FifoRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr size_t kFirstCapacity = 16;
  static constexpr size_t kKeptCapacity = 1024;

  FifoRing() = default;
  FifoRing(const FifoRing&) = delete;
  FifoRing& operator=(const FifoRing&) = delete;

  bool empty() const { return m_head == m_tail; }
  // The ends count up (a push at the front counts the head down), and only
  // their difference and their low bits are used, so they may wrap.
  size_t size() const { return m_tail - m_head; }
  size_t capacity() const { return m_capacity; }

  const T& front() const { return m_slots[m_head & (m_capacity - 1)]; }

  void push_back(const T& value) {
    if (size() == m_capacity) Resize(m_capacity == 0 ? kFirstCapacity : 2 * m_capacity);
    m_slots[m_tail & (m_capacity - 1)] = value;
    ++m_tail;
  }
  void push_front(const T& value) {
    if (size() == m_capacity) Resize(m_capacity == 0 ? kFirstCapacity : 2 * m_capacity);
    --m_head;
    m_slots[m_head & (m_capacity - 1)] = value;
  }
  // Not on an empty ring. Never throws: when the smaller room cannot be
  // had, the ring keeps the room it has.
  void pop_front() {
    ++m_head;
    if (m_head != m_tail || m_capacity <= kKeptCapacity) return;
    if (T* smaller = new (std::nothrow) T[kKeptCapacity]; smaller != nullptr) {
      m_slots.reset(smaller);
      m_capacity = kKeptCapacity;
      m_head = m_tail = 0;
    }
  }

  void swap(FifoRing& other) noexcept {
    m_slots.swap(other.m_slots);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_head, other.m_head);
    std::swap(m_tail, other.m_tail);
  }

  // Calls `visit` on each entry from the front, then leaves the ring empty
  // with no room.
  template <typename Visit>
  void TakeAll(Visit&& visit) {
    for (size_t at = m_head; at != m_tail; ++at) visit(m_slots[at & (m_capacity - 1)]);
    m_slots.reset();
    m_capacity = 0;
    m_head = m_tail = 0;
  }

 private:
  // Larger room of `capacity` (a power of two), the entries moved to its
  // start in order.
  void Resize(size_t capacity) {
    auto slots = std::make_unique_for_overwrite<T[]>(capacity);
    const size_t count = size();
    for (size_t index = 0; index < count; ++index) slots[index] = m_slots[(m_head + index) & (m_capacity - 1)];
    m_slots = std::move(slots);
    m_capacity = capacity;
    m_head = 0;
    m_tail = count;
  }

  std::unique_ptr<T[]> m_slots;
  size_t m_capacity = 0;  // a power of two, or 0 before the first push
  size_t m_head = 0;
  size_t m_tail = 0;
};

}  // namespace Vexo::Controller
