/*
 * Answers the agent path service's two checks, forwards record-store finds, and runs the
 * target-file analysis for an operation. PathService is the common gate: a missing table, an
 * unbound service or version 0 all give null, which the checks turn into kAgentInterfaceTooOld.
 * The library-level overloads hold an InFlightCall on the library's calls before reading its
 * table. RequestTargetAnalysis fills a FileKnowledgeRecord from the host's analysis and writes its
 * results back to the operation and its object record.
 */
#include "controller/core/shared/agent_path_checks.h"

#include <string_view>

#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/events/event_base.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/classification_codes.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {
namespace {

constexpr int32_t kAgentInterfaceTooOld = static_cast<int32_t>(0x80000109u);
constexpr int32_t kCheckFalse = static_cast<int32_t>(0x80000000u);
constexpr uint32_t kNetworkSourceStoreVersion = 8;
constexpr uint32_t kTargetRequestKind = 25;
constexpr uint32_t kTargetRequestOptions = 4;
constexpr uint32_t kClassificationOfTarget = 29;
constexpr uint32_t kClassificationField = 3;

void Trace(std::string_view format, const Os::TraceArg& first = Os::TraceArg(nullptr),
           const Os::TraceArg& second = Os::TraceArg(nullptr)) {
  CoreTrace().Message(kCoreTraceAgentStore, Os::kTraceLevelVerbose, kCoreTraceAgentPath, format, first, second);
}

const AgentPathService* PathService(const AgentInterfaceTable* table) {
  // A version 0 service counts as unbound, so callers never call through an old table.
  if (table == nullptr || table->pathService == nullptr || table->pathServiceVersion < 1) return nullptr;
  return table->pathService;
}

// "\\?\" and "\??\" prefixes are the agent's to add.
const char16_t* WithoutLongPathPrefix(const char16_t* path) {
  const std::u16string_view text(path);
  // "\\?\C:\a" becomes "C:\a"; "\\server\share" is passed unchanged because its third unit is not
  // '?'.
  if (text.starts_with(u"\\\\?\\") || text.starts_with(u"\\??\\")) return path + 4;
  return path;
}

}  // namespace

int32_t AgentCheckPath(const AgentInterfaceTable* table, const char16_t* path) {
  const AgentPathService* service = PathService(table);
  // The service is checked before the path, so a null path without a service answers too-old, not
  // false.
  if (service == nullptr || service->IsPathKnown == nullptr) return kAgentInterfaceTooOld;
  if (path == nullptr) return kCheckFalse;
  return service->IsPathKnown(WithoutLongPathPrefix(path)) != 0 ? 0 : kCheckFalse;
}

int32_t AgentCheckState(const AgentInterfaceTable* table) {
  Trace("AgentCheckState");
  const AgentPathService* service = PathService(table);
  if (service == nullptr || service->IsReady == nullptr) return kAgentInterfaceTooOld;
  return service->IsReady() != 0 ? 0 : kCheckFalse;
}

int32_t AgentCheckPath(const char16_t* path) {
  // The table lives until the finalisation, which waits for calls in flight.
  const InFlightCall call(ControllerLibrary().calls);
  // When the guard refuses the call, the table is never read.
  if (!call) return kAgentInterfaceTooOld;
  return AgentCheckPath(ControllerLibrary().agentInterfaces.get(), path);
}

int32_t AgentCheckState() {
  const InFlightCall call(ControllerLibrary().calls);
  if (!call) return kAgentInterfaceTooOld;
  return AgentCheckState(ControllerLibrary().agentInterfaces.get());
}

int32_t StoreFindPath(const AgentInterfaceTable& table, uint32_t* id, uint8_t existingOnly, uint8_t* found,
                      uint32_t keyLow, uint32_t keyHigh) {
  // The store takes the two key halves first and the id and flags after them.
  return table.recordStore->StoreFindPath(keyLow, keyHigh, id, existingOnly, found);
}

int32_t StoreFindDataControl(const AgentInterfaceTable& table, uint32_t* id, uint8_t existingOnly, uint8_t* found,
                             uint32_t keyLow, uint32_t keyHigh) {
  return table.recordStore->StoreFindDataControl(keyLow, keyHigh, id, existingOnly, found);
}

int32_t StoreFindNetworkSource(const AgentInterfaceTable& table, uint32_t* id, uint8_t existingOnly, uint8_t* found,
                               uint32_t keyLow, uint32_t keyHigh) {
  // Only this find checks the store's version, because the store must be version 8 or later.
  if (table.recordStore == nullptr || table.recordStoreVersion < kNetworkSourceStoreVersion) {
    return kAgentInterfaceTooOld;
  }
  return table.recordStore->StoreFindNetworkSource(keyLow, keyHigh, id, existingOnly, found);
}

uint8_t RequestTargetAnalysis(COperationInfoBase* operation) {
  if (operation == nullptr) return 0;
  Trace("RequestTargetAnalysis: entered");
  FileKnowledgeRecord record;
  InitFileKnowledgeRecord(record);
  CEventBase* event = operation->GetEvent();
  // Without an event, an empty path is sent.
  const std::u16string path = event != nullptr ? event->GetTargetPath() : std::u16string();
  // A null token is the event's user token; without an event there is none.
  const uint32_t status =
      operation->RequestHostAnalysis(path, kTargetRequestKind, kTargetRequestOptions, record, nullptr);
  // On failure the record is not used: the answer is 0 and no data-control values reach the
  // operation.
  if (Failed(status)) {
    Trace("RequestTargetAnalysis: the request failed with {}", Os::Hex(status));
    return 0;
  }
  const uint8_t source = MapClassificationSource(record.mwClass, record.mwType);
  // Only source 1 with an object record marks that record; any other source still passes its
  // data-control values.
  if (FileRecord* target = operation->GetObjectRecord(); source == 1 && target != nullptr) {
    OperationServices& services = TheOperationServices();
    services.SetFileRecordState(target, 1);
    // The classification field is written only when the record does not already hold 29.
    if (services.FileRecordClass(target) != kClassificationOfTarget) {
      services.SetFileRecordNumber(target, kClassificationField, kClassificationOfTarget);
    }
  }
  // These values are set whatever the source, 0 included.
  operation->SetDataControlValues(record.resultFields26to30);
  Trace("RequestTargetAnalysis: source {}", source);
  return source;
}

}  // namespace Vexo::Controller
