// The maker's events: Windows-style events reached through 32-bit handles.
// Waits follow the installed clock of platform/os, so a test ends a long
// time-out by advancing its manual clock.
#pragma once

#include <cstdint>

// What PCreateEvent answers when it cannot make an event; also the value that
// callers keep in a handle field that holds no event.
inline constexpr uint32_t kNoEventHandle = 0xFFFFFFFF;

// PWaitEvent answers.
inline constexpr uint32_t kEventWaitSignaled = 0;
inline constexpr uint32_t kEventWaitTimeout = 0x102;
inline constexpr uint32_t kEventWaitFailed = 0xFFFFFFFF;

// A time-out without end.
inline constexpr uint32_t kEventWaitInfinite = 0xFFFFFFFF;

// A new event: manual reset when manualReset is non-zero (it stays set until
// reset and releases every waiter), otherwise automatic (each set releases
// one waiter); set at once when initialState is non-zero. Security
// attributes and names are not supported: both must be null.
uint32_t PCreateEvent(const void* securityAttributes, int32_t manualReset, int32_t initialState, const char16_t* name);

// False for a handle that names no event.
bool PSetEvent(uint32_t event);
bool PResetEvent(uint32_t event);

// Waits until the event is set or timeoutMs have passed on the installed
// clock (0 only tests it).
uint32_t PWaitEvent(uint32_t event, uint32_t timeoutMs);

// Closes an event handle; a thread still waiting on it keeps waiting on the
// event until it is set or its time-out ends.
bool PCloseHandle(uint32_t event);
