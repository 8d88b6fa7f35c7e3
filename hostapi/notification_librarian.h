// The librarian a notification consumer hands the host's notification-object
// service: for each notification code, the named values a notification of
// that code must carry; it also resolves a notification to the uid of its
// process and may drop notifications before they are delivered.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/notification.h"

class IEVMGRLibrarian : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{9E3FB2D1-5046-4147-2835-143044DA9145}");

  // One entry of a field list: a value name (static UTF-16 text) and its
  // host value type (the type word of HostValueField).
  struct Libri {
    const char16_t* name;
    uint32_t type;
  };

  // The 64-bit uid of the notification's process; 0 when unknown.
  virtual uint64_t GetProcessUid(HostNotification* notification) = 0;
  // True to deliver the notification, false to drop it.
  virtual bool FilterRegistryNotification(HostNotification* notification) = 0;

 protected:
  ~IEVMGRLibrarian() = default;
};
