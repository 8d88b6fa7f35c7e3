/*
 * Reads one named value from a serializable map. QueryNamedSerializable builds a text key, looks
 * the value up and asks it for its basic interface. The buffer, string and InfoDiscard readers
 * call it, then check size or type before copying bytes out. Each returns the first failing status
 * unchanged.
 */
#include "controller/util/common/named_values.h"

#include <algorithm>
#include <cstring>

#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {

uint32_t QueryNamedSerializable(IVexoSerializableMap* map, const char16_t* name, IBasicVexoSerializable** out) {
  // Cleared first so the caller sees null on every failure path.
  if (out != nullptr) *out = nullptr;
  // Adopt takes the new object's reference. With nothrow, a failed allocation yields null and
  // kNamedValueNoKey.
  auto key = VexoPtr<CBasicSerializable>::Adopt(new (std::nothrow) CBasicSerializable(name));
  if (key == nullptr) return kNamedValueNoKey;
  VexoPtr<IVexoSerializable> value;
  uint32_t status = GetMapValue(map, key.get(), value.Receive());
  if (Failed(status)) return status;
  status = value->QueryInterface(IBasicVexoSerializable::kIid, reinterpret_cast<void**>(out));
  return status;
}

uint32_t QueryNamedBuffer(IVexoSerializableMap* map, const char16_t* name, void* buffer, uint32_t* size) {
  VexoPtr<IBasicVexoSerializable> value;
  const uint32_t status = QueryNamedSerializable(map, name, value.Receive());
  if (Failed(status)) return status;
  const uint32_t valueSize = value->GetSize();
  // valueSize 12 with *size 16 copies and answers 0, leaving *size at 16. A null buffer gets *size
  // set to 12 and kNamedValueTooSmall, so such a call serves to learn the size.
  if (buffer != nullptr && size != nullptr && valueSize <= *size) {
    if (valueSize != 0) std::memcpy(buffer, value->GetData(), valueSize);
    return 0;
  }
  if (size != nullptr) *size = valueSize;
  return kNamedValueTooSmall;
}

uint32_t QueryNamedString(IVexoSerializableMap* map, const char16_t* name, std::u16string* out) {
  VexoPtr<IBasicVexoSerializable> value;
  const uint32_t status = QueryNamedSerializable(map, name, value.Receive());
  if (Failed(status)) return status;
  if (value->GetType() != CBasicSerializable::kTypeText) return kNamedValueWrongType;
  // Read unit by unit within the value's bytes: a text without its NUL ends
  // at the end of the value.
  const uint8_t* bytes = value->GetData();
  // An odd trailing byte is ignored: 7 bytes give 3 units.
  const uint32_t units = value->GetSize() / 2;
  std::u16string text;
  for (uint32_t index = 0; index < units; ++index) {
    // Assembled low byte first from single bytes, so the data need not be aligned for char16_t.
    const char16_t unit = static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  // With a null out the call still checks that the value exists and is text.
  if (out != nullptr) *out = std::move(text);
  return 0;
}

uint32_t QueryInfoDiscardBlob(IVexoSerializableMap* map, std::array<uint8_t, kInfoDiscardRecordSize>* out) {
  VexoPtr<IBasicVexoSerializable> value;
  const uint32_t status = QueryNamedSerializable(map, u"InfoDiscard", value.Receive());
  if (Failed(status)) return status;
  if (value->GetType() != CBasicSerializable::kTypeBinary) return kNamedValueWrongType;
  const uint32_t size = value->GetSize();
  // Exactly 40 bytes are accepted; 41 are refused before out is touched.
  if (size > kInfoDiscardRecordSize) return kNamedValueTooSmall;
  if (out != nullptr) {
    // Zero-filled first, so a 24-byte value leaves the last 16 bytes as 0.
    out->fill(0);
    if (size != 0) std::memcpy(out->data(), value->GetData(), size);
  }
  return 0;
}

}  // namespace Vexo::Controller
