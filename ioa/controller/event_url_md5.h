// CEventUrlMD5: the event of a file downloaded from a URL, with the file's
// MD5 (0x200018). A local or network path in place of the URL becomes a
// file URL. Without an MD5 the event names no operation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/vexo_ptr.h"
#include "ioa/controller/event_base.h"

namespace Vexo::IoaController {

class CEventUrlMD5 final : public CEventBase {
 public:
  static VexoPtr<CEventBase> Create(const EventEnvironment& environment);

  void LoadFromNotification(HostNotification* notification, uint32_t code) override;

 protected:
  uint32_t GetClassValue(uint32_t code, IVexoSerializable* value) override;
  uint32_t SetClassValue(uint32_t code, IVexoSerializable* value) override;

 private:
  explicit CEventUrlMD5(const EventEnvironment& environment) : CEventBase(environment) {}
  ~CEventUrlMD5() override = default;

  struct ClassFields;  // its field rows (event_fields.h), defined in event_url_md5.cpp

  std::array<uint8_t, 16> m_md5{};  // 119, a byte list
  std::u16string m_url;             // 120
  bool m_container = false;         // 121
  bool m_urlMatch = false;          // 122, settable
};

// "\\server\share\f" -> "file://server\share\f"; "C:\dir\f" ->
// "file:///C:\dir\f"; anything else unchanged.
std::u16string PathToFileUrl(std::u16string_view text);

}  // namespace Vexo::IoaController
