// The engine's view of an event: typed field access by field code, the event
// time, and the typed reads that the engine makes through it.
//
// The IOA controller's events implement IRuleEvent; the engine never sees
// their classes. A field is read by passing a CSimpleSerializable holder of
// the field's type to GetValue.
#pragma once

#include <cstdint>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_serializable.h"
#include "ioa/engine/value_type.h"

namespace Vexo::Ioa {

// Typed field access of events and enrichers.
class IDataAccess : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{EF316234-4EA7-08CC-18C8-64ACBBC4DEF4}");

  // Copies the field of `code` into `value`, a CSimpleSerializable of the
  // field's type. Negative (0x800001CB) when no level knows the code; a holder
  // of another type is left unchanged.
  virtual uint32_t GetValue(uint32_t code, IVexoSerializable* value) = 0;
  virtual uint32_t SetValue(uint32_t code, IVexoSerializable* value) = 0;

 protected:
  ~IDataAccess() = default;
};

// An event as the rule engine evaluates it.
class IRuleEvent : public IDataAccess {
 public:
  // The event time in units of 1e-9 s since 1970-01-01 (millisecond
  // resolution when it comes from the host's time service); tags and counted
  // tags expire against it.
  virtual uint64_t GetEventTime() const = 0;

 protected:
  ~IRuleEvent() = default;
};

// Field codes that the engine itself reads.
inline constexpr uint32_t kFieldActingProcessKey = 0;     // u64
inline constexpr uint32_t kFieldTargetProcessKey = 2;     // u64
inline constexpr uint32_t kFieldImagePath = 6;            // text, as the notification carries it
inline constexpr uint32_t kFieldCanonicalImagePath = 7;   // text
inline constexpr uint32_t kFieldTargetPath = 8;           // text, as the notification carries it
inline constexpr uint32_t kFieldCanonicalTargetPath = 9;  // text
inline constexpr uint32_t kFieldOperationType = 17;       // u32
inline constexpr uint32_t kFieldUserToken = 19;           // u32
inline constexpr uint32_t kFieldEventKey = 24;            // u64
inline constexpr uint32_t kFieldInternalName = 128;       // text
inline constexpr uint32_t kFieldAddress = 142;            // text

// Reads a bool field into a CSimpleSerializable<bool>; stores it into `out`
// only when the status is not negative. Answers the status.
uint32_t GetBoolValue(IDataAccess& event, uint32_t code, uint8_t& out);

// Reads a u32 field; stores it into `out` only on success. Answers the status.
uint32_t GetUInt32Value(IDataAccess& event, uint32_t code, uint32_t& out);

// Reads a field of type T (bool, uint8_t, uint16_t, int32_t, uint32_t,
// uint64_t or std::u16string); `fallback` when the read fails.
template <class T>
T ReadField(IDataAccess& event, uint32_t code, const T& fallback = T{});

// Reads a number field as `type` (bool as 0 or 1, int32 as its 32 bits),
// zero-extended; 0 when the read fails or the type is not a number.
uint64_t ReadFieldNumber(IDataAccess& event, uint32_t code, ValueType type);

// The operation type (field 17); OPERATION_LAST when the event has none.
uint32_t GetOperationType(IDataAccess& event);

}  // namespace Vexo::Ioa
