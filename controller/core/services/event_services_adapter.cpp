#include "controller/core/services/event_services_adapter.h"

#include <algorithm>

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/records/hash_state_records.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/process_history_queries.h"
#include "controller/core/dispatch/process_identity.h"
#include "controller/core/records/record_tables.h"
#include "controller/events/event_services.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {
namespace {

class EventServicesAdapter final : public EventServices {
 public:
  ProcessUserEntry* AcquireProcessInfo(uint64_t processKey) override {
    COrlendaController* controller = ControllerLibrary().controller.get();
    return controller != nullptr ? static_cast<ProcessUserEntry*>(controller->AcquireProcessInfo(processKey)) : nullptr;
  }

  void ReleaseProcessInfo(ProcessUserEntry* entry) override {
    if (entry == nullptr) return;
    ControllerLibraryState& library = ControllerLibrary();
    if (library.controller != nullptr) {
      library.controller->ReleaseProcessInfo(entry);
      return;
    }
    // An event that outlives the controller still gives its entry back to
    // where it came from.
    if (ChosenGeneration() == ControllerGeneration::R16) {
      ReleaseHostProcessInfo(entry);
    } else if (library.processUserCache != nullptr) {
      library.processUserCache->ReleaseEntry(&entry, false);
    }
  }

  bool UpdateProcessInfo(uint64_t processKey, Os::HANDLE token) override {
    COrlendaController* controller = ControllerLibrary().controller.get();
    return controller != nullptr && controller->UpdateProcessInfo(processKey, token);
  }

  // The host interface of the initialisation, through which the events
  // reach the host's process history.
  IVexoInterface* HostServiceProvider() override { return ControllerLibrary().host; }

  uint64_t ResolveProcessUid(uint64_t processId) override {
    // A process first met here gets its creation rebuilt and logged.
    return Controller::ResolveProcessUid(false, nullptr, processId);
  }

  void Housekeep(uint64_t processKey) override {
    if (COrlendaController* controller = ControllerLibrary().controller.get(); controller != nullptr) {
      controller->Housekeep(processKey);
    }
  }

  // The history's records of a content: a record's detail flag says it was
  // written from another machine, its 16 bytes and their count are then the
  // peer's address, and its texts C and D the peer's host and user.
  uint32_t HistoryCollectRelated(std::span<const uint8_t, 16> md5, std::vector<AgentProcessEntry>& related) override {
    const ControllerLibraryState& library = ControllerLibrary();
    if (library.processHistory.service == nullptr || library.processHistory.unavailable.load()) return 0x80000000;
    auto* history = static_cast<ProcessHistoryService*>(library.processHistory.service.get());
    std::vector<HistoryRecordItem> items;
    const int32_t status = Controller::HistoryCollectRelated(history, md5.data(), items);
    related.reserve(related.size() + items.size());
    for (HistoryRecordItem& item : items) {
      AgentProcessEntry entry;
      entry.firstFlag = item.positive ? 1 : 0;
      entry.imagePath = std::move(item.textA);
      entry.time = item.fileTime;
      entry.record = VexoPtr<IVexoInterface>(item.process.get());
      entry.remoteFlag = item.detailFlag ? 1 : 0;
      entry.address = item.hash;
      entry.addressLength = std::min<uint32_t>(item.detailValue, 16);
      entry.peerHost = std::move(item.textC);
      entry.peerUser = std::move(item.textD);
      entry.thirdText = std::move(item.textB);
      related.push_back(std::move(entry));
    }
    return static_cast<uint32_t>(status);
  }

  // The flag words of the record tables' file and path records.
  uint64_t FileRecordFlags(FileRecord* record) override { return FileRecordFlagsOf(record); }
  void SetFileRecordFlagBits(FileRecord* record, uint64_t bits) override { SetFileRecordFlagWord(record, bits); }
  uint64_t PathRecordFlags(PathRecord* record) override { return PathRecordFlagsOf(record); }
  void SetPathRecordFlags(PathRecord* record, uint64_t bits) override { SetPathRecordFlagWord(record, bits); }

  // The content-wide hash-state records live in the record tables.
  bool ProcessRecordStoreExists() override { return ControllerLibrary().recordTables != nullptr; }
  void SetProcessRecordFlags(std::span<const uint8_t, 16> md5, uint64_t bits) override {
    const uint32_t words[2] = {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
    Controller::SetProcessRecordFlags(ControllerLibrary().recordTables.get(), md5.data(), words);
  }
};

EventServicesAdapter g_services;

}  // namespace

EventServices& TheEventServicesAdapter() { return g_services; }

}  // namespace Vexo::Controller
