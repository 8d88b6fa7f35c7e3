// The System event-log reader: once per service start it reads the boot,
// shutdown, sleep, hibernate and wake events that appeared since the last
// reported one (item 0x04026005), newest first, and sends them to the host
// as telemetry records 0x04026001, oldest first. The marker moves with each
// record sent and is stored at the end, so a restart sends nothing twice.
#pragma once

#include <cstdint>
#include <deque>

#include "monitor/tagged_allocator.h"

namespace Vexo::Monitor {

struct SystemEventRecord {
  uint32_t systemEventType = 0;  // 0 to 6
  int64_t timestamp = 0;         // seconds since 1970 UTC
  uint64_t recordId = 0;
  uint32_t bootMode = 0;  // only for type 2
};

using SystemEventQueue = std::deque<SystemEventRecord, TaggedAllocator<SystemEventRecord>>;

// Reads the log (binding the event-log functions by name) into the queue:
// events newer than the marker, newest at the front. False when the log
// could not be read; then the queue must not be sent.
bool LoadEventLogApi(uint64_t marker, SystemEventQueue* queue);

// The thread procedure; the argument is the guest.
uint32_t SystemEventThread(void* guest);

}  // namespace Vexo::Monitor
