/*
 * Implements a host notification that holds named, typed values: 32-, 16- and 64-bit numbers,
 * bools, UTF-16 text, bytes and serializable objects. Entries live in a vector whose storage,
 * names and large payloads all come from an arena owned by the notification. The host side fills
 * and inspects values with the Set and query methods. Components use ReadFixedValue, GetValue with
 * a matching FreeValue, AddValue and SetValue, and every such call is recorded in the call log.
 * All value state is shared under m_valueLock, and object values being replaced or removed are
 * released only after the lock is dropped.
 */
#include "host/notification_object.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "platform/text/text.h"

namespace Vexo::Host {

namespace {

// Responses collects the writes made under this name.
constexpr char16_t kResponseName[] = u"Response";

// Room for the values a notification usually holds (the delivered ones and
// the answers written), kept from the start.
constexpr size_t kUsualValueCount = 4;

// Event ids of the stand-in's notifications: distinct within the process.
std::atomic<uint64_t> g_nextEventId{0x100000001};

// The low `size` bytes of a number, little-endian.
struct LittleEndian {
  // For example, value 0x1234 with size 2 gives the bytes {0x34, 0x12}.
  LittleEndian(uint64_t value, size_t size) : size(size) {
    for (size_t index = 0; index < size; ++index) bytes[index] = static_cast<uint8_t>(value >> (8 * index));
  }
  std::span<const uint8_t> Span() const { return {bytes, size}; }
  uint8_t bytes[8] = {};
  size_t size;
};

uint64_t FromLittleEndian(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  // Reads from the last byte down, so {0x34, 0x12} gives 0x1234. An empty span gives 0.
  for (size_t index = bytes.size(); index > 0; --index) value = (value << 8) | bytes[index - 1];
  return value;
}

}  // namespace

NotificationObject::NotificationObject(uint32_t code, std::shared_ptr<CallLog> log, uint32_t objectId, uint32_t third,
                                       uint32_t fourth)
    : m_code(code),
      m_objectId(objectId),
      m_third(third),
      m_fourth(fourth),
      m_log(std::move(log)),
      m_eventId(g_nextEventId.fetch_add(1)),
      m_values(&m_valueArena) {
  // Reserving up front keeps the first few additions from reallocating, and so from abandoning
  // arena blocks.
  m_values.reserve(kUsualValueCount);
}

VexoPtr<NotificationObject> NotificationObject::Make(uint32_t code, std::shared_ptr<CallLog> log, uint32_t objectId,
                                                     uint32_t third, uint32_t fourth) {
  // A null log is replaced by a fresh CallLog, so m_log is never null when calls are recorded.
  if (log == nullptr) log = std::make_shared<CallLog>();
  return VexoPtr<NotificationObject>::Adopt(new NotificationObject(code, std::move(log), objectId, third, fourth));
}

void NotificationObject::RecordCall(const char* operation, std::initializer_list<int64_t> arguments,
                                    const char16_t* name) {
  // The entry carries this notification, so log readers can tell which notification a call went
  // to. A null name is logged as empty.
  m_log->Record(HostCall{operation, std::vector<int64_t>(arguments),
                         name != nullptr ? std::u16string(name) : std::u16string(),
                         static_cast<HostNotification*>(this)});
}

NotificationObject::Named* NotificationObject::Find(std::u16string_view name) {
  // Compares length and then the raw UTF-16 units. The pointer returned points into m_values and
  // is invalidated by any addition or removal.
  for (Named& named : m_values) {
    if (named.name.size() == name.size() &&
        std::memcmp(named.name.data(), name.data(), name.size() * sizeof(char16_t)) == 0) {
      return &named;
    }
  }
  return nullptr;
}

const NotificationObject::Named* NotificationObject::Find(std::u16string_view name) const {
  return const_cast<NotificationObject*>(this)->Find(name);
}

NotificationObject::Named& NotificationObject::FindOrAddLocked(std::u16string_view name) {
  // Must be called with m_valueLock held. Find runs before emplace_back, so no pointer is kept
  // across a reallocation.
  if (Named* found = Find(name)) return *found;
  // The name's units are copied once into the arena; entries never rename.
  auto* units = static_cast<char16_t*>(m_valueArena.allocate(name.size() * sizeof(char16_t), alignof(char16_t)));
  // An empty name takes a zero-size block and nothing is copied.
  if (!name.empty()) std::memcpy(units, name.data(), name.size() * sizeof(char16_t));
  Named& added = m_values.emplace_back();
  added.name = std::u16string_view(units, name.size());
  return added;
}

void NotificationObject::StoreLocked(Value& stored, uint32_t type, uint32_t size, std::span<const uint8_t> bytes,
                                     VexoPtr<IVexoSerializable>& object) {
  stored.type = type;
  stored.size = size;
  // Payloads that fit the current capacity reuse the existing storage. A larger one gets a new
  // arena block, and the old block is not reclaimed until the arena goes.
  if (bytes.size() > stored.capacity) {
    // Outgrown: new room from the arena (the old goes with the notification).
    stored.outside = static_cast<uint8_t*>(m_valueArena.allocate(bytes.size(), alignof(std::max_align_t)));
    stored.capacity = static_cast<uint32_t>(bytes.size());
  }
  // Values that never outgrew their inline bytes are kept in inlineBytes.
  uint8_t* data = stored.outside != nullptr ? stored.outside : stored.inlineBytes;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  stored.byteCount = static_cast<uint32_t>(bytes.size());
  // The object replaced goes back to the caller, to be released outside the lock.
  std::swap(stored.object, object);
}

void NotificationObject::Put(std::u16string_view name, uint32_t type, uint32_t size, std::span<const uint8_t> bytes,
                             VexoPtr<IVexoSerializable> object) {
  std::lock_guard lock(m_valueLock);
  // `object` is a parameter, so after the swap it holds the replaced object and is destroyed only
  // after the lock_guard.
  StoreLocked(FindOrAddLocked(name).value, type, size, bytes, object);
}

void NotificationObject::SetNumber(const std::u16string& name, uint32_t value) {
  Put(name, kHostValueNumber32, 4, LittleEndian(value, 4).Span());
}

void NotificationObject::SetByte(const std::u16string& name, uint8_t value) {
  // Stored as Number32 with one byte, so Number() gives nullopt for it. Bytes() returns the single
  // byte.
  Put(name, kHostValueNumber32, 1, LittleEndian(value, 1).Span());
}

void NotificationObject::SetBool(const std::u16string& name, bool value) {
  Put(name, kHostValueBool, 1, LittleEndian(value ? 1 : 0, 1).Span());
}

void NotificationObject::SetNumber16(const std::u16string& name, uint16_t value) {
  Put(name, kHostValueNumber16, 2, LittleEndian(value, 2).Span());
}

void NotificationObject::SetNumber64(const std::u16string& name, uint64_t value) {
  Put(name, kHostValueNumber64, 8, LittleEndian(value, 8).Span());
}

void NotificationObject::SetText(const std::u16string& name, const std::u16string& value) {
  std::vector<uint8_t> bytes;
  // UTF-16LE plus a two-byte NUL. For example, "ab" gives 6 bytes with size 3, the unit count
  // including the NUL.
  bytes.reserve(2 * (value.size() + 1));
  for (char16_t unit : value) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  Put(name, kHostValueText, static_cast<uint32_t>(value.size() + 1), bytes);
}

void NotificationObject::SetBytes(const std::u16string& name, const std::vector<uint8_t>& value) {
  // For bytes, size is the byte count.
  Put(name, kHostValueBytes, static_cast<uint32_t>(value.size()), value);
}

void NotificationObject::SetObject(const std::u16string& name, IVexoSerializable* value) {
  // An object value has no payload, only the held pointer and the fixed object size.
  Put(name, kHostValueObject, kHostValueObjectSize, {}, VexoPtr<IVexoSerializable>(value));
}

void NotificationObject::RemoveValue(const std::u16string& name) {
  // Declared before the lock, so it is destroyed after the lock is released.
  VexoPtr<IVexoSerializable> released;  // an object value is released outside the lock
  std::lock_guard lock(m_valueLock);
  Named* found = Find(name);
  if (found == nullptr) return;
  released = std::move(found->value.object);
  // Later entries shift down. The removed entry's name and payload blocks stay in the arena.
  m_values.erase(m_values.begin() + (found - m_values.data()));
}

bool NotificationObject::HasValue(const std::u16string& name) const {
  std::lock_guard lock(m_valueLock);
  return Find(name) != nullptr;
}

std::optional<uint32_t> NotificationObject::TypeOf(const std::u16string& name) const {
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(name);
  if (found == nullptr) return std::nullopt;
  return found->value.type;
}

std::optional<uint32_t> NotificationObject::Number(const std::u16string& name) const {
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(name);
  // Only a Number32 with exactly 4 bytes counts, which excludes values from SetByte.
  if (found == nullptr || found->value.type != kHostValueNumber32 || found->value.byteCount != 4) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(FromLittleEndian(found->value.Bytes()));
}

std::optional<std::u16string> NotificationObject::Text(const std::u16string& name) const {
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(name);
  if (found == nullptr || found->value.type != kHostValueText) return std::nullopt;
  std::u16string text;
  const std::span<const uint8_t> bytes = found->value.Bytes();
  // Decodes units until a NUL or the end of the bytes. An odd trailing byte is ignored.
  for (size_t index = 0; index + 1 < bytes.size(); index += 2) {
    const auto unit = static_cast<char16_t>(bytes[index] | (bytes[index + 1] << 8));
    if (unit == u'\0') break;
    text.push_back(unit);
  }
  return text;
}

std::optional<std::vector<uint8_t>> NotificationObject::Bytes(const std::u16string& name) const {
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(name);
  // Every type except objects returns its raw stored bytes.
  if (found == nullptr || found->value.type == kHostValueObject) return std::nullopt;
  const std::span<const uint8_t> bytes = found->value.Bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

VexoPtr<IVexoSerializable> NotificationObject::Object(const std::u16string& name) const {
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(name);
  if (found == nullptr) return nullptr;
  // Non-object entries hold a null object, so this returns null for them too.
  return found->value.object;
}

std::vector<NotificationObject::ValueWrite> NotificationObject::Writes() const {
  std::lock_guard lock(m_valueLock);
  return m_writes;
}

std::vector<uint32_t> NotificationObject::Responses() const {
  std::lock_guard lock(m_valueLock);
  std::vector<uint32_t> responses;
  for (const ValueWrite& write : m_writes) {
    // Only 4-byte Number32 writes named "Response" count, in the order they were written.
    if (write.name == kResponseName && write.type == kHostValueNumber32 && write.bytes.size() == 4) {
      responses.push_back(static_cast<uint32_t>(FromLittleEndian(write.bytes)));
    }
  }
  return responses;
}

size_t NotificationObject::OutstandingValues() const {
  std::lock_guard lock(m_valueLock);
  // The fixed room counts as one outstanding value while taken. Zero means every GetValue has been
  // matched by a FreeValue.
  return m_handedOut.size() + (m_handOutRoomTaken ? 1 : 0);
}

// Counts FreeValue calls whose pointer was never handed out, or was already freed.
size_t NotificationObject::StrayFrees() const {
  std::lock_guard lock(m_valueLock);
  return m_strayFrees;
}

std::optional<uint32_t> NotificationObject::Origin() const {
  std::lock_guard lock(m_valueLock);
  return m_origin;
}

void NotificationObject::FixedBytes(const Value& value, FixedView* view) {
  // For non-object values the view points straight at the stored bytes.
  if (value.type != kHostValueObject) {
    view->data = value.Data();
    view->size = value.byteCount;
    return;
  }
  IVexoSerializable* pointer = value.object.get();
  // An object value is exposed as the pointer's own bytes, copied into the view. The view
  // therefore must outlive any use of view->data.
  std::memcpy(view->pointer, &pointer, sizeof(pointer));
  view->data = view->pointer;
  view->size = static_cast<uint32_t>(sizeof(pointer));
}

uint32_t NotificationObject::ReadFixedValue(const char16_t* name, void* buffer, uint32_t* size) {
  // The logged argument is the caller's buffer size, or -1 when size is null.
  Record("HostNotification::ReadFixedValue", {size != nullptr ? static_cast<int64_t>(*size) : -1}, name);
  if (name == nullptr || size == nullptr) return VEXO_E_INVALIDARG;
  // Copied straight from the stored value, under the lock.
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(std::u16string_view(name, Text::UnitCount(name)));
  if (found == nullptr) return VEXO_E_NO_ENTRY;
  FixedView bytes;
  FixedBytes(found->value, &bytes);
  // Two-call pattern: too small a buffer reports the needed size. For example, a stored "ab" needs
  // 6, so *size 4 becomes 6 with VEXO_E_BUFFER_TOO_SMALL.
  if (bytes.size > *size) {
    *size = bytes.size;
    return VEXO_E_BUFFER_TOO_SMALL;
  }
  // A null buffer is accepted only when there is nothing to copy.
  if (buffer == nullptr && bytes.size != 0) return VEXO_E_INVALIDARG;
  if (bytes.size != 0) std::memcpy(buffer, bytes.data, bytes.size);
  *size = bytes.size;
  return VEXO_OK;
}

uint32_t NotificationObject::GetCode() {
  Record("HostNotification::GetCode", {});
  return m_code;
}

void NotificationObject::MarkOrigin(uint32_t origin) {
  Record("HostNotification::MarkOrigin", {origin});
  std::lock_guard lock(m_valueLock);
  m_origin = origin;
}

uint32_t NotificationObject::CheckField(const HostValueField* field, size_t* byteCount) {
  // Checks a component's field and reports how many payload bytes to copy.
  if (field == nullptr) return VEXO_E_INVALIDARG;
  if (field->type == kHostValueObject) {
    // An object field must have exactly the object size and carry a non-null pointer. Its byte
    // count is 0, because only the pointer is kept.
    if (field->size != kHostValueObjectSize || field->data == nullptr) return VEXO_E_INVALIDARG;
    IVexoSerializable* object = nullptr;
    std::memcpy(&object, field->data, sizeof(object));
    if (object == nullptr) return VEXO_E_INVALIDARG;
    *byteCount = 0;
    return VEXO_OK;
  }
  // For text, size is in UTF-16 units including the NUL, so size 3 means 6 bytes. For other types,
  // size is the byte count.
  const size_t count = field->type == kHostValueText ? 2 * static_cast<size_t>(field->size) : field->size;
  if (count != 0 && field->data == nullptr) return VEXO_E_INVALIDARG;
  if (field->type == kHostValueText) {
    const auto* data = static_cast<const uint8_t*>(field->data);
    // At least one unit, and the last two bytes must both be zero.
    if (count < 2 || data[count - 1] != 0 || data[count - 2] != 0)
      return VEXO_E_INVALIDARG;  // a text ends with its NUL
  }
  *byteCount = count;
  return VEXO_OK;
}

uint32_t NotificationObject::StoreWrite(const char* operation, const char16_t* name, const HostValueField* value) {
  // Recorded before validation, so rejected calls also appear in the log.
  Record(operation,
         {value != nullptr ? static_cast<int64_t>(value->type) : -1,
          value != nullptr ? static_cast<int64_t>(value->size) : -1},
         name);
  if (name == nullptr) return VEXO_E_INVALIDARG;
  size_t byteCount = 0;
  const uint32_t code = CheckField(value, &byteCount);
  if (Vexo::Failed(code)) return code;
  const std::u16string_view key(name, Text::UnitCount(name));
  const auto* data = static_cast<const uint8_t*>(value->data);
  VexoPtr<IVexoSerializable> released;  // an object value replaced is released outside the lock
  std::lock_guard lock(m_valueLock);
  // Writes are kept only while the log is recording.
  if (m_log->Recording()) {
    // Keeps the text after the last colon, so "HostNotification::SetValue" becomes "SetValue".
    const std::string_view shortName = std::string_view(operation).substr(std::string_view(operation).rfind(':') + 1);
    m_writes.push_back(ValueWrite{std::string(shortName), std::u16string(key), value->type, value->size,
                                  std::vector<uint8_t>(data, data + byteCount)});
  }
  // The stored value is overwritten in place: its storage is kept.
  VexoPtr<IVexoSerializable> object;
  if (value->type == kHostValueObject) {
    IVexoSerializable* pointer = nullptr;
    std::memcpy(&pointer, value->data, sizeof(pointer));
    // The pointer is read from the field's data, the same way CheckField checked it.
    object = VexoPtr<IVexoSerializable>(pointer);
  }
  // AddValue and SetValue both land here, so each adds a missing name or overwrites an existing
  // one.
  StoreLocked(FindOrAddLocked(key).value, value->type, value->size, std::span<const uint8_t>(data, byteCount), object);
  // `object` now holds the replaced object. It is moved into `released`, which was declared before
  // the lock, so the release happens after unlocking.
  released = std::move(object);
  return VEXO_OK;
}

uint32_t NotificationObject::AddValue(const char16_t* name, const HostValueField* value) {
  return StoreWrite("HostNotification::AddValue", name, value);
}

uint32_t NotificationObject::SetValue(const char16_t* name, const HostValueField* value) {
  return StoreWrite("HostNotification::SetValue", name, value);
}

uint32_t NotificationObject::GetValue(const char16_t* name, HostValueField* value) {
  Record("HostNotification::GetValue", {}, name);
  if (name == nullptr || value == nullptr) return VEXO_E_INVALIDARG;
  std::lock_guard lock(m_valueLock);
  const Named* found = Find(std::u16string_view(name, Text::UnitCount(name)));
  if (found == nullptr) return VEXO_E_NO_ENTRY;
  FixedView bytes;
  FixedBytes(found->value, &bytes);
  // A copy per call, filled at once (not zeroed first).
  uint8_t* block = nullptr;
  // The one fixed room serves a value that fits while the room is free. Any other value gets its
  // own heap block of at least one byte, so data is never null.
  if (!m_handOutRoomTaken && bytes.size <= kHandOutRoomSize) {
    block = m_handOutRoom;
    m_handOutRoomTaken = true;
  } else {
    m_handedOut.push_back(std::make_unique_for_overwrite<uint8_t[]>(bytes.size == 0 ? 1 : bytes.size));
    block = m_handedOut.back().get();
  }
  if (bytes.size != 0) std::memcpy(block, bytes.data, bytes.size);
  // type and size are copied as stored, so text reports its size in units, not bytes. The block
  // stays out until FreeValue.
  value->type = found->value.type;
  value->size = found->value.size;
  value->data = block;
  return VEXO_OK;
}

void NotificationObject::FreeValue(HostValueField* value) {
  Record("HostNotification::FreeValue", {});
  // A null field or null data is ignored without counting as stray.
  if (value == nullptr || value->data == nullptr) return;
  std::lock_guard lock(m_valueLock);
  // Freeing the fixed room makes it available again to the next GetValue.
  if (m_handOutRoomTaken && value->data == m_handOutRoom) {
    m_handOutRoomTaken = false;
    value->data = nullptr;
    return;
  }
  // Few values are out at a time: a scan from the newest.
  for (size_t index = m_handedOut.size(); index > 0; --index) {
    if (m_handedOut[index - 1].get() == value->data) {
      m_handedOut.erase(m_handedOut.begin() + static_cast<std::ptrdiff_t>(index - 1));
      value->data = nullptr;
      return;
    }
  }
  // An unknown pointer is counted, and value->data is left as it was.
  ++m_strayFrees;
}

uint32_t NotificationObject::GetTag() {
  Record("HostNotification::GetTag", {});
  // The tag and the event id are read atomically, without m_valueLock.
  return m_tag.load();
}

uint64_t NotificationObject::GetEventId() {
  Record("HostNotification::GetEventId", {});
  return m_eventId.load();
}

}  // namespace Vexo::Host
