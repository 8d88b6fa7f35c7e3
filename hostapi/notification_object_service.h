// The host's notification-object service: hands a component the host object
// behind a delivered notification. The component asks that object for its
// data interface (HostNotification) to read the notification's values.
#pragma once

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/notification.h"
#include "hostapi/notification_librarian.h"

class NotificationObjectService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{27B05BAE-3A08-069C-7A87-EC19D134DD49}");

  // Registers the named values that notifications of `code` must carry for
  // the librarian's consumer: `count` entries in order (the service copies
  // them). A second registration of a code replaces the first.
  virtual uint32_t RegisterFieldList(IEVMGRLibrarian* librarian, uint32_t code, const IEVMGRLibrarian::Libri* fields,
                                     uint32_t count) = 0;
  // Removes the field list of `code`.
  virtual uint32_t RemoveFieldList(IEVMGRLibrarian* librarian, uint32_t code) = 0;

  // The host object of the notification with the 64-bit event id, with one
  // reference for the caller; null when the host no longer keeps it.
  virtual IVexoInterface* ObjectOfEventId(uint64_t eventId) = 0;

  // The host object of a notification the host delivered, with one reference
  // for the caller; null when the host knows no object for it.
  virtual IVexoInterface* ObjectOfNotification(HostNotification* notification) = 0;

 protected:
  ~NotificationObjectService() = default;
};
