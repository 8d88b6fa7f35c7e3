/*
 * Handlers for the clipboard, IOC-match, upload-result and script-rule notifications; each takes
 * the controller, the host notification and its code, and answers a status as int32. The clipboard
 * and IOC handlers make a heap operation whose reference a DataControlHeldOperation drops when the
 * handler returns. A clipboard operation is committed with nothing to do, queued, or acted on and
 * logged at once. The upload handler keeps its operation on the stack and only writes a line when
 * the result passes its checks. The script-rule handler copies named fields into a process record,
 * adds flags from the file and path records, and writes it to the log.
 */
#include "controller/core/dispatch/data_control_handlers.h"

#include <array>

#include "controller/core/dispatch/controller_object.h"
#include "controller/core/shared/core_trace.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/dispatch/notification_dispatch.h"
#include "controller/core/records/record_tables.h"
#include "controller/events/event_base.h"
#include "controller/events/event_registries.h"
#include "controller/events/notification_reads.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_records.h"
#include "controller/log/operation_log.h"
#include "controller/log/process_record_line.h"
#include "controller/log/script_file_lines.h"
#include "controller/operations/log_domains.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/operation_services.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// The only code the clipboard handler accepts; any other code gets kHandlerFailed back without an
// operation being made.
constexpr uint32_t kHandlerCodeClipboard = 0x200021;
constexpr uint32_t kHandlerFailed = 0x80000000;
constexpr uint32_t kUploadOriginRemote = 4;
constexpr uint32_t kUploadResultRefused = 0xB01;
constexpr int32_t kScriptRuleClassification = 30;
constexpr int32_t kScriptRuleActionAudit = 37;
constexpr int32_t kScriptRuleActionPlain = 1;
constexpr uint32_t kScriptRuleDetection = 0x28F6ED8;
// The flag sits in the upper half: 0x100 << 32 is 0x0000010000000000, so it cannot clash with
// flags in the low 32 bits.
constexpr uint64_t kScriptInteractiveFlag = uint64_t{0x100} << 32;

constexpr uint32_t kTraceDataControlHandler = 160;
constexpr uint32_t kTraceUploadSkipped = 161;
constexpr uint32_t kTraceScriptRuleAction = 162;

// The reference a handler holds on the operation it made.
class DataControlHeldOperation {
 public:
  // Takes over the reference from `new` without adding one; the operation must not be null, since
  // the destructor releases it unconditionally.
  explicit DataControlHeldOperation(COperationInfoBase* operation) : m_operation(operation) {}
  ~DataControlHeldOperation() { m_operation->Release(); }
  DataControlHeldOperation(const DataControlHeldOperation&) = delete;
  DataControlHeldOperation& operator=(const DataControlHeldOperation&) = delete;
  COperationInfoBase* operator->() const { return m_operation; }
  COperationInfoBase& operator*() const { return *m_operation; }

 private:
  COperationInfoBase* m_operation;
};

// A hash value of exactly N bytes as lower-case hex; empty otherwise.
template <size_t N>
std::u16string ScriptRuleHashText(HostNotification* notification, const char16_t* name) {
  // Only N of 16 or 32 compiles, because each span has a fixed extent that must match the array.
  std::array<uint8_t, N> bytes{};
  if (!ReadFixedExact(notification, name, bytes)) return {};
  if constexpr (N == 16) {
    return Md5ToHexW(std::span<const uint8_t, 16>(bytes));
  } else {
    return Sha256ToHexW(std::span<const uint8_t, 32>(bytes));
  }
}

}  // namespace

int32_t OnDataControlNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  if (code != kHandlerCodeClipboard) return static_cast<int32_t>(kHandlerFailed);
  DataControlHeldOperation operation(new COperationInfoClipboard(0, false, true));
  // A failed Init is returned as it is, with nothing queued, acted on or logged.
  const uint32_t status = operation->Init(notification, code);
  CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kTraceDataControlHandler,
                      "OnDataControlNotification {} -> {}", Os::Hex(code), Os::Hex(status));
  if (!OperationSucceeded(status)) return static_cast<int32_t>(status);
  const uint32_t kind = operation->GetKind();
  if (!operation->HasAct() && (kind == kOperationTypeNoPeCreated || kind == kOperationTypeNoPeRenamed ||
                               kind == kOperationTypeOnCreateProcess)) {
    // Operations of these three kinds that have no act only commit their event-log scope and are
    // neither queued nor logged.
    operation->GetEventLogScope().Commit(false);
  } else if (controller.QueuesStopped() || !RouteOperationToQueue(controller, &*operation)) {
    // Acted on at once; logged whatever the act answered.
    operation->Act();
    LogOperation(&*operation);
  }
  // The Init status is answered even when the operation went to a queue; the queue's handling does
  // not change it.
  return static_cast<int32_t>(status);
}

int32_t OnIocMatch(COrlendaController& /*controller*/, HostNotification* notification, uint32_t code) {
  // The raw pointer is kept only to reach TakeEvent on the derived type; the holder owns the
  // reference.
  auto* ioc = new COperationInfoIOC(0, true, true);
  DataControlHeldOperation operation(ioc);
  // The status stays kOperationNoEvent unless an event was made and its kind is an IOC match; only
  // then is it 0 and the operation logged.
  uint32_t status = kOperationNoEvent;
  ioc->TakeEvent(CreateEventForCode(notification, code));
  if (operation->GetEvent() != nullptr && operation->GetKind() == kOperationTypeIocMatch) {
    status = 0;
    LogOperation(&*operation);
  }
  return static_cast<int32_t>(status);
}

int32_t OnNotification300100c(COrlendaController& /*controller*/, HostNotification* notification, uint32_t code) {
  // The operation lives on the stack and is destroyed when the handler returns, so no reference
  // counting is involved.
  COperationInfoBase operation(0, true, true);
  const uint32_t status = operation.Init(notification, code);
  CEventBase* event = operation.GetEvent();
  // The result is skipped when Init failed, when there is no event, or when the inner MD5 matches
  // the marker, compared without case.
  if (!OperationSucceeded(status) || event == nullptr || EqualsNoCaseW(event->GetSrfInnerMd5(), kUploadMarkerMd5)) {
    CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kTraceUploadSkipped,
                        "upload result {} not reported ({})", Os::Hex(code), Os::Hex(status));
  } else if (event->GetSrfOrigin() == kUploadOriginRemote && event->GetSrfResult() != kUploadResultRefused &&
             IsSwitchModeZero(TheOperationServices().Configuration())) {
    // Written only for a remote origin (4), a result other than refused (0xB01), and a
    // configuration whose switch mode is zero.
    WriteFileUploadedLine(operation);
  }
  // The operation lives on this stack only: no reference is handed out.
  return static_cast<int32_t>(status);
}

// Each read's success is ignored, so a missing field leaves its zero or empty default in the
// record; the handler always answers 0.
int32_t OnScriptRuleAction(COrlendaController& /*controller*/, HostNotification* notification, uint32_t /*code*/) {
  ProcessLogRecord record;
  record.classification = kScriptRuleClassification;
  record.detectionCode = kScriptRuleDetection;
  uint8_t audit = 0;
  ReadFixedExact(notification, u"GlobalAudit", audit);
  // A non-zero GlobalAudit gives result 37; zero or a missing field gives 1.
  record.resultCode = audit != 0 ? kScriptRuleActionAudit : kScriptRuleActionPlain;
  uint32_t ruleAction = 0;
  // The rule action goes only into the trace message, not into the record.
  ReadFixedExact(notification, u"ScriptRuleAction", ruleAction);
  record.processPath = ReadNonEmptyText(notification, u"ProcessPath");
  record.processMd5 = ScriptRuleHashText<16>(notification, u"Md5");
  record.processBlake2s = ScriptRuleHashText<32>(notification, u"BLAKE2S");
  record.processSha256 = ScriptRuleHashText<32>(notification, u"SHA256");
  uint64_t processId = 0;
  uint64_t threadId = 0;
  ReadFixedExact(notification, u"ProcessPID", processId);
  ReadFixedExact(notification, u"ProcessTID", threadId);
  record.processId = processId;
  // The thread id is read as 64 bits and cut to the low 32: 0x100000004 becomes 4.
  record.threadId = static_cast<uint32_t>(threadId);
  record.objectPath = ReadNonEmptyText(notification, u"Path");
  record.objectMd5 = ScriptRuleHashText<16>(notification, u"ScriptMd5");
  record.objectBlake2s = ScriptRuleHashText<32>(notification, u"ScriptBlake2s");
  record.objectSha256 = ScriptRuleHashText<32>(notification, u"ScriptSHA256");
  uint8_t interactive = 0;
  ReadFixedExact(notification, u"ScriptIsInteractive", interactive);
  record.user = ReadNonEmptyText(notification, u"UserName");
  record.commandLine = ReadNonEmptyText(notification, u"ProcessCMDLine");
  record.owner = ReadNonEmptyText(notification, u"ScriptOwner");
  record.ruleId = ReadNonEmptyText(notification, u"ScriptRuleID");

  // The process's flags from its file record, the script's from its path
  // record when that existed before.
  if (!record.processPath.empty()) {
    FileRecord* file = nullptr;
    // Flags are taken only when a record is found, and the record is released unchanged.
    if (FindFileRecordByPath(record.processPath, &file) >= 0 && file != nullptr) {
      record.processFlags = FileRecordFlags(*file);
      ReleaseFileRecord(file, kReleaseUnchanged);
    }
  }
  if (RecordTableSet* tables = ControllerLibrary().recordTables.get();
      tables != nullptr && !record.objectPath.empty()) {
    PathRecord* path = nullptr;
    uint8_t found = 0;
    // This call can create a path record; `found` tells whether it existed before, and the flags
    // of a newly made record are not used.
    if (tables->FindOrCreatePathRecord(&path, 0, &found, HashPathKey(record.objectPath)) >= 0 && path != nullptr) {
      if (found != 0) record.objectFlags = PathRecordFlags(*path);
      ReleasePathRecord(path, kReleaseUnchanged);
    }
  }
  // Set after the path flags so that it holds even when no path record was found.
  if (interactive != 0) record.objectFlags |= kScriptInteractiveFlag;
  CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kTraceScriptRuleAction,
                      "script rule action {} on {} (rule {})", ruleAction, record.objectPath, record.ruleId);
  if (COrlendaLog* log = TheLogObject(); log != nullptr) {
    // A null notification is logged with event id 0.
    WriteProcessRecordLine(*log, record, notification != nullptr ? notification->GetEventId() : 0);
    // The agent's log sink is told that a behaviour line was written, so
    // that it delivers it without waiting.
    if (AgentLogInterface* sink = log->LogSink(); sink != nullptr && sink->RequestDelivery != nullptr) {
      sink->RequestDelivery(kRecordTypeEvent);
    }
  }
  return 0;
}

}  // namespace Vexo::Controller
