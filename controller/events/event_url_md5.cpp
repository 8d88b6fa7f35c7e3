/*
 * Fills a download event keyed by MD5 from a host notification. UrlOfInterceptedPath rewrites
 * local and UNC paths into file URLs. The 16-byte MD5 is copied from a raw value field that must
 * be freed after use. The process, thread and operation type are set only when that MD5 field
 * exists.
 */
#include "controller/events/event_url_md5.h"

#include <algorithm>
#include <cstring>

#include "controller/events/notification_reads.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/notification.h"

namespace Vexo::Controller {

std::u16string UrlOfInterceptedPath(std::u16string_view url) {
  std::u16string result;
  if (url.size() > 3 && url.substr(0, 2) == u"\\\\") {
    result = u"file://";
    result.append(url.substr(2));
  } else if (url.size() > 4 && url.substr(1, 2) == u":\\") {
    result = u"file:///";
    result.append(url);
  } else {
    // Any other text is returned as is, backslashes included, so only the rewritten forms go
    // through the replace below.
    return std::u16string(url);
  }
  std::replace(result.begin(), result.end(), u'\\', u'/');
  return result;
}

void CEventUrlMD5::FillFromNotification(HostNotification* notification, uint32_t /*code*/) {
  if (notification == nullptr) {
    return;
  }
  SetEventId(notification->GetEventId());

  HostValueField md5{kHostValueUnset, 0, nullptr};
  // A negative status means the field is absent. In that case nothing is copied and nothing is
  // freed.
  const bool hasMd5 = static_cast<int32_t>(notification->GetValue(u"InterceptedMD5", &md5)) >= 0;
  if (hasMd5) {
    // Only the first 16 bytes are copied, and only when the value holds at least that many. A
    // shorter value leaves the MD5 all zero.
    if (md5.data != nullptr && md5.size >= m_md5.size()) {
      std::memcpy(m_md5.data(), md5.data, m_md5.size());
    }
    // Every value obtained from a successful GetValue is handed back, even one too short to copy.
    notification->FreeValue(&md5);
  }

  std::u16string url;
  if (static_cast<int32_t>(ReadNotificationText(notification, u"InterceptionURL", url)) >= 0) {
    m_url = UrlOfInterceptedPath(url);
  }
  ReadFixedExact(notification, u"InterceptedMD5Container", m_md5Container);

  // Without an MD5 the event keeps its event id, URL and container flag, but gets no process,
  // thread or operation type.
  if (hasMd5) {
    uint32_t processId = 0;
    if (ReadFixedExact(notification, u"ProcessPID", processId)) SetProcessKey(processId);
    uint32_t threadId = 0;
    if (ReadFixedExact(notification, u"ProcessTID", threadId)) SetThreadKey(threadId);
    SetOperationType(kOperationTypePeUrlDownloadToFile);
  }
}

std::unique_ptr<CEventBase> CreateEventUrlMD5(HostNotification* notification, uint32_t code) {
  auto event = std::make_unique<CEventUrlMD5>();
  event->FillFromNotification(notification, code);
  return event;
}

}  // namespace Vexo::Controller
