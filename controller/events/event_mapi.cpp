/*
 * Builds the mail-message event from the mail interception's notification; only code 0x200033 is
 * taken, and a null notification or any other code leaves every field at its default. Text fields
 * that are absent or empty become "<unknown>", and dates are the first 8 bytes of their values. A
 * known attachment name also becomes the target path. The body's MD5 text comes from the
 * notification's own 16-byte digest when it has one; otherwise it is computed over the body, and
 * with no body the zeroed digest is formatted.
 */
#include "controller/events/event_mapi.h"

#include <array>
#include <cstring>

#include "controller/events/notification_reads.h"
#include "controller/events/typed_value_read.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/maker/kvlutil/md5.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kCodeMailMessage = 0x200033;
constexpr char16_t kUnknown[] = u"<unknown>";

// An empty read and a failed read both give the placeholder, so callers cannot tell the two apart.
std::u16string TextOrUnknown(HostNotification* notification, const char16_t* name) {
  std::u16string text;
  ReadNotificationText(notification, name, text);
  return text.empty() ? std::u16string(kUnknown) : text;
}

// The first 8 bytes of the value, else 0.
uint64_t DateOf(HostNotification* notification, const char16_t* name) {
  const auto value = ReadTypedValue(notification, name);
  uint64_t date = 0;
  if (value && value->bytes.size() >= sizeof(date)) std::memcpy(&date, value->bytes.data(), sizeof(date));
  return date;
}

}  // namespace

void CEventMAPI::FillFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr || code != kCodeMailMessage) return;
  SetOperationType(kOperationTypeMapiAttachment);
  SetEventId(notification->GetEventId());
  m_messageId = TextOrUnknown(notification, u"InterceptionMapiMsgId");
  ReadFixedExact(notification, u"InterceptionMapiMsgDirection", m_direction);
  m_from = TextOrUnknown(notification, u"InterceptionMapiMsgFrom");
  m_to = TextOrUnknown(notification, u"InterceptionMapiMsgTo");
  m_subject = TextOrUnknown(notification, u"InterceptionMapiSubject");
  m_sendDate = DateOf(notification, u"InterceptionMapiSendDate");
  m_receiveDate = DateOf(notification, u"InterceptionMapiReceiveDate");
  m_attachmentName = TextOrUnknown(notification, u"InterceptionMapiAttachName");
  // The placeholder never becomes a target path.
  if (m_attachmentName != kUnknown) SetTargetPath(m_attachmentName);
  // The bytes are moved out of the read value; without a value the body stays empty.
  if (auto body = ReadTypedValue(notification, u"InterceptionBuffer")) m_body = std::move(body->bytes);

  // Zeroed, so with neither a given digest nor a body the formatted text is that of 16 zero bytes.
  std::array<uint8_t, 16> digest{};
  const auto given = ReadTypedValue(notification, u"InterceptedMD5");
  // A given digest of any other length is ignored and one is computed instead.
  if (given && given->bytes.size() == digest.size()) {
    std::memcpy(digest.data(), given->bytes.data(), digest.size());
  } else if (!m_body.empty()) {
    MD5_CTX context;
    MD5Init(&context);
    // The body size is narrowed to 32 bits for the MD5 call.
    MD5Update(&context, m_body.data(), static_cast<uint32_t>(m_body.size()));
    MD5Final(digest.data(), &context);
  }
  m_bodyMd5 = Md5ToHexW(digest);
}

// The event is returned even when the fill took nothing from the notification.
std::unique_ptr<CEventBase> CreateEventMAPI(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventMAPI>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
