/*
 * Builds the event of a download and its MD5. LoadFromNotification copies the 16-byte MD5 when the
 * notification carries one and turns a path given as the URL into a file URL. Only when an MD5 was
 * found does it fill the process, the thread and the operation type. GetClassValue answers code
 * 119 itself as a byte list and sends codes 120 to 122 through the field rows, of which only 122
 * can be written.
 */
#include "ioa/controller/event_url_md5.h"

#include <algorithm>
#include <vector>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/simple_serializable_list.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/notification_values.h"

namespace Vexo::IoaController {

namespace {

constexpr uint32_t kFieldMd5 = 119;

// Writes two lowercase hex digits per byte, high nibble first. 0x3F gives "3f", so 16 bytes give
// 32 characters.
std::string HexText(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace

// clang-format off
struct CEventUrlMD5::ClassFields {
  static constexpr FieldRow<CEventUrlMD5> kRows[] = {
    {120, &CEventUrlMD5::m_url,       false},
    {121, &CEventUrlMD5::m_container, false},
    {122, &CEventUrlMD5::m_urlMatch,  true},
  };
};
// clang-format on

std::u16string PathToFileUrl(std::u16string_view text) {
  if (text.size() > 3 && text.starts_with(u"\\\\")) return u"file://" + std::u16string(text.substr(2));
  if (text.size() > 4 && text.substr(1, 2) == u":\\") return u"file:///" + std::u16string(text);
  return std::u16string(text);
}

VexoPtr<CEventBase> CEventUrlMD5::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventUrlMD5(environment));
}

void CEventUrlMD5::LoadFromNotification(HostNotification* notification, uint32_t) {
  if (notification == nullptr) return;
  m_eventId = notification->GetEventId();
  bool haveMd5 = false;
  {
    // An MD5 is 16 bytes: a shorter value is no MD5.
    const HeldValue md5(notification, u"InterceptedMD5");
    const std::span<const uint8_t> bytes = md5.Bytes();
    // A value longer than 16 bytes contributes only its first 16. A shorter one leaves m_md5 as it
    // was and haveMd5 false.
    if (bytes.size() >= m_md5.size()) {
      std::copy_n(bytes.begin(), m_md5.size(), m_md5.begin());
      haveMd5 = true;
    }
  }
  if (std::optional<std::u16string> url = ReadTextValue(notification, u"InterceptionURL")) {
    m_url = PathToFileUrl(*url);
  }
  ReadDirect(notification, u"InterceptedMD5Container", m_container);
  // Without an MD5 the process id, thread id and operation type keep their earlier values.
  if (haveMd5) {
    m_processId = Read4(notification, u"ProcessPID");
    m_threadId = Read4(notification, u"ProcessTID");
    m_operationType = kOperationTypePeUrlDownloadToFile;
  }
  ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt,
                            "download: url {}, md5 {}, process {}", m_url, HexText(m_md5), m_processId);
}

uint32_t CEventUrlMD5::GetClassValue(uint32_t code, IVexoSerializable* value) {
  if (code == kFieldMd5) {
    VexoInterfaceInPlace<CSimpleSerializableList<unsigned char>> bytes;
    bytes.SetValues(std::vector<unsigned char>(m_md5.begin(), m_md5.end()));
    // A null value still returns VEXO_OK, so the caller cannot tell whether anything was copied.
    if (value != nullptr) value->CopyFrom(bytes.AsInterface());
    return VEXO_OK;
  }
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

uint32_t CEventUrlMD5::SetClassValue(uint32_t code, IVexoSerializable* value) {
  const auto* row = FindFieldRow<ClassFields::kRows>(code);
  if (row != nullptr && row->settable) return WriteFieldRow(*this, *row, value);
  return VEXO_E_NOT_CACHED;
}

}  // namespace Vexo::IoaController
