/*
 * Routes each notification code to a handler and runs the generic path with its completion. A
 * DispatchMap, a vector of code and handler-id rows kept sorted by code, is built from the
 * notification table's fixed rows plus the behaviour codes. It is installed behind a sharded
 * shared mutex; DispatchNotification copies the handler id out under a shared hold and then calls
 * the kHandlers function indexed by that id. HandleGenericNotification reads "OLEvent" once,
 * builds the operation class that record chooses, filters Citrix infrastructure, records
 * installers and analyses the operation when protection is on. It finishes in CompletionTail,
 * which commits as not logged, queues, or acts and logs according to its form.
 * RouteOperationToQueue picks the controller queue by kind and falls back to the async-operation
 * queue.
 */
#include "controller/core/dispatch/notification_dispatch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "controller/core/dispatch/action_result_handlers.h"
#include "controller/core/dispatch/antivirus_handlers.h"
#include "controller/core/dispatch/behaviour_code_handlers.h"
#include "controller/core/dispatch/controller_analysis_environment.h"
#include "controller/core/dispatch/controller_object.h"
#include "controller/core/dispatch/dispatch_trace.h"
#include "controller/core/dispatch/data_control_handlers.h"
#include "controller/core/dispatch/event_kind_mapping.h"
#include "controller/core/dispatch/event_writing_handlers.h"
#include "controller/core/monitors/network_attack_tracker.h"
#include "controller/operations/citrix_infrastructure.h"
#include "controller/operations/operation_data_control.h"
#include "controller/operations/operation_info.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/system/ol_event_cursor.h"
#include "controller/util/text/process_locale.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "framework/sharded_shared_mutex.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

using H = NotificationHandlerId;
using NotificationHandler = int32_t (*)(COrlendaController& controller, HostNotification* notification, uint32_t code);

// The agent's reset of the remote-login attack tracking.
int32_t OnNetworkAttackNotification(COrlendaController& /*controller*/, HostNotification* /*notification*/,
                                    uint32_t /*code*/) {
  // The shared_ptr copy keeps the tracker alive while ResetAll runs. Without a tracker nothing is
  // done, and the result is 0 either way.
  if (const std::shared_ptr<NetworkAttackTracker> tracker = TheNetworkAttackTracker()) tracker->ResetAll();
  return 0;
}

// Each handler id's function and its name as the controller calls it, in
// the order of the ids.
struct HandlerRow {
  NotificationHandlerId id;
  const char* name;
  // The None row's null function is why DispatchNotification returns before calling the handler
  // for H::None.
  NotificationHandler function;  // null: the code is ignored
};
// Row i must carry id i, because HandlerOf indexes this array by id.
constexpr HandlerRow kHandlers[] = {
    {H::None, "none", nullptr},
    {H::Generic, "HandleGenericNotification", HandleGenericNotification},
    {H::DataControl, "OnDataControlNotification", OnDataControlNotification},
    {H::ActionResult, "OnActionResult", OnActionResult},
    {H::ScriptRuleAction, "OnScriptRuleAction", OnScriptRuleAction},
    {H::AvOneTimeResult, "OnAvOneTimeResult", OnAvOneTimeResult},
    {H::InterceptionQuery, "OnInterceptionQuery", OnInterceptionQuery},
    {H::AvNotification, "OnAvNotification", OnAvNotification},
    {H::AvTimedNotification, "OnAvTimedNotification", OnAvTimedNotification},
    {H::IocMatch, "OnIocMatch", OnIocMatch},
    {H::UploadResult, "OnNotification300100c", OnNotification300100c},
    {H::NotifyError, "OnNotifyError", OnNotifyError},
    {H::AntiExploitResult, "OnAntiExploitResult", OnAntiExploitResult},
    // Forwards to the generic handler and does nothing else.
    {H::DpifRuleMatch, "OnNotification200027", HandleGenericNotification},
    {H::PlainEvent, "OnPlainEventNotification", OnPlainEventNotification},
    {H::MailNotification, "OnMailNotification", OnMailNotification},
    {H::NetworkAttack, "OnNetworkAttackNotification", OnNetworkAttackNotification},
    {H::RemediationAction, "OnNotification100030", OnNotification100030},
    {H::HashNotification, "OnHashNotification", OnHashNotification},
    {H::SystemEvent, "OnSystemEvent", OnSystemEvent},
    {H::DecoyDetection, "OnNotification4033001", OnNotification4033001},
    {H::Injection, "OnInjectionNotification", OnInjectionNotification},
    {H::AntiExploitNotification, "OnAntiExploitNotification", OnAntiExploitNotification},
};

// Checks that every row sits at its id's index and that the last id is AntiExploitNotification. A
// new id must get its row in the matching position.
constexpr bool HandlersFollowTheirIds() {
  for (size_t i = 0; i < std::size(kHandlers); ++i) {
    if (static_cast<size_t>(kHandlers[i].id) != i) return false;
  }
  return std::size(kHandlers) == static_cast<size_t>(H::AntiExploitNotification) + 1;
}
static_assert(HandlersFollowTheirIds(), "one handler row per id, in the order of the ids");

// No bounds check. This relies on the static_assert above and on ids never exceeding
// AntiExploitNotification.
const HandlerRow& HandlerOf(NotificationHandlerId handler) { return kHandlers[static_cast<size_t>(handler)]; }

// The mail code selects the MAPI class whatever the record says.
constexpr uint32_t kCodeMail = 0x200033;
// Connection-close notifications are dropped before Init when configuration item
// kExItemConnectionCloseOff is on.
constexpr uint32_t kCodeConnectionClose = 0x20001F;
constexpr uint32_t kItemConnectionCloseOff = 0x0101600A;
constexpr uint32_t kItemProtection = 0x01012011;
// When this bit of the decision word is set after analysis, HandleGenericNotification skips the
// completion tail.
constexpr uint32_t kDecisionDeferredAct = 1;
// Compared upper-cased against the acting process's canonical path. Explorer's IC opens are never
// queued.
constexpr char16_t kExplorerCanonical[] = u"3|WINDOWS|\\explorer.exe";

// The installed map. Every notification finds its handler in it, from many
// threads at once: the look-up copies the handler out under a shared hold
// (no count is taken on the map, whose line every thread would write);
// installing and clearing take the hold exclusive.
ShardedSharedMutex g_dispatchLock;
// Only ever replaced whole, under the exclusive hold. Readers never see a map being modified.
std::unique_ptr<const DispatchMap> g_dispatchMap;

bool ProtectionOn() {
  IConfigurable* service = LogHooks().ConfigServiceForReads();
  bool on = false;
  // Protection counts as off when there is no config service, when the read fails, or when the
  // item is false.
  return service != nullptr && GetConfigBoolValue(service, 0, kItemProtection, &on) == 0 && on;
}

// The notification's "OLEvent" value read once for a generic notification:
// its head (as ReadOlEventHead reads it) chooses the operation, and a value
// with a whole record header is kept for the event's fill and given back
// after it. Any other answer is given back at once; the event then reads
// the value itself, as it does without a read ahead.
class OlEventReadAhead {
 public:
  explicit OlEventReadAhead(HostNotification* notification) {
    if (notification == nullptr) return;
    // m_value starts as kHostValueUnset, so a failed read leaves nothing that needs giving back.
    const uint32_t status = notification->GetValue(u"OLEvent", &m_value);
    if (status == 0) m_head = OlEventHeadOf(m_value);
    // A negative status, or an answer with no data and no size, means nothing was handed out, so
    // there is nothing to remember or free.
    if (static_cast<int32_t>(status) < 0 || (m_value.data == nullptr && m_value.size == 0)) return;
    m_notification = notification;
    // A value shorter than kOlEventRecordHeaderSize still yields its head, but is given back at
    // once, so Record() is empty and the event reads the value itself.
    if (status != 0 || m_value.data == nullptr || m_value.size < kOlEventRecordHeaderSize) Free();
  }
  ~OlEventReadAhead() { Free(); }
  OlEventReadAhead(const OlEventReadAhead&) = delete;
  OlEventReadAhead& operator=(const OlEventReadAhead&) = delete;

  const OlEventHead& Head() const { return m_head; }
  // The kept value's bytes; empty when none is kept.
  std::span<const uint8_t> Record() const {
    if (m_notification == nullptr) return {};
    return {static_cast<const uint8_t*>(m_value.data), m_value.size};
  }
  void Free() {
    // Free can be called more than once. Clearing m_notification makes later calls, including the
    // destructor's, do nothing.
    if (m_notification == nullptr) return;
    m_notification->FreeValue(&m_value);
    m_notification = nullptr;
  }

 private:
  HostNotification* m_notification = nullptr;  // set while a value is out
  HostValueField m_value{kHostValueUnset, 0, nullptr};
  OlEventHead m_head;
};

// The folder part of the acting image (up to and including its last '\\',
// not canonical) is an entry of the deep-hardening list "L2" or "P2".
bool IsActingFolderInL2OrP2(COperationInfoBase& operation) {
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  CEventBase* event = operation.GetEvent();
  if (config == nullptr || event == nullptr) return false;
  const std::u16string& image = event->GetImagePath();
  const size_t slash = image.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  // Keeps the trailing backslash. For example, "C:\Tools\a.exe" gives "C:\Tools\", and an image
  // path without a backslash gives false.
  const std::u16string_view folder = std::u16string_view(image).substr(0, slash + 1);
  for (const std::vector<std::u16string>* list : {&config->L2, &config->P2}) {
    for (const std::u16string& entry : *list) {
      // Compared without case through ProcessLocale. An entry must match the whole folder text,
      // trailing backslash included.
      if (ProcessLocale::CompareNoCase(entry, folder) == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<DispatchRow> FixedDispatchRows() {
  std::vector<DispatchRow> rows;
  for (const NotificationRow& row : NotificationRows()) {
    // Only table rows that name a handler are kept, in the table's own order. DispatchMap::Assign
    // sorts them.
    if (row.handler.has_value()) rows.push_back(DispatchRow{row.code, *row.handler});
  }
  return rows;
}

const char* HandlerName(NotificationHandlerId handler) { return HandlerOf(handler).name; }

// lower_bound keeps m_rows sorted by code. An existing code is overwritten, so a later Assign
// wins; behaviour codes therefore override a fixed row with the same code.
void DispatchMap::Assign(uint32_t code, NotificationHandlerId handler) {
  auto at = std::lower_bound(m_rows.begin(), m_rows.end(), code,
                             [](const DispatchRow& row, uint32_t key) { return row.code < key; });
  if (at != m_rows.end() && at->code == code) {
    at->handler = handler;
  } else {
    m_rows.insert(at, DispatchRow{code, handler});
  }
}

// The returned pointer points into m_rows and is valid only while this map is neither changed nor
// destroyed.
const NotificationHandlerId* DispatchMap::Find(uint32_t code) const {
  auto at = std::lower_bound(m_rows.begin(), m_rows.end(), code,
                             [](const DispatchRow& row, uint32_t key) { return row.code < key; });
  return at != m_rows.end() && at->code == code ? &at->handler : nullptr;
}

DispatchMap BuildDispatchMap(bool r16, const std::vector<uint32_t>& behaviourCodes) {
  DispatchMap map;
  for (const DispatchRow& row : FixedDispatchRows()) map.Assign(row.code, row.handler);
  // Every behaviour code gets the same handler: Injection on R16, otherwise
  // AntiExploitNotification.
  for (uint32_t code : behaviourCodes) map.Assign(code, r16 ? H::Injection : H::AntiExploitNotification);
  return map;
}

void InstallDispatchMap(DispatchMap map) {
  const size_t size = map.Size();
  auto installed = std::make_unique<const DispatchMap>(std::move(map));
  {
    // The new map goes in under the exclusive hold. After the swap, `installed` owns the old map
    // and destroys it after the hold is released.
    std::lock_guard hold(g_dispatchLock);
    installed.swap(g_dispatchMap);
  }
  CoreTrace().Message(kCoreTraceDispatch, Os::kTraceLevelInformation, kTraceDispatchBuilt,
                      "dispatch map installed with {} codes", size);
}

void ClearDispatchMap() {
  // Declared before the lock guard, so it is destroyed after the guard. The old map is freed
  // outside the exclusive hold.
  std::unique_ptr<const DispatchMap> cleared;
  std::lock_guard hold(g_dispatchLock);
  cleared.swap(g_dispatchMap);
}

int32_t DispatchNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  NotificationHandlerId handler = H::None;
  {
    // Only the id is copied out under the shared hold. The handler runs without any hold, so the
    // map can be replaced while it runs.
    std::shared_lock hold(g_dispatchLock);
    const NotificationHandlerId* found = g_dispatchMap != nullptr ? g_dispatchMap->Find(code) : nullptr;
    if (found != nullptr) handler = *found;
  }
  // An unmapped code, a code mapped to None, and a call before any map is installed are all
  // answered with 0.
  if (handler == H::None) {
    CoreTrace().Message(kCoreTraceExports, Os::kTraceLevelVerbose, kCoreTraceNoHandler, "no handler for code {}",
                        Os::Hex(code));
    return 0;
  }
  return HandlerOf(handler).function(controller, notification, code);
}

int32_t ReadRecordKind(HostNotification* notification) { return RecordKind(ReadOlEventHead(notification)); }

int32_t RecordKind(const OlEventHead& head) {
  // The kind is the low half of the header's first word; a value shorter
  // than the record header has none.
  if (!head.read || head.size < kOlEventRecordHeaderSize) return -1;
  // Only the low 16 bits are kept. For example, an operationType of 0x0003002C gives kind 44.
  return static_cast<int32_t>(static_cast<uint16_t>(head.header.operationType));
}

// The mail code is checked first. Record kind 10 or 47..52 selects the data-control class, and 44
// or 45 the clipboard class; for example, kind 44 gives Clipboard.
OperationClass ChooseOperationClass(uint32_t code, int32_t recordKind) {
  if (code == kCodeMail) return OperationClass::Mapi;
  if (recordKind == 10 || (recordKind >= 47 && recordKind <= 52)) return OperationClass::DataControl;
  if (recordKind == 44 || recordKind == 45) return OperationClass::Clipboard;
  return OperationClass::Base;
}

COperationInfoBase* BuildOperation(HostNotification* notification, uint32_t code) {
  // The record's head is read once for the class and for the tracked kind.
  return BuildOperation(notification, code, ReadOlEventHead(notification));
}

COperationInfoBase* BuildOperation(HostNotification* notification, uint32_t code, const OlEventHead& head) {
  const OperationClass chosen = ChooseOperationClass(code, RecordKind(head));
  // Mail attachments and clipboard operations are not tracked in the event
  // log (id 0).
  if (chosen == OperationClass::Mapi) return new COperationInfoMAPI(0, false, true);
  if (chosen == OperationClass::Clipboard) return new COperationInfoClipboard(0, false, true);
  const uint64_t eventId = notification != nullptr ? notification->GetEventId() : 0;
  // The head read ahead is passed on, so the kind mapping does not fetch "OLEvent" again.
  const bool active = IsImportantEventKind(notification, head);
  if (chosen == OperationClass::DataControl) return new COperationInfoDataControl(eventId, active, true);
  return new COperationInfoBase(eventId, active, true);
}

int32_t HandleGenericNotification(COrlendaController& controller, HostNotification* notification, uint32_t code) {
  // status starts as 0x80000000 but is always overwritten before it is returned.
  uint32_t status = 0x80000000;
  bool tailReached = false;
  // "OLEvent" is read once: for the operation's class and tracked kind, and
  // for its event's fill.
  OlEventReadAhead record(notification);
  COperationInfoBase* operation = BuildOperation(notification, code, record.Head());
  if (code == kCodeConnectionClose && GetConfigBoolOr(kItemConnectionCloseOff, false)) {
    // The record is given back before the operation is discarded. kOperationNotHandled is reported
    // to the host as 0.
    record.Free();
    status = kOperationNotHandled;
  } else {
    status = operation->Init(notification, code, record.Record());
    // The value is given back right after Init, so it is not held through analysis and the
    // completion.
    record.Free();
    if (OperationSucceeded(status)) {
      const uint32_t kind = operation->GetKind();
      // Create-process operations skip the Citrix filter. A matching operation is marked discarded
      // and reported as not handled.
      if (kind != kOperationTypeOnCreateProcess && IsCitrixInfrastructure(*operation)) {
        status = kOperationNotHandled;
        operation->SetDiscarded();
      } else {
        if (InstallerBookkeeping* installers = controller.Installers(); installers != nullptr) {
          installers->RecordInstallerProcess(*operation);
        }
        // Create-process operations are not analysed here, and no operation is analysed while
        // protection is off.
        if (kind != kOperationTypeOnCreateProcess && ProtectionOn()) {
          AnalyzeOperationOnController(controller, notification, *operation);
        }
        // When the deferred-act bit is set, the tail is skipped and the scope is committed as not
        // logged below.
        if ((operation->GetDecisionWord() & kDecisionDeferredAct) == 0) {
          tailReached = true;
          status = CompletionTail(controller, operation, status, CompletionForm::Generic);
        }
      }
    }
  }
  // Every path that did not reach the tail commits the event-log scope as not logged: the dropped
  // connection close, a failed Init, the Citrix discard and a deferred act.
  if (!tailReached) operation->GetEventLogScope().Commit(false);
  // Drops this handler's reference.
  operation->Release();
  return status == kOperationNotHandled ? 0 : static_cast<int32_t>(status);
}

uint32_t CompletionTail(COrlendaController& controller, COperationInfoBase* operation, uint32_t status,
                        CompletionForm form) {
  // These three kinds without an act are committed as not logged and never queued or acted on.
  const uint32_t kind = operation->GetKind();
  if (!operation->HasAct() && (kind == kOperationTypeNoPeCreated || kind == kOperationTypeNoPeRenamed ||
                               kind == kOperationTypeOnCreateProcess)) {
    operation->GetEventLogScope().Commit(false);
    return status;
  }
  if (!controller.QueuesStopped() && RouteOperationToQueue(controller, operation)) return status;
  switch (form) {
    case CompletionForm::Generic: {
      // Generic form: returns Act's status, and logs only after a successful Act with a zero
      // decision word.
      const uint32_t acted = operation->Act();
      if (OperationSucceeded(acted) && operation->GetDecisionWord() == 0) HandOperationToLog(operation);
      return acted;
    }
    case CompletionForm::Completion:
      // Completion form: acts and logs only with a zero decision word, and returns the status it
      // was given.
      if (operation->GetDecisionWord() == 0) {
        operation->Act();
        HandOperationToLog(operation);
      }
      return status;
    case CompletionForm::Plain:
      // Plain form: always acts and logs, and returns the status it was given.
      operation->Act();
      HandOperationToLog(operation);
      return status;
  }
  return status;
}

int32_t CompleteAnalyzedOperation(COrlendaController& controller, HostNotification* notification,
                                  COperationInfoBase* operation, bool checkTimeout) {
  uint32_t status = 0;
  // Status stays 0 when protection is off. The tail's own result is ignored, so the analysis
  // status is what the caller sees.
  if (ProtectionOn()) status = AnalyzeOperationOnController(controller, notification, *operation);
  // The pending-timeout check runs before the tail, so it happens before the operation is queued
  // or acted on.
  if (checkTimeout) operation->CheckPendingTimeout();
  CompletionTail(controller, operation, status, CompletionForm::Completion);
  return static_cast<int32_t>(status);
}

bool RouteOperationToQueue(COrlendaController& controller, COperationInfoBase* operation) {
  const uint32_t kind = operation->GetKind();
  // Kinds not listed below go to the async-operation queue at the back.
  ControllerQueue which = ControllerQueue::AsyncOp;
  bool front = false;
  switch (kind) {
    case kOperationTypeCreateProcess:
    case kOperationTypeLibraryLoaded:
      which = ControllerQueue::SyncOp;
      break;
    case kOperationTypeCloseModifiedIc:
    case kOperationTypeCloseReadAllIc:
    case kOperationTypeIcDeleted:
    case kOperationTypeIcRenamed:
      which = operation->IsCachedAnalysis() ? ControllerQueue::AsyncIcCached : ControllerQueue::AsyncIcUncached;
      // IC operations whose canonical path starts with '2' go to the front of their queue.
      front = operation->GetCanonicalPath().starts_with(u'2');
      break;
    case kOperationTypeIcOpened:
      if (ProcessLocale::EqualsUpperCased(operation->GetCanonicalProcessPath(false), kExplorerCanonical)) {
        // Returning false makes the caller act on the operation on its own thread.
        return false;
      }
      which = operation->IsCachedAnalysis() ? ControllerQueue::AsyncIcCached : ControllerQueue::AsyncIcUncached;
      // Only uncached IC opens can go to the front, and only when the acting image's folder is
      // listed in L2 or P2.
      front = which == ControllerQueue::AsyncIcUncached && IsActingFolderInL2OrP2(*operation);
      break;
    case kOperationTypeMapiAttachment:
      which = operation->NeedsUncachedAnalysis() ? ControllerQueue::AsyncIcUncached : ControllerQueue::AsyncIcCached;
      break;
    default:
      break;
  }
  COpQueue* queue = controller.Queue(which);
  const bool pushed = queue != nullptr && queue->PushLimited(operation, front);
  // When the chosen queue is missing or refuses the operation, the async-operation queue is tried
  // once with the same front flag. A failure there is final.
  if (pushed || which == ControllerQueue::AsyncOp) return pushed;
  COpQueue* fallback = controller.Queue(ControllerQueue::AsyncOp);
  return fallback != nullptr && fallback->PushLimited(operation, front);
}

}  // namespace Vexo::Controller
