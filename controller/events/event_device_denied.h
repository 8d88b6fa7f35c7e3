// CEventDeviceDenied: the event of the host's notification 0x201A001: a
// device whose use the device control denied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "controller/events/event_base.h"

namespace Vexo::Controller {

class CEventDeviceDenied : public CEventBase {
 public:
  CEventDeviceDenied() = default;
  ~CEventDeviceDenied() override = default;

  uint32_t GetDeviceType() const override { return m_deviceType; }
  const std::u16string& GetDeviceUniqueId() const override { return m_uniqueId; }
  bool IsDeviceDenied() const override { return true; }
  const std::u16string& GetDevicePath() const override { return m_path; }
  const std::u16string& GetDeviceClassName() const override { return m_className; }
  // The host names no friendly name for a denied device.
  const std::u16string& GetDeviceFriendlyName() const override { return m_friendlyName; }
  const std::u16string& GetDeviceDescription() const override { return m_description; }
  const std::u16string& GetDeviceManufacturer() const override { return m_manufacturer; }

  void FillFromNotification(HostNotification* notification, uint32_t code) override;

 private:
  std::u16string m_uniqueId;
  std::u16string m_path;
  std::u16string m_className;
  std::u16string m_friendlyName;
  std::u16string m_description;
  std::u16string m_manufacturer;
  uint32_t m_deviceType = 0;
};

std::unique_ptr<CEventBase> CreateEventDeviceDenied(HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
