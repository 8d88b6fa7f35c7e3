/*
 * Reads event fields by passing a typed CSimpleSerializable holder to GetValue, and gives back a
 * fallback or the caller's value when the status is a failure. ReadField is defined only here, so
 * other files can use only the types instantiated below; ReadFieldNumber and GetOperationType
 * build on it and on GetUInt32Value.
 */
#include "ioa/engine/data_access.h"

#include <string>

#include "framework/simple_serializable.h"

namespace Vexo::Ioa {

template <class T>
T ReadField(IDataAccess& event, uint32_t code, const T& fallback) {
  VexoInterfaceInPlace<CSimpleSerializable<T>> holder(fallback);
  if (Failed(event.GetValue(code, holder.AsInterface()))) return fallback;
  return holder.GetValue();
}

template bool ReadField<bool>(IDataAccess&, uint32_t, const bool&);
template uint8_t ReadField<uint8_t>(IDataAccess&, uint32_t, const uint8_t&);
template uint16_t ReadField<uint16_t>(IDataAccess&, uint32_t, const uint16_t&);
template int32_t ReadField<int32_t>(IDataAccess&, uint32_t, const int32_t&);
template uint32_t ReadField<uint32_t>(IDataAccess&, uint32_t, const uint32_t&);
template uint64_t ReadField<uint64_t>(IDataAccess&, uint32_t, const uint64_t&);
template std::u16string ReadField<std::u16string>(IDataAccess&, uint32_t, const std::u16string&);

uint32_t GetBoolValue(IDataAccess& event, uint32_t code, uint8_t& out) {
  VexoInterfaceInPlace<CSimpleSerializable<bool>> holder;
  const uint32_t status = event.GetValue(code, holder.AsInterface());
  if (Succeeded(status)) out = holder.GetValue() ? 1 : 0;
  return status;
}

uint32_t GetUInt32Value(IDataAccess& event, uint32_t code, uint32_t& out) {
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> holder;
  const uint32_t status = event.GetValue(code, holder.AsInterface());
  if (Succeeded(status)) out = holder.GetValue();
  return status;
}

uint64_t ReadFieldNumber(IDataAccess& event, uint32_t code, ValueType type) {
  switch (type) {
    case ValueType::Bool: {
      uint8_t flag = 0;
      GetBoolValue(event, code, flag);
      // Normalizes the flag to 0 or 1; a failed read leaves it at 0.
      return flag != 0 ? 1 : 0;
    }
    case ValueType::UInt8:
      return ReadField<uint8_t>(event, code);
    case ValueType::UInt16:
      return ReadField<uint16_t>(event, code);
    case ValueType::Int32:
      // Casting to uint32_t first keeps the sign out of the upper 32 bits: -1 reads as 0xFFFFFFFF,
      // not with all 64 bits set.
      return static_cast<uint32_t>(ReadField<int32_t>(event, code));
    case ValueType::UInt32:
      return ReadField<uint32_t>(event, code);
    case ValueType::UInt64:
      return ReadField<uint64_t>(event, code);
    case ValueType::Text:
    case ValueType::TagSet:
      break;
  }
  return 0;
}

uint32_t GetOperationType(IDataAccess& event) {
  // Stays kOperationLast when the read fails, because GetUInt32Value writes only on success.
  uint32_t type = kOperationLast;
  GetUInt32Value(event, kFieldOperationType, type);
  return type;
}

}  // namespace Vexo::Ioa
