// The host's notification-object service: hands a component the host object
// behind a delivered notification. The component asks that object for its
// data interface (HostNotification) to read the notification's values.
#pragma once

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/notification.h"

class NotificationObjectService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{27B05BAE-3A08-069C-7A87-EC19D134DD49}");

  // The host object of a notification the host delivered, with one reference
  // for the caller; null when the host knows no object for it.
  virtual IVexoInterface* ObjectOfNotification(HostNotification* notification) = 0;

 protected:
  ~NotificationObjectService() = default;
};
