#include "controller/operations/operation_data_control.h"

#include "controller/events/event_orlenda.h"
#include "controller/operations/file_record_lookups.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/rules/data_control_manager.h"
#include "controller/util/system/office_file_operations.h"
#include "framework/config_access.h"

namespace Vexo::Controller {
namespace {

// The host's second-analysis switch.
constexpr uint32_t kItemSecondAnalysis = 0x03085007;
constexpr uint32_t kItemHostAnalysisExtensions = 0x01012026;
constexpr uint32_t kItemMoreHostAnalysisExtensions = 0x0101202A;
constexpr uint32_t kItemPathServiceExtensions = 0x01012041;

uint32_t HighFlags(DataControlRecord* record) {
  return static_cast<uint32_t>(TheOperationServices().DataControlRecordFlags(record) >> 32);
}

bool SecondAnalysisSwitchOn() {
  IConfigurable* configuration = TheOperationServices().Configuration();
  bool on = false;
  return configuration != nullptr && GetConfigBoolValue(configuration, 0, kItemSecondAnalysis, &on) == 0 && on;
}

// The extension after the last '.' of the last component; empty without.
std::u16string_view DataControlExtensionOf(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  const std::u16string_view name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot + 1);
}

}  // namespace

uint32_t COperationInfoDataControl::Deserialize(EventReadStream& stream) {
  AdoptEvent(CreateEventOrlenda(nullptr, 0));
  return COperationInfoBase::Deserialize(stream);
}

uint32_t COperationInfoDataControl::FindDataControlInfo(std::u16string_view path, bool* hasConfidential,
                                                        bool* secondAnalysis, uint8_t existingOnly) {
  DataControlRecord* record = nullptr;
  uint8_t found = 0;
  const uint32_t status = FindDataControlRecordForPath(path, &record, &found, existingOnly);
  if (!OperationSucceeded(status) || record == nullptr) return OperationSucceeded(status) ? 0x80000000 : status;
  // A record the operation held before goes back unchanged.
  if (DataControlRecord* previous = GetDataControlRecord(); previous != nullptr && previous != record) {
    TheOperationServices().ReleaseDataControlRecord(previous, kRecordUnchanged);
  }
  SetDataControlRecord(record, found != 0);
  const uint32_t high = HighFlags(record);
  if (hasConfidential != nullptr) *hasConfidential = (high & kDataControlHasConfidentialMask) != 0;
  if (secondAnalysis != nullptr) *secondAnalysis = (high & kDataControlSecondAnalysis) != 0;
  return status;
}

void COperationInfoDataControl::ForgetAnalysis() {
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return;
  OperationServices& services = TheOperationServices();
  const uint64_t flags = services.DataControlRecordFlags(record);
  const uint64_t cleared = flags & ~(static_cast<uint64_t>(kDataControlAnalysisMask) << 32);
  if (cleared != flags) services.SetDataControlRecordFlags(record, cleared);
}

uint32_t COperationInfoDataControl::FillCloseReadAllIc() {
  CDataControlMngr* manager = TheDataControlManager();
  return manager != nullptr && manager->IsDiscoveryOn() ? 0 : kOperationNotHandled;
}

uint32_t COperationInfoDataControl::FillCloseModifiedIc() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  if (event == nullptr || !OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 0))) {
    return kOperationNotHandled;
  }
  if (IsDataControlRecordFound()) ForgetAnalysis();
  return 0;
}

uint32_t COperationInfoDataControl::FillIcOpened() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  if (event == nullptr || !OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 0))) {
    return 0;
  }
  if (!IsDataControlRecordFound()) return 0;
  // Nothing left to do for a record analysed as far as the switches ask and
  // holding nothing confidential.
  const uint32_t high = HighFlags(GetDataControlRecord());
  const bool discoveryDone = !TheDataControlManager()->IsDiscoveryOn() || (high & kDataControlDiscoveryDone) != 0;
  const bool secondDone = !SecondAnalysisSwitchOn() || (high & kDataControlSecondAnalysis) != 0;
  if (discoveryDone && secondDone && (high & kDataControlHasConfidentialMask) == 0) return kOperationNotHandled;
  return 0;
}

uint32_t COperationInfoDataControl::FillIcDeleted() {
  if (const uint32_t status = FillCloseReadAllIc(); status != 0) return status;
  CEventBase* event = GetEvent();
  // An Office program deleting one of its own documents (a save through a
  // temporary file) is counted instead: the read of the saved document
  // that follows is left alone.
  if (event != nullptr) {
    if (const std::shared_ptr<OfficeFileOperation> office = OfficeFileOperation::GetInstance();
        office != nullptr && office->IsOfficeDocument(*this)) {
      office->RecordOperation(*this);
      return kOperationNotHandled;
    }
  }
  if (event != nullptr && OperationSucceeded(FindDataControlInfo(event->GetTargetPath(), nullptr, nullptr, 1))) {
    ForgetAnalysis();
  }
  return 0;
}

bool COperationInfoDataControl::IsCachedAnalysis() {
  DataControlRecord* record = GetDataControlRecord();
  if (record == nullptr) return false;
  const uint32_t high = HighFlags(record);
  CDataControlMngr* manager = TheDataControlManager();
  if (manager != nullptr && manager->IsDiscoveryOn() && (high & kDataControlDiscoveryDone) == 0) return false;
  return !SecondAnalysisSwitchOn() || (high & kDataControlSecondAnalysis) != 0;
}

bool COperationInfoDataControl::IsHostAnalysisExtension(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  const std::u16string_view extension = DataControlExtensionOf(path);
  return manager != nullptr && (manager->IsExtensionInList(kItemHostAnalysisExtensions, extension) ||
                                manager->IsExtensionInList(kItemMoreHostAnalysisExtensions, extension));
}

bool COperationInfoDataControl::IsPathServiceExtension(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  return manager != nullptr && manager->IsExtensionInList(kItemPathServiceExtensions, DataControlExtensionOf(path));
}

bool COperationInfoDataControl::IsPrimaryExtension(std::u16string_view path) {
  CDataControlMngr* manager = TheDataControlManager();
  return manager != nullptr && manager->IsExtensionInList(kItemHostAnalysisExtensions, DataControlExtensionOf(path));
}

}  // namespace Vexo::Controller
