// The host's publisher of the hooking component's injector configuration:
// keeps the document published under each item id until it is withdrawn.
// Calls are recorded as "InjectorConfigPublisher::SetItem" (item id; the
// document as the name) and "InjectorConfigPublisher::WithdrawItem" (item id).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/injector_config_publisher.h"

namespace Vexo::Host {

class InjectorPublisher final : public Vexo::VexoObject<InjectorPublisher, InjectorConfigPublisher> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<InjectorConfigPublisher>>;

  static VexoPtr<InjectorPublisher> Create(std::shared_ptr<CallLog> log);

  uint32_t SetItem(uint32_t item, const char* document) override;
  uint32_t WithdrawItem(uint32_t item) override;

  // The document published under the item now, or none.
  std::optional<std::string> Published(uint32_t item);

 private:
  explicit InjectorPublisher(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~InjectorPublisher() override = default;

  std::shared_ptr<CallLog> m_log;
  std::mutex m_mutex;
  std::map<uint32_t, std::string> m_published;
};

}  // namespace Vexo::Host
