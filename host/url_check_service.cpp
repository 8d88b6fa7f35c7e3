/*
 * Keeps the listed URLs in a set under a mutex; CheckUrl records each call, takes a null URL as
 * empty text and answers whether that exact text was added.
 */
#include "host/url_check_service.h"

namespace Vexo::Host {

VexoPtr<UrlCheck> UrlCheck::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<UrlCheck>::Adopt(new UrlCheck(std::move(log)));
}

void UrlCheck::AddMatching(std::u16string url) {
  std::lock_guard lock(m_mutex);
  m_matching.insert(std::move(url));
}

bool UrlCheck::CheckUrl(const char16_t* url) {
  const std::u16string text = url != nullptr ? url : u"";
  m_log->Record(HostCall{"UrlCheckService::CheckUrl", {}, text, nullptr});
  std::lock_guard lock(m_mutex);
  return m_matching.count(text) != 0;
}

}  // namespace Vexo::Host
