/*
 * Fills a CEventAppControl from an application-control notification, whatever its code, and offers
 * a factory that builds and fills one. Process and thread ids become the base's keys, and a
 * non-empty Path becomes the target path. The MD5 and SHA-256 hashes are copied, with a flag set
 * for each one found. A verbose trace line sums up the event before its id is set.
 */
#include "controller/events/event_app_control.h"

#include <cstring>
#include <span>

#include "controller/events/event_trace.h"
#include "controller/events/notification_reads.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {
namespace {

// The first bytes of the value into `hash` when it has at least that many.
bool ReadHash(HostNotification* notification, const char16_t* name, std::span<uint8_t> hash) {
  HostValueField value{kHostValueUnset, 0, nullptr};
  if (static_cast<int32_t>(notification->GetValue(name, &value)) < 0) {
    return false;
  }
  // A value shorter than the hash is refused and the hash is left untouched; a longer one gives
  // only its first hash.size() bytes. Once obtained, the value is freed in either case.
  const bool taken = value.data != nullptr && value.size >= hash.size();
  if (taken) std::memcpy(hash.data(), value.data, hash.size());
  notification->FreeValue(&value);
  return taken;
}

}  // namespace

void CEventAppControl::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  uint32_t processId = 0;
  if (ReadFixedExact(notification, u"ProcessPID", processId)) SetProcessKey(processId);
  uint32_t threadId = 0;
  if (ReadFixedExact(notification, u"ProcessTID", threadId)) SetThreadKey(threadId);
  const std::u16string path = ReadNonEmptyText(notification, u"Path");
  // A missing or empty path leaves the target path as it was.
  if (!path.empty()) SetTargetPath(path);
  ReadFixedExact(notification, u"SourceID", m_sourceId);
  if (ReadHash(notification, u"Md5", m_md5)) m_hasMd5 = 1;
  if (ReadHash(notification, u"SHA256", m_sha256)) m_hasSha256 = 1;
  SetOperationType(kOperationTypeAppControl);
  EventTrace().Message(kTraceFlagEventFill, Os::kTraceLevelVerbose, kTraceEventSummary,
                       "application control: {} source {} md5 {} sha256 {}", GetTargetPath(), m_sourceId,
                       m_hasMd5 != 0 ? "TRUE" : "FALSE", m_hasSha256 != 0 ? "TRUE" : "FALSE");
  SetEventId(notification->GetEventId());
}

std::unique_ptr<CEventBase> CreateEventAppControl(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventAppControl>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
