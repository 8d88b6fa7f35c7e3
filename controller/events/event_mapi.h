// CEventMAPI: a mail message seen by the mail interception (sender,
// recipients, subject, dates, attachment name, body and its MD5).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

// One intercepted mail message; its fields are set only by a fill with code 0x200033.
class CEventMAPI : public CEventBase {
 public:
  CEventMAPI() = default;
  ~CEventMAPI() override = default;

  const std::u16string& GetMailMessageId() const override { return m_messageId; }
  uint32_t GetMailDirection() const override { return m_direction; }
  const std::u16string& GetMailFrom() const override { return m_from; }
  const std::u16string& GetMailTo() const override { return m_to; }
  const std::u16string& GetMailSubject() const override { return m_subject; }
  uint64_t GetMailSendDate() const override { return m_sendDate; }
  uint64_t GetMailReceiveDate() const override { return m_receiveDate; }
  const std::u16string& GetMailAttachmentName() const override { return m_attachmentName; }
  // Null rather than a pointer into an empty vector; the pointer stays valid only while the event
  // lives and its body is not replaced.
  const uint8_t* GetMailBodyData() const override { return m_body.empty() ? nullptr : m_body.data(); }
  // The body length narrowed to 32 bits.
  uint32_t GetMailBodySize() const override { return static_cast<uint32_t>(m_body.size()); }
  // Hex text of the given or computed digest, always set by a fill that took the code.
  const std::u16string& GetMailBodyMd5() const override { return m_bodyMd5; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  std::u16string m_messageId;
  uint32_t m_direction = 0;
  std::u16string m_from;
  std::u16string m_to;
  std::u16string m_subject;
  // Raw 64-bit values from the notification; 0 when the value is missing or shorter than 8 bytes.
  uint64_t m_sendDate = 0;
  uint64_t m_receiveDate = 0;
  std::u16string m_attachmentName;
  // The bytes of "InterceptionBuffer", owned by the event.
  std::vector<uint8_t> m_body;
  std::u16string m_bodyMd5;
};

std::unique_ptr<CEventBase> CreateEventMAPI(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
