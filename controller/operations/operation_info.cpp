/*
 * Carries one intercepted operation through its life. The constructor reads the monitoring switch.
 * Init builds the event from the notification, applies the per-user path exclusions and the other
 * products' exclusion test, resolves the process uids, stamps the event time and runs the kind's
 * fill function from the kind table. Act runs the kind's act function, submits unknown files when
 * it succeeds, and then classifies the operation from its file records. The destructor gives every
 * record link back to the operation services, marking it modified only where its write-back byte
 * allows. The shared OperationGlobals maps carry per-process flags, marks and script hosts between
 * operations.
 */
#include "controller/operations/operation_info.h"

#include "controller/events/event_registries.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_kind_table.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/unknown_file_submission.h"
#include "controller/util/text/process_locale.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/host_time_service.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// The monitoring switch item.
constexpr uint32_t kMonitoringSwitchItem = 0x01012009;

// Passed to SetEventTime to ask for the current time; Init picks it when the event has no
// timestamp and its kind is not an important one.
constexpr uint64_t kAllOnes = ~0ull;
// A FILETIME counts 100 ns units from 1601. For example, 116,444,736,000,000,000 divided by this
// constant gives 11,644,473,600 s, and subtracting kSecondsFrom1601To1970 gives Unix second 0.
constexpr uint64_t kFileTimeUnitsPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

// fetch_sub answers the old count, so subtracting one gives the new count. acq_rel makes the
// writes of every earlier releaser visible to the thread that deletes. Only the caller that
// reaches 0 deletes the object, and no caller may touch it after its own Release.
int32_t COperationInfoRef::Release() {
  const int32_t remaining = m_referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) delete this;
  return remaining;
}

// m_monitoringSwitch keeps its default of 1 when there is no configuration or the read fails. A
// value that is read is cut to 8 bits, so 0x101 becomes 1.
COperationInfoBase::COperationInfoBase(uint64_t eventId, bool active, bool scopeFlag)
    : m_eventLogScope(eventId, active, scopeFlag) {
  uint32_t value = 0;
  IConfigurable* configuration = TheOperationServices().Configuration();
  if (configuration != nullptr &&
      OperationSucceeded(GetConfigUIntValue(configuration, kMonitoringSwitchItem, &value))) {
    m_monitoringSwitch = static_cast<uint8_t>(value);
  }
}

COperationInfoBase::~COperationInfoBase() {
  OperationServices& services = TheOperationServices();
  // The event log scope is logged again only when there is an event and the services are of the
  // newer generation.
  if (m_event != nullptr && services.IsNewerGeneration()) m_eventLogScope.Relog(*this);
  if (m_objectRecord != nullptr) {
    // A record that was found and not modified since it was loaded goes back unchanged. A record
    // made for this operation (not found) is written whenever its write-back byte is set and the
    // file was not marked changed.
    const bool unchangedSinceLoaded = m_objectRecordFound != 0 && !services.IsFileRecordModified(m_objectRecord);
    const bool writeBack = m_writeBackObjectRecord != 0 && !unchangedSinceLoaded && m_fileChanged == 0;
    services.ReleaseFileRecord(m_objectRecord, writeBack ? kRecordModified : kRecordUnchanged);
  }
  if (m_processRecord != nullptr) {
    const bool unchangedSinceLoaded = m_processRecordFound != 0 && !services.IsFileRecordModified(m_processRecord);
    // Same rule as the object record, but without the file-changed condition.
    const bool writeBack = m_writeBackProcessRecord != 0 && !unchangedSinceLoaded;
    services.ReleaseFileRecord(m_processRecord, writeBack ? kRecordModified : kRecordUnchanged);
  }
  // Path records have no found byte, so their write-back byte alone decides.
  for (int index = 0; index < 2; ++index) {
    if (m_pathRecords[index] != nullptr) {
      services.ReleasePathRecord(m_pathRecords[index],
                                 m_writeBackPathRecords[index] != 0 ? kRecordModified : kRecordUnchanged);
    }
  }
  if (m_dataControlRecord != nullptr) {
    const bool unchangedSinceLoaded =
        m_dataControlRecordFound != 0 && !services.IsDataControlRecordModified(m_dataControlRecord);
    const bool writeBack = m_writeBackDataControlRecord != 0 && !unchangedSinceLoaded;
    services.ReleaseDataControlRecord(m_dataControlRecord, writeBack ? kRecordModified : kRecordUnchanged);
  }
  // The own record is only freed and never written back, whether or not it was preferred.
  if (m_ownRecord != nullptr) services.FreeOwnFileRecord(m_ownRecord);
  // The event is destroyed here in the body, so it is gone before the implicit member destruction
  // that follows.
  m_event.reset();
  // The texts and the list go with the members; the event-log scope, the
  // first member, closes last.
}

uint32_t COperationInfoBase::GetKind() const {
  // Without an event the kind is kOperationLast, which Init and Act treat as the no-event kind.
  return m_event != nullptr ? m_event->GetOperationType() : kOperationLast;
}

uint32_t COperationInfoBase::ReadInterceptionEvent(HostNotification* notification) {
  if (notification == nullptr) return 0;
  uint32_t value = 0;
  uint32_t size = sizeof(value);
  // A value of any other size counts as absent, so the answer is 0.
  if (!OperationSucceeded(notification->GetFixedValue(u"InterceptionEvent", &value, &size)) || size != sizeof(value)) {
    return 0;
  }
  return value;
}

uint32_t COperationInfoBase::Init(HostNotification* notification, uint32_t code) {
  return Init(notification, code, {});
}

uint32_t COperationInfoBase::Init(HostNotification* notification, uint32_t code, std::span<const uint8_t> record) {
  // A null event stops Init with kOperationNoEvent; no fill runs and no time is stamped.
  m_event = CreateEventForCode(notification, code, record);
  if (m_event == nullptr) return kOperationNoEvent;
  const int32_t kind = static_cast<int32_t>(m_event->GetOperationType());
  OperationServices& services = TheOperationServices();

  // The user path rules apply only to an event that is not yet excluded and only while the hash
  // knowledge cache exists. Both paths are uppercased before matching; the target is tried first,
  // then the image, and either match excludes the event.
  if (!m_event->IsExcluded() && services.HashKnowledgeCacheExists()) {
    const std::u16string user = GetUserName();
    const std::u16string& target = m_event->GetTargetPath();
    const std::u16string& image = m_event->GetImagePath();
    if (!services.HasUserPathRules(user)) {
      // Neither path can match.
    } else if (!target.empty() && services.MatchUserPathRule(user, ProcessLocale::ToUpper(target))) {
      m_event->SetExcluded(true);
    } else if (!image.empty() && services.MatchUserPathRule(user, ProcessLocale::ToUpper(image))) {
      m_event->SetExcluded(true);
    }
  }
  if (m_event->IsExcluded()) m_discarded = 1;
  // m_discarded can already be set before Init through SetDiscarded, so an operation dropped
  // earlier also ends here.
  if (m_discarded != 0) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceDropped,
                             "dropped: kind {} stamp {} image {} target {}", kind, m_event->GetEventId(),
                             m_event->GetImagePath(), m_event->GetTargetPath());
    return kOperationNotHandled;
  }
  // The acting and target processes get their uids; one first met without
  // its creation gets that creation rebuilt and logged. The child of a
  // process creation is new: a reused id takes the new process's uid, and
  // its creation is this operation, not one to rebuild.
  const uint64_t processUid = services.ResolveProcessUid(false, this, m_event->GetProcessKey());
  const uint64_t targetUid =
      services.ResolveProcessUid(kind == kOperationTypeCreateProcess, this, m_event->GetTargetProcessKey());
  // This is the virtual test through other products. It runs after the uids are resolved, so an
  // excluded operation has already had its processes resolved, and they appear in the trace.
  if (IsExcluded()) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceExcluded,
                             "excluded: kind {} process {} ({}) target process {} ({}) image {} target {}", kind,
                             m_event->GetProcessKey(), processUid, m_event->GetTargetProcessKey(), targetUid,
                             m_event->GetImagePath(), m_event->GetTargetPath());
    return kOperationNotHandled;
  }

  uint64_t stamp = GetNetTimestamp();
  // With no timestamp, an important kind keeps 0 (ask the time service about the event stamp) and
  // any other kind takes the current time.
  if (stamp == 0) stamp = services.IsImportantEventKind(static_cast<uint32_t>(kind)) ? 0 : kAllOnes;
  SetEventTime(stamp);

  // A kind in the table succeeds with 0 when it has no fill function.
  if (const OperationKindEntry* entry = FindOperationKind(kind); entry != nullptr) {
    return entry->fill != nullptr ? entry->fill(*this) : 0;
  }
  if (kind == static_cast<int32_t>(kOperationLast)) {
    // For the no-event kind, a notification that carries an InterceptionEvent value is not
    // handled; without one the answer is kOperationNoEvent.
    return ReadInterceptionEvent(notification) == 0 ? kOperationNoEvent : kOperationNotHandled;
  }
  // A kind above kOperationLast is unknown; a kind below it that has no table entry succeeds with
  // 0.
  return kind > static_cast<int32_t>(kOperationLast) ? kOperationNoEvent : 0;
}

uint32_t COperationInfoBase::Act() {
  // Every call counts, including calls where no act function exists.
  ++m_actCount;
  // What was read at the notification is not used once the operation acts.
  m_notifiedTargetIdentityKept = 0;
  const int32_t kind = static_cast<int32_t>(GetKind());
  const OperationKindEntry* entry = FindOperationKind(kind);
  if (entry != nullptr && entry->act != nullptr) {
    // m_acting is set only around the act function, so lookups of the target's record during it
    // also take the file size.
    m_acting = 1;
    const uint32_t status = entry->act(*this);
    m_acting = 0;
    // Unknown files are submitted only after a successful act, but the classification is applied
    // on every path.
    if (OperationSucceeded(status)) SubmitUnknownFiles(*this);
    ApplyRecordClassification();
    return status;
  }
  ApplyRecordClassification();
  if (entry != nullptr) return 0;
  // Without a table entry, kinds below kOperationLast succeed and the rest answer
  // kOperationNoEvent.
  return kind < static_cast<int32_t>(kOperationLast) ? 0 : kOperationNoEvent;
}

bool COperationInfoBase::HasAct() {
  const OperationKindEntry* entry = FindOperationKind(static_cast<int32_t>(GetKind()));
  return entry != nullptr && entry->act != nullptr;
}

// --- Event getters: the event's value, or the neutral one without an event.

const std::u16string& COperationInfoBase::GetInjectorCommand() {
  return m_event != nullptr ? m_event->GetCmdCommand() : EmptyEventText();
}
uint32_t COperationInfoBase::GetNetAnalysisMode() { return m_event != nullptr ? m_event->GetAnalysisMode() : 0; }
uint64_t COperationInfoBase::GetNetTimestamp() { return m_event != nullptr ? m_event->GetActionTimestamp() : 0; }
std::u16string COperationInfoBase::GetNetRuleId() { return m_event != nullptr ? m_event->GetRuleId() : u""; }
std::u16string COperationInfoBase::GetNetRemoteDeviceId() {
  return m_event != nullptr ? m_event->GetRemoteMachineDeviceId() : u"";
}
uint32_t COperationInfoBase::GetNetDenyReason() { return m_event != nullptr ? m_event->GetConnectionDenyReason() : 0; }
uint32_t COperationInfoBase::GetNetAction() {
  if (m_event == nullptr) return 0;
  // Network events keep their firewall action, decoy and blocked-URL events
  // their product action; each class answers 0 for the other.
  const uint32_t firewall = m_event->GetFirewallAction();
  return firewall != 0 ? firewall : m_event->GetProductAction();
}
uint32_t COperationInfoBase::GetNetEntropy() { return m_event != nullptr ? m_event->GetEntropyPostValue() : 0; }
uint32_t COperationInfoBase::GetAmsiSession() { return m_event != nullptr ? m_event->GetAmsiSession() : 0; }
const std::u16string& COperationInfoBase::GetAmsiAppName() {
  return m_event != nullptr ? m_event->GetAmsiAppName() : EmptyEventText();
}
const std::u16string& COperationInfoBase::GetAmsiContentName() {
  return m_event != nullptr ? m_event->GetAmsiContentName() : EmptyEventText();
}
const std::u16string& COperationInfoBase::GetAmsiContent() {
  return m_event != nullptr ? m_event->GetAmsiContent() : EmptyEventText();
}
const std::u16string& COperationInfoBase::GetAmsiProcessPath() {
  return m_event != nullptr ? m_event->GetAmsiProcessPath() : EmptyEventText();
}
uint32_t COperationInfoBase::GetWmiProcessId() {
  return m_event != nullptr ? static_cast<uint32_t>(m_event->GetWmiClientProcessId()) : 0;
}
uint32_t COperationInfoBase::GetWmiOperation() { return m_event != nullptr ? m_event->GetWmiOperationCode() : 0; }
std::u16string COperationInfoBase::GetWmiUser() { return m_event != nullptr ? m_event->GetWmiUser() : u""; }
std::u16string COperationInfoBase::GetWmiName() { return m_event != nullptr ? m_event->GetWmiName() : u""; }
uint16_t COperationInfoBase::GetBehaviourPort() { return m_event != nullptr ? m_event->GetDestinationPort() : 0; }
const std::u16string& COperationInfoBase::GetBehaviourAddress() {
  return m_event != nullptr ? m_event->GetSourceAddress() : EmptyEventText();
}
const std::u16string& COperationInfoBase::GetBehaviourAddress2() {
  return m_event != nullptr ? m_event->GetDestinationAddress() : EmptyEventText();
}
std::u16string COperationInfoBase::GetDecorationText() {
  OperationServices& services = TheOperationServices();
  // Older generations always get ";", two empty fields.
  if (!services.IsNewerGeneration()) return u";";
  return services.TakeEventDecoration(m_event != nullptr ? m_event->GetEventId() : 0);
}
uint32_t COperationInfoBase::GetDecorationMode() { return 0; }
bool COperationInfoBase::IsExcluded() { return IsExcludedByOtherProducts(*this); }

// --- Slots of the classes that replace them; the base does not handle them.

uint32_t COperationInfoBase::ReservedOperation() { return kOperationNotHandled; }
// Each base slot answers a status with the high bit set, which OperationSucceeded reads as a
// failure.
uint32_t COperationInfoBase::FillIcOpened() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActIcOpened() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillCloseModifiedIc() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActCloseModifiedIc() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillIcDeleted() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActIcDeleted() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillIcRenamed() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActCloseReadAllIc() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillCloseReadAllIc() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillClipboardCopy() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActClipboardCopy() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillClipboardPaste() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActClipboardPaste() { return kOperationNotHandled; }
uint32_t COperationInfoBase::FillMapiAttachment() { return kOperationNotHandled; }
uint32_t COperationInfoBase::ActMapiAttachment() { return kOperationNotHandled; }
bool COperationInfoBase::CheckFileMark() { return false; }
// This slot answers kOperationUnsupported rather than kOperationNotHandled.
uint32_t COperationInfoBase::ReservedTwoArgumentOperation(uint32_t /*first*/, uint32_t /*second*/) {
  return kOperationUnsupported;
}
bool COperationInfoBase::ShouldLogDataControl() { return false; }
uint32_t COperationInfoBase::WriteDataControlLog() { return 0; }
bool COperationInfoBase::IsCachedAnalysis() { return false; }
bool COperationInfoBase::IsHostAnalysisExtension(std::u16string_view /*path*/) { return false; }
bool COperationInfoBase::IsPathServiceExtension(std::u16string_view /*path*/) { return false; }
bool COperationInfoBase::IsPrimaryExtension(std::u16string_view /*path*/) { return false; }
bool COperationInfoBase::NeedsUncachedAnalysis() { return false; }
bool COperationInfoBase::IsPersistable() { return false; }
// Serialize and Deserialize: operation_binary_record.cpp.

// --- Time stamp.

void COperationInfoBase::StoreEventTime(uint64_t fileTime, uint64_t unixNanoseconds, uint32_t source) {
  m_eventFileTime = fileTime;
  m_eventUnixNanoseconds = unixNanoseconds;
  m_eventTimeSource = source;
}

bool COperationInfoBase::SetEventTime(uint64_t time) {
  OperationServices& services = TheOperationServices();
  HostTimeService* timeService = services.TimeService();
  if (timeService == nullptr) return false;
  uint64_t fileTime = 0;
  uint64_t unixNanoseconds = 0;
  // Source 3 is kept unless the time service changes it; a given FILETIME is stored with source 2.
  uint32_t source = 3;
  if (time == 0) {
    const uint64_t stamp = m_event != nullptr ? m_event->GetEventId() : 0;
    if (services.IsNewerGeneration()) {
      // When the newer service already knows the stamp, the method answers true and stores
      // nothing, so the operation's time fields keep their earlier values.
      if (timeService->LookUpEventStamp(stamp, &fileTime, &unixNanoseconds, &source)) {
        OperationTrace().Message(kOperationTraceTime, Os::kTraceLevelVerbose, kOperationTraceEventTimeKnown,
                                 "event stamp {} already has its time", stamp);
        return true;
      }
    } else {
      // Whatever the conversion leaves, starting from zeros and source 3, is stored.
      timeService->ConvertEventStamp(stamp, &fileTime, &unixNanoseconds, &source);
    }
    StoreEventTime(fileTime, unixNanoseconds, source);
    return false;
  }
  // The current time is read for both remaining modes: all ones stores it directly, and a given
  // FILETIME uses it to carry the sub-second part.
  timeService->GetCurrentEventTime(&fileTime, &unixNanoseconds, &source);
  if (time == kAllOnes) {
    StoreEventTime(fileTime, unixNanoseconds, source);
    return false;
  }
  // A FILETIME of its own: keep it, and move the current ns value by the
  // whole seconds between the two (so its sub-second part stays). The time
  // comes with the event: the shift is taken modulo 2^64, so that a time
  // centuries away from now wraps instead of overflowing a signed product.
  const int64_t givenSeconds = static_cast<int64_t>(time / kFileTimeUnitsPerSecond) - kSecondsFrom1601To1970;
  const int64_t currentSeconds = static_cast<int64_t>(unixNanoseconds / kNanosecondsPerSecond);
  const uint64_t secondsApart = static_cast<uint64_t>(givenSeconds) - static_cast<uint64_t>(currentSeconds);
  const uint64_t shifted = unixNanoseconds + secondsApart * static_cast<uint64_t>(kNanosecondsPerSecond);
  StoreEventTime(time, shifted, 2);
  return false;
}

// --- Process maps.

bool COperationInfoBase::GetProcessFlags() {
  OperationGlobals* globals = TheOperationGlobals();
  if (globals == nullptr || m_event == nullptr) return false;
  // A process key missing from the map answers false.
  const std::optional<uint32_t> flags = globals->processFlags.Get(m_event->GetProcessKey());
  return flags.has_value() && (*flags & kProcessFlagRemoteThreadFromL1) != 0;
}

void COperationInfoBase::RegisterProcessState() {
  OperationGlobals* globals = TheOperationGlobals();
  if (globals == nullptr || m_event == nullptr) return;
  // OrInto keeps any bits already set, such as the remote-thread bit.
  globals->processFlags.OrInto(m_event->GetProcessKey(), kProcessFlagRegistered);
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceProcessState,
                           "process state registered: kind {} target {}", GetKind(), m_event->GetTargetPath());
}

void COperationInfoBase::SetProcessMark(uint64_t uid) {
  // The mark 8 is set for the uid, replacing any mark it had.
  if (OperationGlobals* globals = TheOperationGlobals(); globals != nullptr) globals->processMarks.Set(uid, 8);
}

std::u16string LookupScriptHostByMd5(const std::array<uint8_t, 16>& md5) {
  OperationGlobals* globals = TheOperationGlobals();
  if (globals == nullptr) return {};
  // Keyed by the 16-byte MD5; a miss answers an empty text.
  const auto found = globals->scriptHosts.find(md5);
  return found != globals->scriptHosts.end() ? found->second : std::u16string();
}

bool COperationInfoBase::IsFileObjectKind(int32_t kind) {
  // A linear scan over twelve kind numbers.
  static constexpr int32_t kKinds[] = {9, 10, 19, 26, 36, 37, 64, 65, 66, 67, 96, 206};
  for (int32_t fileKind : kKinds) {
    if (fileKind == kind) return true;
  }
  return false;
}

uint32_t FillTargetProcessLink(COperationInfoBase& operation) {
  OperationGlobals* globals = TheOperationGlobals();
  CEventBase* event = operation.GetEvent();
  if (globals == nullptr || event == nullptr) return 0;
  const uint64_t target = event->GetTargetProcessKey();
  // The target's flags are reset to 0 first, so a reused process key loses an earlier
  // remote-thread bit; the bit is then set only when the acting image's parent folder is in deep
  // hardening L1. GetProcessFlags reads it later for that process.
  globals->processFlags.Set(target, 0);
  if (TheOperationServices().IsParentFolderInDeepHardeningL1(event->GetImagePath())) {
    globals->processFlags.OrInto(target, kProcessFlagRemoteThreadFromL1);
  }
  return 0;
}

// --- Record classification and flags.

bool COperationInfoBase::ProcessStateTestHolds() {
  // Both records are needed; without either, the test fails.
  if (m_objectRecord == nullptr || m_processRecord == nullptr) return false;
  OperationServices& services = TheOperationServices();
  const uint8_t state = services.FileRecordState(m_processRecord);
  // State 1 holds. State 8 holds unless the process record has flag 0x10 and both the global
  // switch and behaviour switch "1000" are on. Every other state fails. The object record must
  // then also carry flag 0x8.
  bool stateHolds = state == 1;
  if (state == 8) {
    stateHolds = (services.FileRecordFlags(m_processRecord) & 0x10) == 0 || !services.IsGlobalSwitchOn() ||
                 !services.IsBehaviourSwitchOn(u"1000");
  }
  return stateHolds && (services.FileRecordFlags(m_objectRecord) & 0x8) != 0;
}

void COperationInfoBase::ApplyRecordClassification() {
  // An existing detection code wins, and nothing is reclassified.
  if (m_detectionCode != 0) return;
  if (ProcessStateTestHolds()) {
    SetClassification(7);
    return;
  }
  OperationServices& services = TheOperationServices();
  FileRecord* record = nullptr;
  // An object reported found but with no record linked is classified 1.
  if (m_objectRecordFound != 0) {
    if (m_objectRecord == nullptr) {
      SetClassification(1);
      return;
    }
    record = m_objectRecord;
  } else {
    // When not found, the object record is used if present, else the own record; with neither, the
    // classification stays as it was.
    record = m_objectRecord != nullptr ? m_objectRecord : m_ownRecord;
    if (record == nullptr) return;
  }
  // A record class of 0 leaves the classification unchanged.
  if (const uint32_t recordClass = services.FileRecordClass(record); recordClass != 0) SetClassification(recordClass);
}

void COperationInfoBase::ApplyRecordFlags() {
  // Record flag bits map to different flag word bits: 0x100000 to 0x40, 0x80000 to 0x8, and 0x80
  // to 0x80.
  const uint64_t flags = GetRecordFlags();
  if ((flags & 0x100000) != 0) m_flags |= kOperationFlagRecord100000;
  if ((flags & 0x80000) != 0) m_flags |= kOperationFlagRecord80000;
  if ((flags & 0x80) != 0) m_flags |= kOperationFlagRecord80;
  if (ProcessStateTestHolds()) m_flags |= kOperationFlagProcessState;
  const uint32_t kind = GetKind();
  // Only library-loaded and MITRE load-image kinds have their image examined.
  if (kind == kOperationTypeLibraryLoaded || kind == kOperationTypeMitreLoadImage) ExamineImage(*this);
}

// --- Record links and other fields.

void COperationInfoBase::SetSecondPath(std::u16string_view path, uint32_t kind) {
  m_secondPath = path;
  m_secondPathKind = kind;
  // The canonical form is cleared so that it is worked out again for the new path.
  m_canonicalSecondPath.clear();
}

void COperationInfoBase::SetObjectRecord(FileRecord* record, bool found) {
  m_objectRecord = record;
  m_objectRecordFound = found ? 1 : 0;
}

void COperationInfoBase::SetProcessRecord(FileRecord* record, bool found) {
  m_processRecord = record;
  m_processRecordFound = found ? 1 : 0;
}

void COperationInfoBase::SetOwnRecord(FileRecord* record) {
  m_ownRecord = record;
  // The prefer byte is set and nothing here clears it; TakeOwnRecordNotPreferred takes a record
  // without setting it.
  m_preferOwnRecord = 1;
}

void COperationInfoBase::SetPathRecords(PathRecord* first, PathRecord* second) {
  m_pathRecords[0] = first;
  m_pathRecords[1] = second;
}

void COperationInfoBase::SetDataControlRecord(DataControlRecord* record, bool found) {
  m_dataControlRecord = record;
  m_dataControlRecordFound = found ? 1 : 0;
}

// All five write-back bytes are replaced together, so a false argument clears a byte that was set
// earlier.
void COperationInfoBase::SetWriteBack(bool object, bool process, bool firstPath, bool secondPath, bool dataControl) {
  m_writeBackObjectRecord = object ? 1 : 0;
  m_writeBackProcessRecord = process ? 1 : 0;
  m_writeBackPathRecords[0] = firstPath ? 1 : 0;
  m_writeBackPathRecords[1] = secondPath ? 1 : 0;
  m_writeBackDataControlRecord = dataControl ? 1 : 0;
}

}  // namespace Vexo::Controller
