// The host's record service: telemetry records that a component creates,
// fills with named values and sends; the host delivers each sent record to
// the consumers of its code as a notification of that code. A record is a
// HostNotification (values added by name with AddValue).
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"
#include "hostapi/notification.h"

class HostRecordService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{794A6FD3-3BF3-83DB-7275-9B0B2FD29831}");

  // Registers a consumer of records; the host then asks it for its codes.
  virtual uint32_t RegisterConsumer(INotificationConsumer* consumer) = 0;
  virtual uint32_t UnregisterConsumer(INotificationConsumer* consumer) = 0;

  // A new record with one reference for the caller, or null. `source` is the
  // sender's configuration-object id; `flag` is passed as each sender states.
  virtual HostNotification* CreateRecord(uint32_t code, uint32_t source, uint32_t flag, uint32_t reserved) = 0;

  // Sends the record to the consumers of its code.
  virtual uint32_t SendRecord(HostNotification* record) = 0;

  // Whether the host wants the record sent (*accepted).
  virtual uint32_t AcceptRecord(HostNotification* record, bool* accepted) = 0;

 protected:
  ~HostRecordService() = default;
};
