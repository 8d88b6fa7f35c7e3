#include "ioa/controller/detection_config.h"

#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/config/install_path.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/seams.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/files.h"

namespace Vexo::IoaController {

namespace {

constexpr char kDetectionFileName[] = "KVXIOADet.dat";
constexpr char16_t kLeftoverPattern[] = u"kvxIOADet.dat_??";
constexpr uint8_t kActionUnset = 0xFF;
constexpr uint8_t kActionNotify = 2;

// The install folder with its separator; empty without a folder.
std::u16string InstallFolder() {
  std::u16string folder = Controller::GetInstallPath();
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder;
}

const Os::TraceProvider& Trace() { return ControllerTrace(); }

}  // namespace

void DetectionConfig::Load() {
  // The reader reads nothing and deletes nothing without an install folder.
  if (char* text = Controller::ReadEncipheredDataFile(kDetectionFileName, 0)) {
    m_document = text;
    Pfree(text);
  }
  DetectionSettingsSeam::Parse();
  for (auto& [id, rule] : m_detections) {
    rule.effectiveAction = rule.action == kActionUnset ? kActionNotify : rule.action;
  }
  DetectionSettingsSeam::WriteInjectorConfiguration();
  Trace().Message(kTraceFlagDetectionConfig, Os::kTraceLevelInformation, kTraceDetectionConfig,
                  "detection configuration: {} bytes of document, {} detections, {} notification ids",
                  m_document.size(), m_detections.size(), m_notificationIds.size());
}

std::vector<uint32_t> DetectionConfig::CollectNotificationIds() const {
  return std::vector<uint32_t>(m_notificationIds.begin(), m_notificationIds.end());
}

void DeleteLeftoverDetectionFiles() {
  const std::u16string folder = InstallFolder();
  if (folder.empty()) return;
  Os::WIN32_FIND_DATAW found{};
  const std::u16string pattern = folder + kLeftoverPattern;
  Os::HANDLE search = Os::FindFirstFileW(pattern.c_str(), &found);
  if (search == Os::INVALID_HANDLE_VALUE) return;
  size_t deleted = 0;
  do {
    const std::u16string path = folder + found.cFileName;
    // A file that cannot be deleted is left; the search goes on.
    if (Os::DeleteFileW(path.c_str())) ++deleted;
  } while (Os::FindNextFileW(search, &found));
  Os::FindClose(search);
  Trace().Message(kTraceFlagDetectionConfig, Os::kTraceLevelInformation, kTraceDetectionConfig,
                  "{} leftover detection files deleted", deleted);
}

}  // namespace Vexo::IoaController
