// Interlocked changes of a 32-bit word in place, as the maker's library offers
// them: reference counts and counters that are plain fields of an object. The
// word must be changed only through these calls (or other atomic access)
// while more than one thread can reach it. Each call answers the new value;
// the value wraps around at the ends of its range.
#pragma once

#include <atomic>
#include <cstdint>

static_assert(std::atomic_ref<int32_t>::required_alignment == alignof(int32_t));
static_assert(std::atomic_ref<uint32_t>::required_alignment == alignof(uint32_t));

inline int32_t InterlockedIncrement32(int32_t* value) { return ++std::atomic_ref<int32_t>(*value); }

inline int32_t InterlockedDecrement32(int32_t* value) { return --std::atomic_ref<int32_t>(*value); }

inline uint32_t InterlockedIncrement32(uint32_t* value) { return ++std::atomic_ref<uint32_t>(*value); }

inline uint32_t InterlockedDecrement32(uint32_t* value) { return --std::atomic_ref<uint32_t>(*value); }
