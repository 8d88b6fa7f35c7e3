// One value by name out of a serializable map that an event or a
// notification carries: the value's basic form, its bytes, its text, or the
// 40-byte "InfoDiscard" filter record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class IVexoSerializableMap;
class IBasicVexoSerializable;

namespace Vexo::Controller {

// Status codes of the helpers beside the map's own.
inline constexpr uint32_t kNamedValueNoKey = 0x80000102;      // the key could not be made
inline constexpr uint32_t kNamedValueTooSmall = 0x80000105;   // the buffer is missing or too small
inline constexpr uint32_t kNamedValueWrongType = 0x80000110;  // the value is not of the type asked

inline constexpr uint32_t kInfoDiscardRecordSize = 40;

// The value under the text key `name`, asked for its basic form; the caller
// releases *out. The first failing status (the map's, or the value's
// QueryInterface) is the answer.
uint32_t QueryNamedSerializable(IVexoSerializableMap* map, const char16_t* name, IBasicVexoSerializable** out);

// The value's bytes into `buffer` when one is given and the value fits in
// *size (0; *size stays as given); otherwise *size receives the value's size
// and the answer is kNamedValueTooSmall.
uint32_t QueryNamedBuffer(IVexoSerializableMap* map, const char16_t* name, void* buffer, uint32_t* size);

// A text value (type 5): its text up to the NUL; another type gives
// kNamedValueWrongType.
uint32_t QueryNamedString(IVexoSerializableMap* map, const char16_t* name, std::u16string* out);

// The binary "InfoDiscard" value (type 6) of at most 40 bytes copied into
// `out` (the rest zero); a larger one copies nothing (kNamedValueTooSmall),
// another type gives kNamedValueWrongType.
uint32_t QueryInfoDiscardBlob(IVexoSerializableMap* map, std::array<uint8_t, kInfoDiscardRecordSize>* out);

}  // namespace Vexo::Controller
