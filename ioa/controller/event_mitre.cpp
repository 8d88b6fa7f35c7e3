/*
 * Builds an event for a watched-technique operation from the notification's behaviour record. The
 * record header gives operation type, id, process, thread and time, and StoreItem copies the six
 * item numbers it knows into fields. After all items are read, registry type and data are combined
 * into display text, and an image load by process 4 is recast as a driver load. IsAgentProcess
 * adds exclusions for flagged file creations and for modifications of folders. Only field 29 can
 * be written back.
 */
#include "ioa/controller/event_mitre.h"

#include "controller/util/text/value_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/ol_event_value.h"
#include "platform/os/files.h"

namespace Vexo::IoaController {

namespace {

// Item numbers StoreItem keeps; every other number is skipped.
constexpr uint32_t kItemImagePath = 0x00;
constexpr uint32_t kItemTargetPath = 0x03;
constexpr uint32_t kItemOperationFlags = 0x1B;
constexpr uint32_t kItemRegistryValueName = 0x23;
constexpr uint32_t kItemRegistryData = 0x24;
constexpr uint32_t kItemRegistryValueType = 0x27;

constexpr uint64_t kEventMitreSystemProcess = 4;
// Operation-flags bit that marks a file creation as excluded.
constexpr uint32_t kFlagCreateExcluded = 0x1;

}  // namespace

// clang-format off
struct CEventMitre::ClassFields {
  // Only code 29, the record's operation time, is settable, so SetClassValue can write just that
  // field.
  static constexpr FieldRow<CEventMitre> kRows[] = {
    {29,  &CEventMitre::m_headerValue,       true},
    {177, &CEventMitre::m_operationFlags,    false},
    {178, &CEventMitre::m_registryValueName, false},
    {179, &CEventMitre::m_registryDataText,  false},
    {180, &CEventMitre::m_registryValueType, false},
  };
};
// clang-format on

bool IsExistingDirectory(std::u16string_view path) {
  // An empty path is refused before any search is made.
  if (path.empty()) return false;
  const std::u16string name(path);
  Os::WIN32_FIND_DATAW found{};
  Os::HANDLE search = Os::FindFirstFileW(name.c_str(), &found);
  if (search == Os::INVALID_HANDLE_VALUE || search == nullptr) return false;
  // The handle is closed first; the attributes were already copied into found by the search.
  Os::FindClose(search);
  return (found.dwFileAttributes & Os::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

VexoPtr<CEventBase> CEventMitre::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventMitre(environment));
}

void CEventMitre::LoadFromNotification(HostNotification* notification, uint32_t) {
  if (notification == nullptr) return;
  m_eventId = notification->GetEventId();
  {
    OlEventValue value(notification);
    if (const std::optional<Controller::OlEventRecordReader>& record = value.Record()) {
      const Controller::OlEventRecordHeader& header = record->Header();
      // Only the low 16 bits of the record's operation type are kept; e.g. 0x12340005 becomes 5.
      m_operationType = header.operationType & 0xFFFF;
      m_operationId = header.operationId;
      m_processId = header.processId;
      m_threadId = header.threadId;
      m_headerValue = header.operationTime;
      record->ForEachItem([this](const Controller::OlEventRecordItem& item) { StoreItem(item); });
      // Formatting waits until every item is read, because type (0x27) and data (0x24) are
      // separate items that may come in any order; a zero type or empty data leaves field 179
      // empty.
      if (m_registryValueType != 0 && !m_registryData.empty()) {
        m_registryDataText = Controller::FormatRegistryValueText(m_registryValueType, m_registryData.data(),
                                                                 static_cast<uint32_t>(m_registryData.size()),
                                                                 Controller::kRegistryNumberHexPrefix);
      }
    }
  }
  // Tested after the record is read, so the header's process id decides.
  if (m_operationType == kOperationTypeMitreLoadImage && m_processId == kEventMitreSystemProcess) {
    m_operationType = kOperationTypeMitreLoadDriver;
  }
}

void CEventMitre::StoreItem(const Controller::OlEventRecordItem& item) {
  // A repeated item number overwrites the value stored earlier.
  switch (item.Number()) {
    case kItemImagePath:
      m_imagePath = Controller::ReadItemText(item.data);
      break;
    case kItemTargetPath:
      m_targetPath = Controller::ReadItemText(item.data);
      break;
    case kItemOperationFlags:
      m_operationFlags = Controller::ReadPaddedU32(item.data);
      break;
    case kItemRegistryValueType:
      m_registryValueType = Controller::ReadPaddedU32(item.data);
      break;
    case kItemRegistryValueName:
      m_registryValueName = Controller::ReadItemText(item.data);
      ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                                "MITRE event {}: registry value {}", m_eventId, m_registryValueName);
      break;
    case kItemRegistryData:
      m_registryData.assign(item.data.begin(), item.data.end());
      break;
    default:
      break;
  }
}

bool CEventMitre::IsAgentProcess() {
  // The agent's own events, and events an enricher excluded.
  if (CEventBase::IsAgentProcess()) return true;
  // For a file creation the flag alone decides: with bit 0 clear it returns false even if
  // m_excluded was already set.
  if (m_operationType == kOperationTypeMitreCreateFile) {
    if ((m_operationFlags & kFlagCreateExcluded) == 0) return false;
    m_excluded = true;
    return true;
  }
  // The folder test searches the file system on each call for a modification event.
  if (m_operationType == kOperationTypeMitreModifyFile && IsExistingDirectory(m_targetPath)) {
    m_excluded = true;
    return true;
  }
  // Any other event keeps whatever m_excluded already holds.
  return m_excluded;
}

uint32_t CEventMitre::GetClassValue(uint32_t code, IVexoSerializable* value) {
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

uint32_t CEventMitre::SetClassValue(uint32_t code, IVexoSerializable* value) {
  const auto* row = FindFieldRow<ClassFields::kRows>(code);
  // Codes outside the table and unsettable rows both return VEXO_E_NOT_CACHED.
  if (row != nullptr && row->settable) return WriteFieldRow(*this, *row, value);
  return VEXO_E_NOT_CACHED;
}

}  // namespace Vexo::IoaController
