// The clipboard, mail and IOC members of the data-control family, and the
// clipboard state a copy leaves for the paste that follows it.
#include <mutex>

#include "controller/events/event_base.h"
#include "controller/events/event_registries.h"
#include "controller/operations/data_control_port.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_lookups.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/operation_kind_table.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/path_service_analysis.h"
#include "controller/rules/data_control_manager.h"
#include "controller/util/paths/path_name_checks.h"
#include "managers/config_access.h"

namespace Vexo::Controller {
namespace {

// Configuration item read by `MailItemTrue` to decide whether copies to the clipboard are handled
// at all.
constexpr uint32_t kMailItemClipboardControl = 0x01012042;
// The two mail items below are read together: either one switches on in-memory attachment handling
// and kind-301 logging, but only the second allows the path-service route.
constexpr uint32_t kMailItemAttachments = 0x01012044;
constexpr uint32_t kMailItemAttachmentContent = 0x01012046;
constexpr uint32_t kMailItemPathServiceExtensions = 0x01012041;
constexpr uint32_t kMailFailed = 0x80000000;
// An all-ones value handed to `SetEventTime` in `Init`.
constexpr uint64_t kMailCurrentTime = ~uint64_t{0};
constexpr uint8_t kMailPathServiceForce = 1;

// Guards `g_clipboardState`; both accessors take it, so a reader never sees a copy half written.
std::mutex g_clipboardStateLock;
ClipboardState g_clipboardState;

// A missing configuration, a failed read and a false value all count as off, so every switch here
// defaults to off.
bool MailItemTrue(uint32_t item) {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr && GetConfigBoolValue(configuration, 0, item, &on) == 0 && on;
}

}  // namespace

// Replaces the whole state, so each copy, even an empty one, drops what the previous copy left.
void StoreClipboardState(ClipboardState state) {
  std::lock_guard hold(g_clipboardStateLock);
  g_clipboardState = std::move(state);
}

// Returns a copy taken under the lock, so the caller may use it after another copy replaces the
// shared state.
ClipboardState ReadClipboardState() {
  std::lock_guard hold(g_clipboardStateLock);
  return g_clipboardState;
}

// Returns `kOperationNotHandled` with clipboard control off, `kOperationNoEvent` without an event,
// else the analysis status, or 0 when nothing was analysed.
uint32_t COperationInfoClipboard::FillClipboardCopy() {
  if (!MailItemTrue(kMailItemClipboardControl)) return kOperationNotHandled;
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  ClipboardState state;
  state.held = 1;
  state.sourceImagePath = event->GetImagePath();
  state.sourceProcessKey = event->GetProcessKey();
  state.sourceThreadKey = event->GetThreadKey();
  const char* data = event->GetClipboardText();
  // The length is read only when the text pointer is set; a null text gives size 0, which skips
  // the analysis but still stores a held state with `confidential` 0.
  const uint32_t size = data != nullptr ? event->GetClipboardTextLength() : 0;
  state.dataSize = size;
  uint32_t status = 0;
  if (size != 0) {
    // The copy is analysed on a record of the operation's own, in no table.
    OperationServices& services = TheOperationServices();
    DataControlRecord* record = services.MakeOwnDataControlRecord(0, u"");
    if (record != nullptr) {
      SetDataControlRecord(record, false);
      bool has = false;
      // Only the confidential answer is asked for; the second-analysis output is passed as null.
      status = AnalyzeDataControlBuffer(u"", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), size),
                                        &has, nullptr);
      if (OperationSucceeded(status) && has) {
        // The record's text is taken here because the record is freed a few lines below.
        state.confidential = 1;
        state.recordText = TheDataControlPort().Text(record);
      }
      // The operation lets go of the record before its block is cleared and the record freed, so
      // it never points at a freed record.
      SetDataControlRecord(nullptr, false);
      TheDataControlPort().SetBlock(record, {});
      services.FreeOwnDataControlRecord(record);
    }
  }
  StoreClipboardState(std::move(state));
  return status;
}

// The operation's event is made from the notification and code, then the kind table's fill for the
// event's operation type runs; a kind without a fill succeeds with 0.
uint32_t COperationInfoMAPI::Init(HostNotification* notification, uint32_t code) {
  AdoptEvent(CreateEventForCode(notification, code));
  CEventBase* event = GetEvent();
  if (event == nullptr) return kMailFailed;
  SetEventTime(kMailCurrentTime);
  const OperationKindEntry* entry = FindOperationKind(static_cast<int32_t>(event->GetOperationType()));
  if (entry == nullptr) return kMailFailed;
  return entry->fill != nullptr ? entry->fill(*this) : 0;
}

uint32_t COperationInfoMAPI::FillMapiAttachment() {
  if (TheOperationServices().Configuration() == nullptr) return kOperationNotHandled;
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  const std::u16string& target = event->GetTargetPath();
  // With either attachment item on and a host-analysis extension, the attachment is analysed in
  // memory and the other checks are skipped.
  if ((MailItemTrue(kMailItemAttachments) || MailItemTrue(kMailItemAttachmentContent)) &&
      IsHostAnalysisExtension(target)) {
    m_inMemoryAttachment = 1;
    return 0;
  }
  // Otherwise only the content item allows the path-service route, and only for an extension in
  // that item's list; for example, attachments on, content off and no host-analysis extension
  // gives `kOperationNotHandled`.
  if (!MailItemTrue(kMailItemAttachmentContent)) return kOperationNotHandled;
  CDataControlMngr* manager = TheDataControlManager();
  if (manager != nullptr &&
      manager->IsExtensionInList(kMailItemPathServiceExtensions, FileExtensionWithoutDot(target))) {
    m_inMemoryAttachment = 0;
    return 0;
  }
  return kOperationNotHandled;
}

uint32_t COperationInfoMAPI::ActMapiAttachment() {
  CEventBase* event = GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  const std::u16string& target = event->GetTargetPath();
  // Existing-only is 0, so a record is made when none exists; the confidential outputs are not
  // wanted here.
  const uint32_t status = FindDataControlInfo(target, nullptr, nullptr, 0);
  if (!OperationSucceeded(status) || GetDataControlRecord() == nullptr) return status;
  if (m_inMemoryAttachment != 0) {
    SetDataControlRecord(GetDataControlRecord(), false);
    const uint8_t* data = event->GetMailBodyData();
    const uint32_t size = event->GetMailBodySize();
    // Missing or empty body data leaves the record unanalysed and returns the lookup's status.
    if (data == nullptr || size == 0) return status;
    return AnalyzeDataControlBuffer(target, std::span<const uint8_t>(data, size), nullptr, nullptr);
  }
  // The attachment's file through the agent's path service, forced; a
  // failed analysis leaves the record without its analysis marks.
  FileKnowledgeRecord answer;
  // The answer is initialised before the path service writes into it.
  InitFileKnowledgeRecord(answer);
  AnalyzeWithPathService(target, answer, kMailPathServiceForce);
  DataControlRecord* record = GetDataControlRecord();
  const bool applied = OperationSucceeded(ApplyDataControlAnalysis(record, answer));
  DataControlPort& port = TheDataControlPort();
  // Both values are read from the record whatever the apply gave; the apply outcome is passed
  // separately so `UpdateMarkFlags` can tell them apart.
  const bool has = BlockHoldsConfidentialInfo(port.Block(record));
  const bool second = port.SecondAnalysisByte(record) != 0;
  // The result is `UpdateMarkFlags`'s byte widened to a status, not an analysis status code.
  return UpdateMarkFlags(applied, has, second, false, nullptr);
}

bool COperationInfoMAPI::ShouldLogDataControl() {
  return MailItemTrue(kMailItemAttachments) || MailItemTrue(kMailItemAttachmentContent);
}

// 0 when the port wrote the line, else `kMailFailed`.
uint32_t COperationInfoMAPI::WriteDataControlLog() {
  return TheDataControlPort().WriteDataControlMessageLine(*this) ? 0 : kMailFailed;
}

}  // namespace Vexo::Controller
