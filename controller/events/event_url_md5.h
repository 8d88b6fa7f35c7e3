// CEventUrlMD5: the event of the host's notification 0x200018: a file
// fetched from a URL, known by its MD5. Local and UNC paths given as the URL
// are turned into file:// URLs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventUrlMD5 : public CEventBase {
 public:
  CEventUrlMD5() = default;
  ~CEventUrlMD5() override = default;

  const uint8_t* GetMd5() const override { return m_md5.data(); }
  const std::u16string& GetUrl() const override { return m_url; }
  bool IsMd5Container() const override { return m_md5Container != 0; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  std::array<uint8_t, 16> m_md5{};
  std::u16string m_url;
  uint8_t m_md5Container = 0;
};

// A UNC path (\\srv\s\a.exe) as file://srv/s/a.exe and a drive path
// (C:\a\b.exe) as file:///C:/a/b.exe; any other text as it is.
std::u16string UrlOfInterceptedPath(std::u16string_view url);

std::unique_ptr<CEventBase> CreateEventUrlMD5(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
