// The value types of rule values and the shapes of their accessors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace Vexo::Ioa {

class CTags;
class IEvalContext;

// An entity's tag store as a rule value reads it (null when there is none).
using TagSet = std::shared_ptr<CTags>;

// The type tag of a value; any distinct u32 per type.
enum class ValueType : uint32_t {
  Bool = 1,
  UInt8 = 2,
  UInt16 = 3,
  Int32 = 4,
  UInt32 = 5,
  UInt64 = 6,
  Text = 7,
  TagSet = 8,
};

// The width that a value reference reports to the parameter reader: the bits
// of a number, 0 for texts and tag sets.
constexpr uint32_t ValueWidth(ValueType type) {
  switch (type) {
    case ValueType::UInt64:
      return 64;
    case ValueType::UInt32:
    case ValueType::Int32:
      return 32;
    case ValueType::UInt16:
      return 16;
    case ValueType::Bool:
    case ValueType::UInt8:
      return 8;
    case ValueType::Text:
    case ValueType::TagSet:
      return 0;
  }
  return 0;
}

template <class T>
inline constexpr ValueType ValueTypeOf = [] {
  if constexpr (std::is_same_v<T, bool>) return ValueType::Bool;
  else if constexpr (std::is_same_v<T, uint8_t>) return ValueType::UInt8;
  else if constexpr (std::is_same_v<T, uint16_t>) return ValueType::UInt16;
  else if constexpr (std::is_same_v<T, int32_t>) return ValueType::Int32;
  else if constexpr (std::is_same_v<T, uint32_t>) return ValueType::UInt32;
  else if constexpr (std::is_same_v<T, uint64_t>) return ValueType::UInt64;
  else if constexpr (std::is_same_v<T, std::u16string>) return ValueType::Text;
  else if constexpr (std::is_same_v<T, TagSet>) return ValueType::TagSet;
  else static_assert(sizeof(T) == 0, "not a rule value type");
}();

// What reading a value of T yields: texts by reference to a text that the
// evaluation context owns for the event, everything else by value.
template <class T>
using ValueResult = std::conditional_t<std::is_same_v<T, std::u16string>, const std::u16string&, T>;

// The argument a computed value hands its accessor: the side selector of the
// value reference (0 the acting side, 1 the other side) and, for the
// counted-tag and has-tag values, the key.
struct AccessorArgument {
  int32_t side = 0;
  uint32_t key = 0;
};

// An accessor computes a value from the evaluation context. `upper` asks
// text accessors for the upper-cased form; other types ignore it.
template <class T>
using ValueAccessor = ValueResult<T> (*)(IEvalContext& context, const AccessorArgument& argument, bool upper);

}  // namespace Vexo::Ioa
