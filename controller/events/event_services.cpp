/*
 * Default implementations of the event services, plus the process-wide switch that picks between
 * an installed implementation and these defaults. Each default method traces through
 * EventServicesNotInstalled and returns a neutral value: null, false, 0, or 0x80000000 for the
 * history call. An atomic pointer holds the installed object. TheEventServices reads that pointer
 * on every call and falls back to a static default instance while it is null. InstallEventServices
 * swaps a new pointer in and returns the one it replaced, so a caller can put the previous object
 * back later.
 */
#include "controller/events/event_services.h"

#include <atomic>

#include "controller/events/event_trace.h"

namespace Vexo::Controller {
namespace {

// Writes one verbose message under kTraceFlagEventSeams, naming the operation, so that a neutral
// answer shows up in a trace.
void EventServicesNotInstalled(const char* operation) {
  EventTrace().Message(kTraceFlagEventSeams, Os::kTraceLevelVerbose, kTraceNoEventServices,
                       "{}: no event services installed, neutral answer", operation);
}

// The fallback object. It only has the base-class methods, so every answer it gives is one of the
// neutral values defined below.
EventServices g_defaults;
// Null means the defaults answer. A non-null pointer is not owned here, and the object must
// outlive every caller that uses it.
std::atomic<EventServices*> g_installed{nullptr};

}  // namespace

ProcessUserEntry* EventServices::AcquireProcessInfo(uint64_t /*processKey*/) {
  EventServicesNotInstalled("AcquireProcessInfo");
  return nullptr;
}

void EventServices::ReleaseProcessInfo(ProcessUserEntry* /*entry*/) { EventServicesNotInstalled("ReleaseProcessInfo"); }

bool EventServices::UpdateProcessInfo(uint64_t /*processKey*/, Os::HANDLE /*token*/) {
  EventServicesNotInstalled("UpdateProcessInfo");
  return false;
}

void EventServices::Housekeep(uint64_t /*processKey*/) { EventServicesNotInstalled("Housekeep"); }

IVexoInterface* EventServices::HostServiceProvider() {
  EventServicesNotInstalled("HostServiceProvider");
  return nullptr;
}

uint32_t EventServices::ControllerProcessId() {
  EventServicesNotInstalled("ControllerProcessId");
  return 0;
}

uint64_t EventServices::ResolveProcessUid(uint64_t /*processId*/) {
  EventServicesNotInstalled("ResolveProcessUid");
  return 0;
}

uint32_t EventServices::HistoryCollectRelated(std::span<const uint8_t, 16> /*md5*/,
                                              std::vector<AgentProcessEntry>& /*related*/) {
  EventServicesNotInstalled("HistoryCollectRelated");
  // Not a count: the default history answer is this fixed value, and the `related` vector is left
  // untouched.
  return 0x80000000;
}

uint64_t EventServices::FileRecordFlags(FileRecord* /*record*/) {
  EventServicesNotInstalled("FileRecordFlags");
  return 0;
}

void EventServices::SetFileRecordFlagBits(FileRecord* /*record*/, uint64_t /*bits*/) {
  EventServicesNotInstalled("SetFileRecordFlagBits");
}

uint64_t EventServices::PathRecordFlags(PathRecord* /*record*/) {
  EventServicesNotInstalled("PathRecordFlags");
  return 0;
}

void EventServices::SetPathRecordFlags(PathRecord* /*record*/, uint64_t /*bits*/) {
  EventServicesNotInstalled("SetPathRecordFlags");
}

bool EventServices::ProcessRecordStoreExists() {
  EventServicesNotInstalled("ProcessRecordStoreExists");
  return false;
}

void EventServices::SetProcessRecordFlags(std::span<const uint8_t, 16> /*md5*/, uint64_t /*bits*/) {
  EventServicesNotInstalled("SetProcessRecordFlags");
}

// The exchange is atomic and returns the previous pointer: null while the defaults were active.
// Passing null restores the defaults.
EventServices* InstallEventServices(EventServices* services) { return g_installed.exchange(services); }

EventServices& TheEventServices() {
  // The pointer is loaded on each call, so a reference a caller obtained before a later install
  // keeps naming the old object.
  EventServices* installed = g_installed.load();
  return installed != nullptr ? *installed : g_defaults;
}

}  // namespace Vexo::Controller
