/*
 * Maps 32-bit handles to clock events held as shared pointers in one locked table. Set, reset and
 * wait look the event up under the lock and act on it after the lock is released, so a long wait
 * blocks no other call.
 */
#include "platform/maker/kvlalloc/event.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/os/clock.h"
#include "platform/os/clock_event.h"

namespace {

using Vexo::Os::ClockEvent;

struct EventTable {
  std::mutex lock;
  // Shared so that a wait outlives a close of its handle.
  std::unordered_map<uint32_t, std::shared_ptr<ClockEvent>> events;
  uint32_t lastHandle = 0;

  // Must be called with the lock held; Find, by contrast, takes the lock itself.
  uint32_t NewHandle() {
    do {
      ++lastHandle;
    } while (lastHandle == 0 || lastHandle == kNoEventHandle || events.contains(lastHandle));
    return lastHandle;
  }

  std::shared_ptr<ClockEvent> Find(uint32_t handle) {
    std::lock_guard hold(lock);
    const auto found = events.find(handle);
    return found != events.end() ? found->second : nullptr;
  }
};

EventTable& TheTable() {
  static EventTable table;
  return table;
}

}  // namespace

uint32_t PCreateEvent(const void* securityAttributes, int32_t manualReset, int32_t initialState, const char16_t* name) {
  if (securityAttributes != nullptr || name != nullptr) {
    return kNoEventHandle;
  }
  auto event =
      std::make_shared<ClockEvent>(manualReset != 0 ? ClockEvent::ResetMode::Manual : ClockEvent::ResetMode::Auto,
                                   initialState != 0);
  EventTable& table = TheTable();
  std::lock_guard hold(table.lock);
  const uint32_t handle = table.NewHandle();
  table.events.emplace(handle, std::move(event));
  return handle;
}

bool PSetEvent(uint32_t event) {
  const auto found = TheTable().Find(event);
  if (found == nullptr) {
    return false;
  }
  found->Set();
  return true;
}

bool PResetEvent(uint32_t event) {
  const auto found = TheTable().Find(event);
  if (found == nullptr) {
    return false;
  }
  found->Reset();
  return true;
}

uint32_t PWaitEvent(uint32_t event, uint32_t timeoutMs) {
  const auto found = TheTable().Find(event);
  if (found == nullptr) {
    return kEventWaitFailed;
  }
  // Translates this interface's infinite value to the clock's own constant; every other value
  // passes through as milliseconds.
  const uint32_t timeout = timeoutMs == kEventWaitInfinite ? Vexo::Os::kInfinite : timeoutMs;
  return found->Wait(timeout) == Vexo::Os::WaitResult::Signaled ? kEventWaitSignaled : kEventWaitTimeout;
}

bool PCloseHandle(uint32_t event) {
  EventTable& table = TheTable();
  std::lock_guard hold(table.lock);
  // Dropping the table's pointer destroys the event only when no wait still holds its own copy.
  return table.events.erase(event) != 0;
}
