#include "ioa/controller/detection_config.h"

#include "controller/rules/hook_documents.h"
#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/config/install_path.h"
#include "ioa/controller/config_items.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/library_state.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/files.h"

namespace Vexo::IoaController {

namespace {

constexpr char kDetectionFileName[] = "KVXIOADet.dat";
constexpr char16_t kLeftoverPattern[] = u"kvxIOADet.dat_??";

// The install folder with its separator; empty without a folder.
std::u16string InstallFolder() {
  std::u16string folder = Controller::GetInstallPath();
  if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
  return folder;
}

const Os::TraceProvider& Trace() { return ControllerTrace(); }

// The notification codes of the document's (code, detection id) pairs. A
// detection without a row in the detection-notification table has code 0,
// which names no notification: it is left out, so that nothing subscribes
// to or builds events for code 0.
std::set<uint32_t> NotificationCodes(const Controller::NotificationIdSet& pairs) {
  std::set<uint32_t> codes;
  for (const auto& [code, detectionId] : pairs) {
    if (code != 0) codes.insert(code);
  }
  return codes;
}

}  // namespace

void DetectionConfig::Load() {
  // The reader reads nothing and deletes nothing without an install folder.
  if (char* text = Controller::ReadEncipheredDataFile(kDetectionFileName, 0)) {
    m_document = text;
    Pfree(text);
  }
  Controller::NotificationIdSet notifications;
  Controller::NotificationIdSet decorations;
  // An empty or malformed document leaves every table empty.
  Controller::ParseDetectionSettings(m_document, &m_detections, &notifications, &decorations);
  m_notificationIds = NotificationCodes(notifications);
  m_decorationIds = NotificationCodes(decorations);
  for (auto& [id, rule] : m_detections) {
    rule.effectiveAction = rule.fileAction == Controller::kActionNotSet ? Controller::kActionNotify : rule.fileAction;
  }
  m_injectorText = Controller::WriteInyectorConfig(m_detections);
  Trace().Message(kTraceFlagDetectionConfig, Os::kTraceLevelInformation, kTraceDetectionConfig,
                  "detection configuration: {} bytes of document, {} detections, {} notification codes",
                  m_document.size(), m_detections.size(), m_notificationIds.size());
}

std::vector<uint32_t> DetectionConfig::CollectNotificationIds() const {
  return std::vector<uint32_t>(m_notificationIds.begin(), m_notificationIds.end());
}

void PublishInjectorConfiguration(bool publish) {
  LibraryState& library = Library();
  const DetectionConfig* config = library.detectionConfig.get();
  // The publisher is held for the duration of the call.
  VexoPtr<InjectorConfigPublisher> publisher = library.services.injectorPublisher;
  if (config == nullptr || publisher == nullptr) return;
  const uint32_t status = publish ? publisher->SetItem(kItemInjectorConfiguration, config->InjectorText().c_str())
                                  : publisher->WithdrawItem(kItemInjectorConfiguration);
  Trace().Message(kTraceFlagDetectionConfig, Os::kTraceLevelInformation, kTraceDetectionConfig,
                  "injector configuration {}: {}", publish ? "published" : "withdrawn", Os::Hex(status));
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
