// The act of the two installer kinds, 80 (MSI_OPEN) and 81
// (MSI_EXEC_CREATE_FILE). The installer service ("msiexec.exe" started by
// "services.exe") creates many files that would otherwise look suspicious:
// when the package it opens is trusted, its process id is published to the
// file filter and the process is marked in the process history as an
// installer; every file the registered installer process creates is marked
// as created by it.
#include "controller/events/event_base.h"
#include "controller/operations/antivirus_road_services.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/process_locale.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {
namespace {

// Trace ids of this act, passed to the operation trace under the record category at verbose level.
enum InstallerPackageTrace : uint32_t {
  kInstallerTraceCreatedFile = 290,
  kInstallerTracePackage = 291,
  kInstallerTraceRegistered = 292,
  kInstallerTraceCleared = 293,
  kInstallerTracePackageTest = 294,
};

// Configuration item read as a boolean; registering the installer service requires it to be true.
constexpr uint32_t kInstallerItemProtection = 0x01012011;
// Flag bit set on the MD5 hash state and on the object file record of each file the registered
// installer process creates, and tested in the verdict-0 branch when the installer service opens a
// package.
constexpr uint32_t kInstallerCreatedFlag = 0x400000;

void InstallerTrace(uint32_t id, const char* what, uint64_t process, std::u16string_view path) {
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, id, "{}: process {} {}", what, process,
                           path);
}

// False when there is no configuration, when the read fails or when the item reads false.
bool InstallerProtectionOn() {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr &&
         OperationSucceeded(GetConfigBoolValue(configuration, 0, kInstallerItemProtection, &on)) && on;
}

// The own file record when it exists and is preferred (or the kind is a
// file-object kind), else the object file record.
FileRecord* InstallerChosenRecord(COperationInfoBase& operation) {
  FileRecord* own = operation.GetOwnRecord();
  if (own != nullptr && OwnRecordStandsForObject(operation)) return own;
  return operation.GetObjectRecord();
}

// The MD5 of the chosen record, all zeros when neither record exists.
std::array<uint8_t, 16> InstallerChosenMd5(COperationInfoBase& operation) {
  FileRecord* chosen = InstallerChosenRecord(operation);
  return chosen != nullptr ? TheOperationServices().FileRecordMd5(chosen) : std::array<uint8_t, 16>{};
}

// Case-insensitive comparison in the process locale, used for the canonical image paths below.
bool InstallerSameText(std::u16string_view a, std::u16string_view b) { return ProcessLocale::CompareNoCase(a, b) == 0; }

// Kind 81 acts only when the event's process is the registered installer process and its key is
// not 0, so key 0 never counts even if the registration is 0. The object record's resolution
// status is returned on every path, so a failed resolution leaves the file unmarked.
uint32_t ActInstallerCreatedFile(COperationInfoBase& operation) {
  const uint32_t status = operation.ResolveObjectRecord();
  CEventBase* event = operation.GetEvent();
  AntivirusRoadServices& road = TheAntivirusRoadServices();
  if (!OperationSucceeded(status) || event == nullptr || event->GetProcessKey() != road.RegisteredInstallerProcess() ||
      event->GetProcessKey() == 0) {
    return status;
  }
  InstallerTrace(kInstallerTraceCreatedFile, "file created by the installer", event->GetProcessKey(),
                 event->GetTargetPath());
  OperationServices& services = TheOperationServices();
  // The MD5 hash state is marked only when hash states are available; the object record's flag bit
  // is set either way.
  if (services.HashStatesAvailable()) {
    const std::array<uint8_t, 16> md5 = InstallerChosenMd5(operation);
    services.SetHashStateFlags(md5.data(), kInstallerCreatedFlag, 0);
  }
  if (FileRecord* object = operation.GetObjectRecord(); object != nullptr) {
    services.SetFileRecordFlagBits(object, kInstallerCreatedFlag);
  }
  return status;
}

// Kind 80 runs only when the canonical image path matches the msiexec.exe text below, ignoring
// case, and both MSI state and hash states are available. It answers 0 unless the verdict-0 branch
// resolves the object record.
uint32_t ActInstallerOpenedPackage(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  AntivirusRoadServices& road = TheAntivirusRoadServices();
  OperationServices& services = TheOperationServices();
  if (event == nullptr || !road.MsiStateAvailable() || !services.HashStatesAvailable() ||
      !InstallerSameText(operation.GetCanonicalProcessPath(false), u"3|SYSTEM|\\MSIEXEC.EXE")) {
    return 0;
  }
  // Only the installer service: msiexec.exe started by services.exe.
  const uint64_t acting = event->GetProcessKey();
  RoadHistoryProcess installer;
  RoadHistoryProcess parent;
  // The acting process and its parent must both be in the process history; otherwise nothing is
  // done.
  if (!road.HistoryProcess(acting, installer) || !road.HistoryProcess(installer.parentId, parent)) return 0;
  CCanonizer* canonizer = TheCanonizer();
  // Without a canonizer the parent path is empty and the services.exe test below fails.
  const std::u16string parentCanonical =
      canonizer != nullptr
          ? canonizer->CanonicalizeForProcess(parent.imagePath, event->GetUserToken(), operation.GetUserName(), acting)
          : std::u16string();
  if (!InstallerSameText(parentCanonical, u"3|SYSTEM|\\Services.exe")) return 0;
  const std::u16string& package = event->GetTargetPath();
  InstallerTrace(kInstallerTracePackage, "package opened by the installer service", acting, package);

  uint32_t status = 0;
  uint8_t verdictClass = 0;
  // The host verdict class picks the branch. Class 1 registers the installer service, class 0
  // clears the published ids when the hash-state flag test answers nonzero, and any other class
  // clears them outright.
  if (road.HostVerdict(package, event->GetUserToken(), verdictClass)) {
    if (verdictClass == 1) {
      // Registration needs a nonzero process, published filter variables, the protection item on,
      // and a process not already registered; the old ids are cleared before the new one is
      // published.
      if (acting != 0 && road.MsiFilterVariablesPublished() && InstallerProtectionOn() &&
          acting != road.RegisteredInstallerProcess()) {
        road.ClearInstallerPids();
        road.PublishInstallerPids(acting);
        road.RegisterInstallerProcess(acting);
        InstallerTrace(kInstallerTraceRegistered, "installer service registered for a trusted package", acting,
                       package);
      }
    } else if (verdictClass == 0) {
      // The object record is resolved only in this branch, so the chosen MD5 comes from the
      // just-resolved record; this status is what the act returns.
      status = operation.ResolveObjectRecord();
      if (OperationSucceeded(status)) {
        const std::array<uint8_t, 16> md5 = InstallerChosenMd5(operation);
        if (services.TestHashStateFlags(md5.data(), kInstallerCreatedFlag, 0) != 0) {
          InstallerTrace(kInstallerTraceCleared, "unknown package not created by the installer", acting, package);
          road.ClearInstallerPids();
        }
      }
    } else {
      road.ClearInstallerPids();
    }
  } else {
    // A failed verdict counts as class 0, so the installer mark below can still be set.
    verdictClass = 0;
  }
  bool packageAnswer = false;
  if (road.HostPackageTest(package, event->GetUserToken(), packageAnswer)) {
    OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kInstallerTracePackageTest,
                             "host package test of {}: {}", package, packageAnswer ? "TRUE" : "FALSE");
  }
  // The process history gets the installer mark when the host package test answers true and the
  // verdict class is neither 2 nor 3; a failed mark is only traced.
  if (packageAnswer && verdictClass != 2 && verdictClass != 3 &&
      !road.SetHistoryProcessFlag(acting, kHistoryInstallerProcessFlag)) {
    InstallerTrace(kInstallerTraceRegistered, "installer mark not set in the process history", acting, package);
  }
  return status;
}

}  // namespace

// Dispatches kinds 81 and 80 to their acts; any other kind answers 0.
uint32_t ActInstallerPackage(COperationInfoBase& operation) {
  switch (operation.GetKind()) {
    case kOperationTypeMsiExecCreateFile:
      return ActInstallerCreatedFile(operation);
    case kOperationTypeMsiOpen:
      return ActInstallerOpenedPackage(operation);
    default:
      return 0;
  }
}

}  // namespace Vexo::Controller
