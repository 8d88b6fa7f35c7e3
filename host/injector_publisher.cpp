/*
 * Keeps the latest injector configuration document for each item id in a map guarded by a mutex,
 * logging every SetItem and WithdrawItem call first; Published gives the host the current
 * document.
 */
#include "host/injector_publisher.h"

#include "framework/vexo_result.h"
#include "platform/text/text.h"

namespace Vexo::Host {

VexoPtr<InjectorPublisher> InjectorPublisher::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<InjectorPublisher>::Adopt(new InjectorPublisher(std::move(log)));
}

uint32_t InjectorPublisher::SetItem(uint32_t item, const char* document) {
  // The call is logged before the null check, so a null document is still recorded, with an empty
  // name. A repeated SetItem for the same item replaces its document.
  const std::string text = document != nullptr ? document : "";
  m_log->Record(HostCall{"InjectorConfigPublisher::SetItem", {item}, Text::Utf8ToUtf16(text), nullptr});
  if (document == nullptr) return VEXO_E_INVALIDARG;
  std::lock_guard lock(m_mutex);
  m_published[item] = text;
  return VEXO_OK;
}

uint32_t InjectorPublisher::WithdrawItem(uint32_t item) {
  m_log->Record(HostCall{"InjectorConfigPublisher::WithdrawItem", {item}, {}, nullptr});
  std::lock_guard lock(m_mutex);
  m_published.erase(item);
  return VEXO_OK;
}

std::optional<std::string> InjectorPublisher::Published(uint32_t item) {
  std::lock_guard lock(m_mutex);
  const auto found = m_published.find(item);
  if (found == m_published.end()) return std::nullopt;
  return found->second;
}

}  // namespace Vexo::Host
