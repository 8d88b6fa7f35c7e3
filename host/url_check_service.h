// The host's URL check service: answers true for the URLs a test or a
// scenario lists (compared exactly). Calls are recorded as
// "UrlCheckService::CheckUrl" with the URL as the name.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/url_check_service.h"

namespace Vexo::Host {

class UrlCheck final : public Vexo::VexoObject<UrlCheck, UrlCheckService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<UrlCheckService>>;

  static VexoPtr<UrlCheck> Create(std::shared_ptr<CallLog> log);

  void AddMatching(std::u16string url);

  bool CheckUrl(const char16_t* url) override;

 private:
  explicit UrlCheck(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~UrlCheck() override = default;

  std::shared_ptr<CallLog> m_log;
  std::mutex m_mutex;
  std::set<std::u16string> m_matching;
};

}  // namespace Vexo::Host
