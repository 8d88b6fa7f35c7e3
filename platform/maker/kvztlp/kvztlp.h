// The maker's platform-call library: tagged memory, threads and waits. Every
// wait follows the process clock (platform/os), so a test moves a manual
// clock instead of waiting.
//
// Memory: each block carries its four-character tag (and its size) in a
// header before the caller's bytes; a free names the tag again and is
// checked against it: a block freed with another tag, or a pointer that is
// no block of this library, is refused (counted, traced, not freed). The
// live blocks of a tag can be counted, so tests find leaks by tag.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A tag from its four characters as written ("2332").
#define ZTLP_TAG(a, b, c, d)                                                                       \
  (static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16) | \
   (static_cast<uint32_t>(d) << 24))

inline constexpr uint32_t ZTLP_WAIT_OBJECT_0 = 0;
inline constexpr uint32_t ZTLP_WAIT_TIMEOUT = 0x102;
inline constexpr uint32_t ZTLP_WAIT_FAILED = 0xFFFFFFFF;
inline constexpr uint32_t ZTLP_INFINITE = 0xFFFFFFFF;

struct ZtlpObject;
using ZTLP_HANDLE = ZtlpObject*;
using ZTLP_THREAD_PROCEDURE = uint32_t (*)(void* argument);

// Null for a size of 0 or when memory runs out. `kind` 1 is ordinary memory.
void* ZTLP_MemoryAllocate_TC(uint32_t kind, size_t size, uint32_t tag, uint32_t, uint32_t, uint32_t);
// 0, or 87 (invalid parameter) when the block is not one of this library's
// or carries another tag; a null pointer is 0 and does nothing.
uint32_t ZTLP_MemoryFree_TC(void* block, uint32_t tag, uint32_t, uint32_t, uint32_t);

// Starts `procedure(argument)` on a new thread; 0 with *handle set, or an
// error (the handle then null).
uint32_t ZTLP_ThreadCreate_cdecl_TC(ZTLP_HANDLE* handle, ZTLP_THREAD_PROCEDURE procedure, void* argument, uint32_t,
                                    uint32_t, uint32_t);
// Waits until the thread has ended or `timeoutMs` (ZTLP_INFINITE: no end)
// have passed on the process clock.
uint32_t ZTLP_WaitForSingleObject_TC(ZTLP_HANDLE handle, uint32_t timeoutMs, uint32_t, uint32_t, uint32_t);
// Events: manual-reset (stays set until reset) or auto-reset (a released
// waiter resets it). 0 with *handle set, or an error.
uint32_t ZTLP_CreateEvent_TC(ZTLP_HANDLE* handle, uint32_t manualReset, uint32_t initiallySet, uint32_t, uint32_t);
uint32_t ZTLP_SetEvent_TC(ZTLP_HANDLE handle, uint32_t, uint32_t);
uint32_t ZTLP_ResetEvent_TC(ZTLP_HANDLE handle, uint32_t, uint32_t);
// ZTLP_WaitForSingleObject_TC also waits for an event to be set. A thread
// started here that waits for an event counts as idle (see
// ZTLP_AwaitThreadsIdle) until the event is set or its time-out comes.

// Closes the handle; a thread still running is waited for first, so that no
// thread outlives its handle.
uint32_t ZTLP_CloseHandle_TC(ZTLP_HANDLE handle, uint32_t, uint32_t, uint32_t);
// Sleeps `ms` on the process clock.
void ZTLP_Sleep_TC(uint32_t ms);

// For hosts and tests that drive the clock by hand: waits (in real time, up
// to `limitMs`) until every thread started here has ended, sleeps in
// ZTLP_Sleep_TC or waits for an event that is not set, with its wake-up
// still ahead on the process clock; false when that did not happen in time.
bool ZTLP_AwaitThreadsIdle(uint32_t limitMs);
// The earliest wake-up on the process clock of the threads sleeping in
// ZTLP_Sleep_TC or waiting for an event with a time-out, or UINT64_MAX when
// none does.
uint64_t ZTLP_NextWakeUp();

// For tests: live blocks of a tag, and the frees refused so far.
size_t ZTLP_LiveBlocks(uint32_t tag);
size_t ZTLP_RefusedFrees();
}
