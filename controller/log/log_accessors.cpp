/*
 * Gives the log writers values read from an operation and its event. The WMI texts cast the
 * operation's event to CEventWMI and copy one value out, answering empty for any other event.
 * SetOperationResultCode stores the line's result code together with a snapshot of a record state.
 * IsRecordStateAccepted runs the zero-trust test as ordered steps and passes each answer through
 * TracedAnswer, so every outcome is traced; its last step is the config-driven
 * IsFeatureEnabledForKind. The MD5 helpers choose between the operation's own file record and its
 * object record.
 */
#include "controller/log/log_accessors.h"

#include <array>

#include "controller/events/event_wmi.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_trace.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/text/value_text.h"
#include "managers/config_access.h"
#include "managers/derived_config.h"

namespace Vexo::Controller {

namespace {

// The record flag bits step 3 of the zero-trust test looks at, and the value
// it asks for.
constexpr uint64_t kZeroTrustFlagMask = 0x50;
// Example: flags 0x44 give 0x44 & 0x50 = 0x40 and pass. Flags 0x50 give 0x50 and fail, and flags
// 0x04 give 0 and fail.
constexpr uint64_t kZeroTrustFlagValue = 0x40;

// dynamic_cast yields null both for a non-WMI event and for a null event pointer, so the callers
// need no separate event check.
const CEventWMI* WmiEventOf(const COperationInfoBase& operation) {
  return dynamic_cast<const CEventWMI*>(operation.GetEvent());
}

template <class Read>
std::u16string WmiText(const COperationInfoBase& operation, Read read) {
  const CEventWMI* event = WmiEventOf(operation);
  // The text read is copied into the result, so the result stays valid after the event is gone.
  return event != nullptr ? std::u16string(read(*event)) : std::u16string();
}

// These are the states that step 4 of the zero-trust test accepts for an operation whose
// monitoring switch is 0.
bool IsStateForUnmonitoredProfile(uint8_t state) {
  return state == 2 || state == 3 || state == 4 || state == 6 || state == 7;
}

// The MD5 the hash knowledge is asked about: the operation's own file record
// when it uses it (or its event works on a file object), else its object
// file record; zeros without either.
std::array<uint8_t, 16> KnowledgeMd5(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  FileRecord* own = operation.GetOwnRecord();
  // A file-object kind counts only when the operation has an event. In that case the own record is
  // used even when PrefersOwnRecord is false.
  const bool fileObject = operation.GetEvent() != nullptr &&
                          COperationInfoBase::IsFileObjectKind(static_cast<int32_t>(operation.GetKind()));
  if (own != nullptr && (operation.PrefersOwnRecord() || fileObject)) return services.FileRecordMd5(own);
  if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) return services.FileRecordMd5(object);
  return {};
}

// Writes the state and the answer at verbose level and returns the answer unchanged.
bool TracedAnswer(bool answer, uint8_t state) {
  LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceZeroTrust, "IsRecordStateAccepted({}): {}",
                     static_cast<uint32_t>(state), answer ? "TRUE" : "FALSE");
  return answer;
}

}  // namespace

std::u16string GetRegistryValueText(COperationInfoBase& operation, int32_t mode) {
  const CEventBase* event = operation.GetEvent();
  // An operation without an event answers empty before any formatting is tried.
  if (event == nullptr) return {};
  return FormatRegistryValueText(event->GetRegistryValueType(), event->GetRegistryValueData(),
                                 event->GetRegistryValueSize(), static_cast<uint32_t>(mode));
}

std::u16string RegistryValueText(COperationInfoBase& operation) { return GetRegistryValueText(operation, 0); }

std::u16string GetWmiSid(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetAccountSid(); });
}

std::u16string GetWmiName(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetAccountName(); });
}

std::u16string GetWmiDomain(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetAccountDomain(); });
}

std::u16string GetWmiStatus(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetAccountStatus(); });
}

std::u16string GetWmiAccount(const COperationInfoBase& operation) {
  // Example: domain D and name N give D\N.
  return WmiText(operation,
                 [](const CEventWMI& event) { return event.GetAccountDomain() + u"\\" + event.GetAccountName(); });
}

std::u16string GetWmiGroupName(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetGroupName(); });
}

std::u16string GetWmiMemberSid(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetMemberSid(); });
}

std::u16string GetWmiMemberAccount(const COperationInfoBase& operation) {
  // The event looked the member's SID up when it was read.
  return WmiText(operation, [](const CEventWMI& event) { return event.GetMemberFullName(); });
}

std::u16string GetWmiRemoteMachine(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetLoginAttemptRemoteMachine(); });
}

std::u16string GetWmiProcess(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetLoginAttemptProcess(); });
}

std::u16string GetWmiRemotePort(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetLoginAttemptRemotePort(); });
}

std::u16string GetWmiTaskName(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetTaskName(); });
}

std::u16string GetWmiTaskContent(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetTaskContent(); });
}

std::u16string GetWmiMachineName(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetWmiMachineName(); });
}

std::u16string GetWmiPrivilegeList(const COperationInfoBase& operation) {
  return WmiText(operation, [](const CEventWMI& event) { return event.GetPrivilegeList(); });
}

void SetOperationResultCode(COperationInfoBase& operation, int32_t code) {
  // The action is stored before the state is read. The state comes from the own record only when
  // PrefersOwnRecord also holds, so an operation whose own record has PrefersOwnRecord false and
  // which has no object record gets state 0.
  operation.SetLogAction(static_cast<uint32_t>(code));
  OperationServices& services = TheOperationServices();
  uint8_t state = 0;
  if (FileRecord* own = operation.GetOwnRecord(); own != nullptr && operation.PrefersOwnRecord()) {
    state = services.FileRecordState(own);
  } else if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) {
    state = services.FileRecordState(object);
  }
  operation.SetLogState(state);
}

bool IsRecordStateAccepted(COperationInfoBase& operation, uint8_t recordState) {
  // States 1 and 8 are refused before item 0x04009079 is read, so that item cannot let them
  // through.
  if (recordState == 1 || recordState == 8) return TracedAnswer(false, recordState);
  if (IsItem04009079Enabled()) return TracedAnswer(true, recordState);
  // This item is read once and used by both profile steps; when it is set, neither profile step
  // can accept.
  const bool profileItemSet = IsItem0400905BValue7351();
  if (recordState == 2 && (operation.GetRecordFlags() & kZeroTrustFlagMask) == kZeroTrustFlagValue && !profileItemSet &&
      UseNotificationAnalysisProfile(nullptr, true)) {
    return TracedAnswer(true, recordState);
  }
  // Example: with switch 0, state 3 and the item unset, this step accepts only if the profile call
  // answers true. Otherwise state 3 can still pass through the hash knowledge, and if that fails
  // IsFeatureEnabledForKind refuses it.
  if (operation.GetMonitoringSwitch() == 0 && IsStateForUnmonitoredProfile(recordState) && !profileItemSet &&
      UseNotificationAnalysisProfile(nullptr, false)) {
    return TracedAnswer(true, recordState);
  }
  // The hash knowledge is asked only when its cache exists. A found MD5 accepts any state that
  // reached this step.
  if (TheOperationServices().HashKnowledgeCacheExists()) {
    const std::array<uint8_t, 16> md5 = KnowledgeMd5(operation);
    if (HashKnowledgeCache::FindMd5(md5.data())) return TracedAnswer(true, recordState);
  }
  return TracedAnswer(IsFeatureEnabledForKind(recordState), recordState);
}

bool IsFeatureEnabledForKind(uint8_t recordState) {
  constexpr uint32_t kItemStateFeatures = 0x03070001;
  constexpr uint32_t kItemStateSevenFeature = 0x03070004;
  constexpr uint32_t kItemStateSixFeature = 0x03070008;
  // Item 0x03070001 is the master switch: with it off, states 6 and 7 are refused even when their
  // own items are on.
  if (!GetConfigBoolOr(kItemStateFeatures, false)) return false;
  if (recordState == 7) return GetConfigBoolOr(kItemStateSevenFeature, false);
  if (recordState == 6) return GetConfigBoolOr(kItemStateSixFeature, false);
  return false;
}

std::array<uint8_t, 16> OperationRecordMd5(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  FileRecord* own = operation.GetOwnRecord();
  // Unlike KnowledgeMd5, this picks the own record by OwnRecordStandsForObject.
  if (own != nullptr && OwnRecordStandsForObject(operation)) return services.FileRecordMd5(own);
  if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) return services.FileRecordMd5(object);
  return {};
}

}  // namespace Vexo::Controller
