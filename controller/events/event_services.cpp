#include "controller/events/event_services.h"

#include <atomic>

#include "controller/events/event_trace.h"

namespace Vexo::Controller {
namespace {

void NotWired(const char* operation) {
  EventTrace().Message(kTraceFlagEventSeams, Os::kTraceLevelInformation, kTraceSeamNotWired,
                       "{}: not wired yet, nothing done", operation);
}

EventServices g_defaults;
std::atomic<EventServices*> g_installed{nullptr};

}  // namespace

ProcessUserEntry* EventServices::AcquireProcessInfo(uint64_t /*processKey*/) {
  NotWired("AcquireProcessInfo");
  return nullptr;
}

void EventServices::ReleaseProcessInfo(ProcessUserEntry* /*entry*/) { NotWired("ReleaseProcessInfo"); }

bool EventServices::UpdateProcessInfo(uint64_t /*processKey*/, Os::HANDLE /*token*/) {
  NotWired("UpdateProcessInfo");
  return false;
}

void EventServices::Housekeep(uint64_t /*processKey*/) { NotWired("Housekeep"); }

IVexoInterface* EventServices::HostServiceProvider() {
  NotWired("HostServiceProvider");
  return nullptr;
}

uint32_t EventServices::ControllerProcessId() {
  NotWired("ControllerProcessId");
  return 0;
}

uint64_t EventServices::ResolveProcessUid(uint64_t /*processId*/) {
  NotWired("ResolveProcessUid");
  return 0;
}

uint32_t EventServices::HistoryCollectRelated(std::span<const uint8_t, 16> /*md5*/,
                                              std::vector<AgentProcessEntry>& /*related*/) {
  NotWired("HistoryCollectRelated");
  return 0x80000000;
}

uint64_t EventServices::FileRecordFlags(FileRecord* /*record*/) {
  NotWired("FileRecordFlags");
  return 0;
}

void EventServices::SetFileRecordFlagBits(FileRecord* /*record*/, uint64_t /*bits*/) {
  NotWired("SetFileRecordFlagBits");
}

uint64_t EventServices::PathRecordFlags(PathRecord* /*record*/) {
  NotWired("PathRecordFlags");
  return 0;
}

void EventServices::SetPathRecordFlags(PathRecord* /*record*/, uint64_t /*bits*/) { NotWired("SetPathRecordFlags"); }

bool EventServices::ProcessRecordStoreExists() {
  NotWired("ProcessRecordStoreExists");
  return false;
}

void EventServices::SetProcessRecordFlags(std::span<const uint8_t, 16> /*md5*/, uint64_t /*bits*/) {
  NotWired("SetProcessRecordFlags");
}

EventServices* InstallEventServices(EventServices* services) {
  return g_installed.exchange(services);
}

EventServices& TheEventServices() {
  EventServices* installed = g_installed.load();
  return installed != nullptr ? *installed : g_defaults;
}

}  // namespace Vexo::Controller
