// The host's notification contract: the notification object with its named,
// typed values, the notification service through which components consume,
// create and send notifications, the consumer interface the host delivers to,
// and the reply callback of a sent notification.
//
// Operations stand in each interface in the order of the host's tables.
#pragma once

#include <cstdint>

#include "framework/vexo_ids.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_serializable.h"
#include "hostapi/configuration.h"

// One typed value of a notification (or of a host record).
struct HostValueField {
  uint32_t type;  // one of the kHostValue... types
  uint32_t size;  // bytes; UTF-16 units with the NUL for texts
  void* data;
};

// Value types, the type word of HostValueField.
inline constexpr uint32_t kHostValueNumber32 = 0;   // 32-bit number (size 4; size 1 for a byte)
inline constexpr uint32_t kHostValueText = 1;       // NUL-terminated UTF-16 text, size in units with the NUL
inline constexpr uint32_t kHostValueBool = 2;       // boolean byte, size 1
inline constexpr uint32_t kHostValueBytes = 6;      // byte block of the given size
inline constexpr uint32_t kHostValueObject = 8;     // data points to an IVexoSerializable pointer
inline constexpr uint32_t kHostValueNumber16 = 9;   // 16-bit number, size 2
inline constexpr uint32_t kHostValueNumber64 = 10;  // 64-bit number, size 8
// What a reader presets as the type before GetValue.
inline constexpr uint32_t kHostValueUnset = 0xFFFFFFFF;
// The size of an object value: one pointer (4 on the 32-bit target).
inline constexpr uint32_t kHostValueObjectSize = static_cast<uint32_t>(sizeof(IVexoSerializable*));

// The origin a component marks on each notification it creates.
inline constexpr uint32_t kNotificationOriginComponent = 2;

// One notification. The host owns the notifications it delivers; a component
// takes no reference on one it is handed. Notifications a component creates
// come with one reference, which it releases.
class HostNotification : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{A349C163-4885-D565-BA7B-EA8FA3913014}");

  // Copies the fixed-size value `name` into `buffer`. The caller sets *size to
  // the width it wants (1, 2, 4 or 8 bytes, or a block size); the host writes
  // back the value's own size. A negative code, or a size that comes back
  // changed, means the value is not there in that width.
  virtual uint32_t ReadFixedValue(const char16_t* name, void* buffer, uint32_t* size) = 0;

  // The notification code.
  virtual uint32_t GetCode() = 0;

  // Marks where a notification comes from; components call it with
  // kNotificationOriginComponent on each notification they create.
  virtual void MarkOrigin(uint32_t origin) = 0;

  // Adds the named value (replacing one of the same name).
  virtual uint32_t AddValue(const char16_t* name, const HostValueField* value) = 0;

  // The typed value `name`, as the host's allocation: the caller presets the
  // type to kHostValueUnset and gives the value back with FreeValue after a
  // successful call. A negative code leaves *value as it was.
  virtual uint32_t GetValue(const char16_t* name, HostValueField* value) = 0;
  virtual void FreeValue(HostValueField* value) = 0;

  // Writes or replaces the named value; components answer a notification by
  // writing "Response" as a 4-byte number.
  virtual uint32_t SetValue(const char16_t* name, const HostValueField* value) = 0;

  // A 32-bit tag of the notification.
  virtual uint32_t GetTag() = 0;

  // The notification's 64-bit event id.
  virtual uint64_t GetEventId() = 0;

  // The same read as ReadFixedValue, under the name the controller core and
  // the plug-ins use.
  uint32_t GetFixedValue(const char16_t* name, void* buffer, uint32_t* size) {
    return ReadFixedValue(name, buffer, size);
  }

 protected:
  ~HostNotification() = default;
};

// The reply object attached to a sent notification; the host calls it on its
// own threads.
class INotificationCallback : public IVexoInterface {
 public:
  // A reply was written into `notification` (the sent one). Answers true.
  virtual bool OnReply(HostNotification* notification) = 0;
  // The host gave up waiting for a reply. Answers true.
  virtual bool OnCancel(HostNotification* notification) = 0;

 protected:
  ~INotificationCallback() = default;
};

// A notification consumer: the host asks it which codes it wants and delivers
// each notification of those codes on its own threads.
class INotificationConsumer : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kNotificationConsumer;

  // The consumer's configuration object id.
  virtual uint32_t GetObjectId() = 0;

  // Pushes a pointer to each notification code it consumes into the registrar;
  // called by the host once the consumer is registered.
  virtual uint32_t RegisterNotifications(IdRegistrar* registrar) = 0;

  // Consumer options the host may ask and set; the components answer 1 to the
  // query and 0 to both.
  virtual uint32_t QueryConsumerOption(uint32_t option, uint32_t* value) = 0;
  virtual uint32_t SetConsumerOption(uint32_t option, uint32_t value) = 0;

  // Delivers one notification; the code is answered to the host.
  virtual uint32_t OnNotification(HostNotification* notification) = 0;

 protected:
  ~INotificationConsumer() = default;
};

// The host's notification service.
class HostNotificationService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kHostNotificationService;

  // Registers a consumer; the host then asks it for its codes.
  virtual uint32_t RegisterConsumer(INotificationConsumer* consumer) = 0;
  virtual uint32_t UnregisterConsumer(INotificationConsumer* consumer) = 0;

  // A new notification with one reference for the caller, or null.
  virtual HostNotification* Create(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth) = 0;

  // Whether the host wants the notification sent (*accepted).
  virtual uint32_t AcceptNotification(HostNotification* notification, bool* accepted) = 0;

  // Adds or removes one notification code for a registered consumer.
  virtual uint32_t Subscribe(uint32_t code, INotificationConsumer* consumer) = 0;
  virtual uint32_t Unsubscribe(uint32_t code, INotificationConsumer* consumer) = 0;

  // A new report notification made from an analysed item's notification, with
  // one reference for the caller, or null.
  virtual HostNotification* CreateReport(uint32_t code, uint32_t objectId, uint32_t third, uint32_t fourth,
                                         HostNotification* analysed) = 0;

  // Sends the notification; the host keeps the callback (null: no reply
  // wanted) until it has replied or cancelled.
  virtual uint32_t Send(HostNotification* notification, INotificationCallback* callback) = 0;

 protected:
  ~HostNotificationService() = default;
};
