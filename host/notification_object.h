// One host notification: a code, an event id, a tag and named typed values.
// Tests build the notifications the host delivers with the setters below and
// read back what the components wrote (the "Response" answers above all).
//
// Reads: ReadFixedValue copies the value's bytes when they fit the caller's
// size and writes back the value's own size (0x80000102 with the needed size
// when they do not fit); GetValue hands out a copy the caller gives back with
// FreeValue. Writes (AddValue, SetValue) are checked: a text must end with its
// NUL, an object value must be one pointer wide and name an object.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/notification.h"

namespace Vexo::Host {

class NotificationObject final : public Vexo::VexoObject<NotificationObject, HostNotification> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostNotification>>;

  // A notification with a fresh event id; calls are recorded in `log` (a log
  // of its own when none is given).
  static VexoPtr<NotificationObject> Make(uint32_t code, std::shared_ptr<CallLog> log = nullptr, uint32_t objectId = 0,
                                          uint32_t third = 0, uint32_t fourth = 0);

  // --- Values (test side) ---
  void SetNumber(const std::u16string& name, uint32_t value);                    // type 0, size 4
  void SetByte(const std::u16string& name, uint8_t value);                       // type 0, size 1
  void SetBool(const std::u16string& name, bool value);                          // type 2, size 1
  void SetNumber16(const std::u16string& name, uint16_t value);                  // type 9, size 2
  void SetNumber64(const std::u16string& name, uint64_t value);                  // type 10, size 8
  void SetText(const std::u16string& name, const std::u16string& value);         // type 1
  void SetBytes(const std::u16string& name, const std::vector<uint8_t>& value);  // type 6
  void SetObject(const std::u16string& name, IVexoSerializable* value);          // type 8, counted
  void RemoveValue(const std::u16string& name);

  bool HasValue(const std::u16string& name) const;
  std::optional<uint32_t> TypeOf(const std::u16string& name) const;
  // A type-0 value of 4 bytes.
  std::optional<uint32_t> Number(const std::u16string& name) const;
  std::optional<std::u16string> Text(const std::u16string& name) const;
  // The raw bytes of any value but an object.
  std::optional<std::vector<uint8_t>> Bytes(const std::u16string& name) const;
  VexoPtr<IVexoSerializable> Object(const std::u16string& name) const;

  // One AddValue or SetValue call of a component that was stored; kept
  // while the call log records (the value itself is stored either way).
  struct ValueWrite {
    std::string operation;  // "AddValue" or "SetValue"
    std::u16string name;
    uint32_t type;
    uint32_t size;
    std::vector<uint8_t> bytes;  // empty for an object value
  };
  std::vector<ValueWrite> Writes() const;
  // The 4-byte numbers written as "Response", in order.
  std::vector<uint32_t> Responses() const;

  // Values handed out by GetValue and not given back yet.
  size_t OutstandingValues() const;
  // FreeValue calls with a pointer this notification did not hand out.
  size_t StrayFrees() const;

  uint32_t ObjectId() const { return m_objectId; }
  uint32_t Third() const { return m_third; }
  uint32_t Fourth() const { return m_fourth; }
  std::optional<uint32_t> Origin() const;
  void SetTag(uint32_t tag) { m_tag.store(tag); }
  void SetEventId(uint64_t eventId) { m_eventId.store(eventId); }

  // --- HostNotification ---
  uint32_t ReadFixedValue(const char16_t* name, void* buffer, uint32_t* size) override;
  uint32_t GetCode() override;
  void MarkOrigin(uint32_t origin) override;
  uint32_t AddValue(const char16_t* name, const HostValueField* value) override;
  uint32_t GetValue(const char16_t* name, HostValueField* value) override;
  void FreeValue(HostValueField* value) override;
  uint32_t SetValue(const char16_t* name, const HostValueField* value) override;
  uint32_t GetTag() override;
  uint64_t GetEventId() override;

 private:
  NotificationObject(uint32_t code, std::shared_ptr<CallLog> log, uint32_t objectId, uint32_t third, uint32_t fourth);
  ~NotificationObject() override = default;

  static constexpr uint32_t kInlineValueSize = 16;
  // Names and bytes live in the notification's value arena; a value of a
  // few bytes (a number, a flag, an answer) is kept inside its entry.
  struct Value {
    uint32_t type = 0;
    uint32_t size = 0;       // as the writer gave it (units for a text)
    uint32_t byteCount = 0;  // the bytes stored
    uint32_t capacity = kInlineValueSize;
    uint8_t* outside = nullptr;  // arena bytes once the value outgrew the inline room
    alignas(8) uint8_t inlineBytes[kInlineValueSize] = {};
    VexoPtr<IVexoSerializable> object;  // type 8

    const uint8_t* Data() const { return outside != nullptr ? outside : inlineBytes; }
    std::span<const uint8_t> Bytes() const { return {Data(), byteCount}; }
  };
  // A notification holds a few values: a list searched by length and units.
  struct Named {
    std::u16string_view name;  // units in the value arena
    Value value;
  };

  // Nothing but a test of the log's switch while the log does not record.
  void Record(const char* operation, std::initializer_list<int64_t> arguments, const char16_t* name = nullptr) {
    if (m_log->Recording()) RecordCall(operation, arguments, name);
  }
  void RecordCall(const char* operation, std::initializer_list<int64_t> arguments, const char16_t* name);
  // Checks a component's value and gives the count of its bytes (0 for an
  // object); 0x80000101 when it is malformed.
  static uint32_t CheckField(const HostValueField* field, size_t* byteCount);
  uint32_t StoreWrite(const char* operation, const char16_t* name, const HostValueField* value);
  void Put(std::u16string_view name, uint32_t type, uint32_t size, std::span<const uint8_t> bytes,
           VexoPtr<IVexoSerializable> object = nullptr);
  // The value of that name, added empty when there is none; m_valueLock held.
  Named& FindOrAddLocked(std::u16string_view name);
  // Overwrites a stored value in place (its storage is kept when the bytes
  // fit); the object it held comes back in `object`. m_valueLock held.
  void StoreLocked(Value& stored, uint32_t type, uint32_t size, std::span<const uint8_t> bytes,
                   VexoPtr<IVexoSerializable>& object);
  // The value of that name; m_valueLock held.
  Named* Find(std::u16string_view name);
  const Named* Find(std::u16string_view name) const;
  // The bytes a fixed-size read copies: the value's bytes, or the pointer.
  // The stored bytes in place, or an object's pointer copied into `pointer`.
  struct FixedView {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint8_t pointer[sizeof(void*)] = {};
  };
  static void FixedBytes(const Value& value, FixedView* view);

  const uint32_t m_code;
  const uint32_t m_objectId;
  const uint32_t m_third;
  const uint32_t m_fourth;
  std::shared_ptr<CallLog> m_log;
  std::atomic<uint64_t> m_eventId;
  std::atomic<uint32_t> m_tag{0};

  // Guards the values, the writes kept, the origin and the hand-outs. Its
  // holders only look a value up and copy a few bytes (or make a block for a
  // copy or a kept write) and never call out: a taker that finds it held
  // yields until it is free. Taking and letting go cost one atomic exchange
  // and one store, since every host read or write of a component takes it.
  class ValueLock {
   public:
    void lock() {
      while (m_held.exchange(true, std::memory_order_acquire)) {
        while (m_held.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> m_held{false};
  };
  mutable ValueLock m_valueLock;
  // The values' names and bytes are carved from room inside the notification
  // (its few values need no heap blocks; what a rewrite outgrows is given
  // back with the notification). Declared before the values it holds.
  static constexpr size_t kValueRoomSize = 1024;
  alignas(16) std::byte m_valueRoom[kValueRoomSize];
  std::pmr::monotonic_buffer_resource m_valueArena{m_valueRoom, kValueRoomSize};
  std::pmr::vector<Named> m_values;
  std::vector<ValueWrite> m_writes;
  std::optional<uint32_t> m_origin;
  // GetValue's copies: a component usually holds one value at a time, which
  // takes the room; others are heap blocks.
  static constexpr size_t kHandOutRoomSize = 1024;
  alignas(16) uint8_t m_handOutRoom[kHandOutRoomSize];
  bool m_handOutRoomTaken = false;
  std::vector<std::unique_ptr<uint8_t[]>> m_handedOut;  // heap blocks handed out by GetValue
  size_t m_strayFrees = 0;
};

}  // namespace Vexo::Host
