// The sent-event section "Local\SentEV_1": per event id, the newest line the
// R15 log object kept for it and the decoration tail still waiting for the
// event's next line. Every R15 log object of the process that opens it
// shares the same two maps. It lives in a process-local registry with a user
// count (the first opener makes it, the last closer frees it), so nothing of
// it is reachable from another process; users hold it through a counted
// pointer, so a close never frees it under a caller still working on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace Vexo::Controller {

struct SentEventMaps {
  std::shared_mutex lock;
  // Event id -> the newest kept line, without its line end.
  std::map<uint64_t, std::string> sentLines;
  // Event id -> ";" A ";" B ";1" for the event's next line.
  std::map<uint64_t, std::string> pendingTails;
};

// The section's name, built once per process.
const std::string& SentEventSectionName();

// Counts a user in, making the maps for the first one.
std::shared_ptr<SentEventMaps> OpenSentEventMaps();
// Counts a user out; the last one lets the maps go (a caller still holding
// them keeps them until it is done).
void CloseSentEventMaps();
// The number of users counted in, for tests and traces.
uint32_t SentEventUsers();

}  // namespace Vexo::Controller
