/*
 * Decides whether an operation is Citrix infrastructure. Citrix must be installed, and the acting
 * image or the target file must carry a Citrix process name and have a file record of class 1.
 * Each side is checked only when the operation has that kind of record. The image is tried first
 * and the target only when the image fails.
 */
#include "controller/operations/citrix_infrastructure.h"

#include <string_view>

#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/util/system/citrix_detection.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCitrixRecordClass = 1;

std::u16string_view FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// A Citrix program's name, and its file record (found or made) classified 1.
bool IsCitrixProgram(COperationInfoBase& operation, const std::u16string& path, bool kindHasRecord) {
  if (path.empty() || !kindHasRecord || !IsCitrixProcessName(FileNameOf(path))) return false;
  FileRecord* record = nullptr;
  uint8_t found = 0;
  // The record is found or made through the operation, read for its class alone and released
  // unchanged.
  if (!OperationSucceeded(operation.FindFileRecordForPath(path, &record, &found, 0)) || record == nullptr) return false;
  OperationServices& services = TheOperationServices();
  const uint32_t recordClass = services.FileRecordClass(record);
  services.ReleaseFileRecord(record, kRecordUnchanged);
  return recordClass == kCitrixRecordClass;
}

}  // namespace

bool IsCitrixInfrastructure(COperationInfoBase& operation) {
  if (!IsCitrixInstalled()) return false;
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  return IsCitrixProgram(operation, event->GetImagePath(), operation.HasProcessRecordKind()) ||
         IsCitrixProgram(operation, event->GetTargetPath(), operation.HasObjectRecordKind());
}

}  // namespace Vexo::Controller
