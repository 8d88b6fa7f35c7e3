// The acts of operations that report something rather than intercept it:
// network access control, blocked URLs, decoy detections, remediation
// actions, vulnerable drivers, packet detections, hosts-file changes and
// the MITRE file kinds. Reporting features stand in the lines as pseudo
// processes with fixed substitute hashes.
#include <array>
#include <string>

#include "controller/events/event_base.h"
#include "controller/events/event_vulnerable_driver.h"
#include "controller/operations/act_services.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/report_act_support.h"
#include "controller/util/paths/canonical_path_lists.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/network.h"

namespace Vexo::Controller {
namespace {

// Process keys 0 and this value are treated as no real process. The access-control and driver acts
// then skip resolving the process record, and the decoy and packet acts skip it for any key up to
// this value.
constexpr uint64_t kReportSystemProcessKey = 4;
constexpr uint8_t kReportRecordStateReported = 4;

constexpr uint32_t kReportDetectionAccessControl = 0x026F959A;
constexpr uint32_t kReportClassificationAccessControl = 27;
// Each pseudo file's MD5 text is 32 units long, the only length the MD5 store copies; a text of
// any other length would be stored as zero digits.
constexpr PseudoFile kReportAccessControl = {u"3|Network Access Control", u"16f461fddb5ae492dfcac1c99ddeef66",
                                             u"24b08eca5181bcbc1dc8e87c82d7b3927729f706fe2c10842c2c308e76b9fce2",
                                             u"b2c075b1af3197c2a788165bc03714acace886c05397c295415d8f530a07d2c5"};

constexpr uint32_t kReportClassificationBlockedUrl = 32;
constexpr uint32_t kReportLogActionBlockedUrl = 12;
constexpr uint8_t kReportStateOverrideBlockedUrl = 2;
constexpr PseudoFile kReportBlockedUrl = {u"3|BlockedURL", u"c01147ad1472e85d6e9a2a42982ce8be",
                                          u"5e1c1b00c9e102d606112b5f36730e214c3a6fa4d333bb146e53eff6bd4bbf22",
                                          u"d44dbb2d1fb207c6db8f573c49299d7f0cc70fc4d8b256f6cbcbb8478cdbeee8"};
constexpr uint32_t kReportTraceBlockedUrlSkipped = 81;

// Decoy detections with either code are attributed to a remote system rather than a local process.
constexpr uint32_t kReportDetectionsFromRemote[] = {0x02948075, 0x0294C66D};
constexpr char16_t kReportRemoteSystemPath[] = u"0|SYSTEMREMOTE";

constexpr uint32_t kReportClassificationVulnerableDriver = 28;
constexpr uint32_t kReportClassificationPacketDetection = 31;
constexpr uint32_t kReportPacketDetectionBlocked = 6;

bool ReportIsSystemOrNone(uint64_t processKey) { return processKey == 0 || processKey == kReportSystemProcessKey; }

// Replaces the canonical object path and all three object hash texts, so the line identifies the
// feature rather than a file.
void ReportApplyPseudoFile(COperationInfoBase& operation, const PseudoFile& pseudo) {
  operation.SetCanonicalObjectPath(pseudo.path);
  operation.SetObjectHashTexts(pseudo.md5, pseudo.blake2s, pseudo.sha256);
}

// A text counts as numeric when it parses as IPv4 or IPv6; it is first turned into a string so the
// parser gets a terminating NUL.
bool ReportIsNumericAddress(std::u16string_view text) {
  const std::u16string address(text);
  std::array<uint8_t, 16> bytes{};
  return Os::InetPtonW(Os::AF_INET, address.c_str(), bytes.data()) == 1 ||
         Os::InetPtonW(Os::AF_INET6, address.c_str(), bytes.data()) == 1;
}

uint32_t ReportDetectionOfRecords(COperationInfoBase& operation) {
  // An explicit detection code wins. Otherwise the own record is used whenever present, unlike
  // TakeRecordLogState, which also needs PrefersOwnRecord.
  if (operation.GetDetectionCode() != 0) return operation.GetDetectionCode();
  FileRecord* record = operation.GetOwnRecord() != nullptr ? operation.GetOwnRecord() : operation.GetObjectRecord();
  return record != nullptr ? TheOperationServices().FileRecordDetection(record) : 0;
}

// The file record of `path` found or made, with its found byte.
FileRecord* ReportFindRecordOf(COperationInfoBase& operation, std::u16string_view path, bool* found) {
  FileRecord* record = nullptr;
  uint8_t foundByte = 0;
  // A failed lookup yields null, while *found still takes whatever byte the call left, which is 0
  // if it wrote none.
  if (!OperationSucceeded(operation.FindFileRecordForPath(path, &record, &foundByte, 0))) record = nullptr;
  *found = foundByte != 0;
  return record;
}

bool ReportIsImageLoadKind(uint32_t kind) {
  return kind == kOperationTypeLibraryLoaded || kind == kOperationTypeMitreLoadImage;
}

}  // namespace

uint32_t ActNetworkAccessReport(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  if (!ReportIsSystemOrNone(event->GetProcessKey())) operation.ResolveProcessRecord();
  operation.SetDetection(kReportDetectionAccessControl, kReportClassificationAccessControl);
  // The log action is 38 when the analysis mode is 1, else 1 for net action 5, else 0; for
  // example, mode 0 with action 5 gives 1.
  operation.SetLogAction(operation.GetNetAnalysisMode() == 1 ? 38 : operation.GetNetAction() == 5 ? 1 : 0);
  // The log state is taken before the object record is marked reported, so the line carries the
  // earlier state.
  TakeRecordLogState(operation);
  if (FileRecord* object = operation.GetObjectRecord()) {
    TheOperationServices().SetFileRecordState(object, kReportRecordStateReported);
  }
  operation.SetLogSubCode(-1);
  // Applied last, the pseudo path and hashes replace whatever object identity earlier steps set.
  ReportApplyPseudoFile(operation, kReportAccessControl);
  return 0;
}

uint32_t FillBlockedUrl(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  const uint32_t action = operation.GetNetAction();
  const uint32_t detection = event != nullptr ? event->GetDetectionId() : 0;
  // Action 0 or 4, or an event without a detection id, is traced and returned as not handled
  // instead of being reported.
  if (action == 4 || action == 0 || detection == 0) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kReportTraceBlockedUrlSkipped,
                             "blocked URL not reported: action {} detection {}", action, Os::Hex(detection));
    return kOperationNotHandled;
  }
  operation.SetClassification(kReportClassificationBlockedUrl);
  operation.SetDetectionCode(detection);
  operation.SetLogAction(kReportLogActionBlockedUrl);
  TakeRecordLogState(operation);
  operation.SetStateOverride(kReportStateOverrideBlockedUrl);
  operation.SetLogSubCode(-1);
  ReportApplyPseudoFile(operation, kReportBlockedUrl);
  return 0;
}

uint32_t FillDecoyDetection(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  // Keys up to the system key, 1 to 3 included, return 0 without resolving a process record.
  if (event == nullptr || event->GetProcessKey() <= kReportSystemProcessKey) return 0;
  return operation.ResolveProcessRecord();
}

uint32_t ActDecoyDetection(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  // An own file record is made when absent. Object hashes are ensured only if one exists, and this
  // happens before the detection is read from the records.
  if (operation.GetOwnRecord() == nullptr) {
    if (FileRecord* own = TheActServices().MakeOwnFileRecord()) operation.SetOwnRecord(own);
  }
  if (operation.GetOwnRecord() != nullptr) operation.EnsureObjectHashes(true);

  const uint32_t detection = ReportDetectionOfRecords(operation);
  if (detection == kReportDetectionsFromRemote[0] || detection == kReportDetectionsFromRemote[1]) {
    operation.SetCanonicalProcessPath(kReportRemoteSystemPath);
    const std::u16string& remoteName = event->GetRemoteHostName();
    // A missing or numeric remote host name is replaced by a reverse lookup of the remote address,
    // and a failed lookup leaves the name as it was. The act then returns without touching the
    // process record.
    if (remoteName.empty() || ReportIsNumericAddress(remoteName)) {
      std::u16string hostName;
      if (ReverseLookupAddress(event->GetRemoteAddress(), hostName)) event->SetRemoteHostName(hostName);
    }
    return 0;
  }
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  operation.EnsureRecordHashes(event->GetImagePath(), operation.GetProcessRecord(), true, false);
  return 0;
}

uint32_t ActRemediation(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  HistoryProcessOfAct facts;
  // Only an event without an image path borrows the history process's path, and the canonical
  // process path is then cleared so the old one is not kept. The remote action lines are written
  // in every case.
  if (event->GetImagePath().empty() && TheActServices().FindHistoryProcess(event->GetProcessKey(), facts)) {
    event->SetPath(facts.imagePath);
    operation.ClearCanonicalProcessPath();
  }
  TheActServices().WriteRemoteActionLines(operation);
  return 0;
}

uint32_t ActVulnerableDriver(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  uint32_t status = 0;
  if (!ReportIsSystemOrNone(event->GetProcessKey())) status = operation.ResolveProcessRecord();
  // When no object record exists, the status of the driver path's lookup replaces the process
  // status as the result.
  if (operation.GetObjectRecord() == nullptr) {
    FileRecord* record = nullptr;
    uint8_t found = 0;
    status = operation.FindFileRecordForPath(event->GetTargetPath(), &record, &found, 0);
    if (OperationSucceeded(status) && record != nullptr) operation.SetObjectRecord(record, found != 0);
  }
  operation.SetClassification(kReportClassificationVulnerableDriver);
  operation.SetDetectionCode(event->GetDetectionId());
  TakeRecordLogState(operation);
  const auto* driver = dynamic_cast<const CEventVulnerableDriver*>(event);
  // Events of any other type get log action 0.
  operation.SetLogAction(driver != nullptr ? driver->GetLoadAction() : 0);
  return status;
}

uint32_t ActPacketDetection(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  // The process record is resolved only for keys above the system key.
  if (event->GetProcessKey() > kReportSystemProcessKey) operation.ResolveProcessRecord();
  operation.SetDetection(event->GetDetectionId(), kReportClassificationPacketDetection);
  operation.SetLogAction(operation.GetNetAction() == kReportPacketDetectionBlocked ? 1 : 0);
  // Log state is taken before the swap, from the records as they were. The swap then moves the
  // process record, its MD5 text and the second path hash onto the object side.
  TakeRecordLogState(operation);
  operation.MoveProcessSideToObject();

  HistoryProcessOfAct facts;
  // The target process found in history becomes the process side: its key, the target's thread
  // key, its image path and that path's file record. If it is not found, the process side stays
  // empty after the swap.
  if (TheActServices().FindHistoryProcess(event->GetTargetProcessKey(), facts)) {
    event->SetProcessKey(facts.processKey);
    event->SetThreadKey(event->GetTargetThreadKey());
    event->SetPath(facts.imagePath);
    operation.ClearCanonicalProcessPath();
    bool found = false;
    if (FileRecord* image = ReportFindRecordOf(operation, facts.imagePath, &found))
      operation.SetProcessRecord(image, found);
  }
  return 0;
}

uint32_t ActHostsFileModified(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  // Image hashes of the acting process are ensured once its record is resolved.
  operation.EnsureRecordHashes(event->GetImagePath(), operation.GetProcessRecord(), false, false);
  return 0;
}

uint32_t ActMitreFileKinds(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  if (operation.GetProcessRecord() == nullptr) {
    // An event with no image path but a nonzero process key takes the operation's process image
    // path before the image record is looked up.
    if (event->GetImagePath().empty() && event->GetProcessKey() != 0) {
      const std::u16string image = operation.GetProcessImagePath();
      if (!image.empty()) {
        event->SetPath(image);
        operation.ClearCanonicalProcessPath();
      }
    }
    bool found = false;
    if (FileRecord* image = ReportFindRecordOf(operation, event->GetImagePath(), &found))
      operation.SetProcessRecord(image, found);
  }
  if (operation.GetProcessRecord() != nullptr) {
    operation.EnsureRecordHashes(event->GetImagePath(), operation.GetProcessRecord(), false, false);
  }

  const bool imageLoad = ReportIsImageLoadKind(operation.GetKind());
  if (operation.GetObjectRecord() == nullptr) {
    // Likewise, an empty target path takes the target process's image path from history, and the
    // canonical object path is cleared to match.
    if (event->GetTargetPath().empty() && event->GetTargetProcessKey() != 0) {
      HistoryProcessOfAct facts;
      if (TheActServices().FindHistoryProcess(event->GetTargetProcessKey(), facts) && !facts.imagePath.empty()) {
        event->SetTargetPath(facts.imagePath);
        operation.SetCanonicalObjectPath(u"");
      }
    }
    bool found = false;
    if (FileRecord* object = ReportFindRecordOf(operation, event->GetTargetPath(), &found)) {
      operation.SetObjectRecord(object, found);
    }
    // When no object record is found, the act returns 0 without target hashes, yet image-load
    // kinds still get their record flags applied.
    if (operation.GetObjectRecord() == nullptr) {
      if (imageLoad) operation.ApplyRecordFlags();
      return 0;
    }
  }
  operation.EnsureRecordHashes(event->GetTargetPath(), operation.GetObjectRecord(), false, false);
  // Record flags are applied only for library loads and MITRE image loads, after the target
  // hashes.
  if (imageLoad) operation.ApplyRecordFlags();
  return 0;
}

}  // namespace Vexo::Controller
