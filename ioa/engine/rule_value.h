// Rule values: what a condition reads of the event under evaluation. A value
// reads an event field (CValueItem), computes a variable (CValueFunc), holds
// a constant (CValueConst) or applies a function to another value
// (CFunc_Count, CFunc_IsLike). Values are built once when a rule set is
// loaded and read many times, through the evaluation context of each event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ioa/engine/eval_context.h"
#include "ioa/engine/likeness.h"
#include "ioa/engine/value_type.h"

namespace Vexo::Ioa {

enum class ValueOrigin : uint32_t {
  EventField = 0,
  Computed = 1,
  Constant = 3,
};

class CIValue {
 public:
  CIValue(const CIValue&) = delete;
  CIValue& operator=(const CIValue&) = delete;
  virtual ~CIValue() = default;

  // The value as text: numbers in decimal (bool as 0 or 1), texts as they
  // are, a tag set as the address of its store.
  virtual std::u16string ToText(IEvalContext& context) = 0;

  // Numbers (bool, u8, u16, i32, u32, u64) as their bits at their own width,
  // zero-extended; none for texts and tag sets.
  virtual std::optional<uint64_t> GetNumber(IEvalContext& context) = 0;

  uint32_t GetTypeHash() const { return static_cast<uint32_t>(m_type); }
  ValueType Type() const { return m_type; }
  ValueOrigin Origin() const { return m_origin; }
  std::u16string_view Name() const { return m_name; }

 protected:
  CIValue(ValueOrigin origin, std::u16string_view name, ValueType type)
      : m_origin(origin), m_name(name), m_type(type) {}

 private:
  ValueOrigin m_origin;
  std::u16string_view m_name;  // the table row's or the constant's name; static
  ValueType m_type;
};

template <class T>
class CValue : public CIValue {
 public:
  using Result = ValueResult<T>;

  Result Get(IEvalContext& context) { return GetValue(context, false); }

  // With `upper` set, texts are read in their upper-cased form.
  virtual Result GetValue(IEvalContext& context, bool upper) = 0;

  std::u16string ToText(IEvalContext& context) override;
  std::optional<uint64_t> GetNumber(IEvalContext& context) override;

 protected:
  CValue(ValueOrigin origin, std::u16string_view name) : CIValue(origin, name, ValueTypeOf<T>) {}
};

// The typed view of a value; null when the value is not of type T.
template <class T>
CValue<T>* AsValue(CIValue& value) {
  return value.Type() == ValueTypeOf<T> ? static_cast<CValue<T>*>(&value) : nullptr;
}

// Reads the event field of a code. A field the event lacks reads as false, 0
// or the empty text.
template <class T>
class CValueItem final : public CValue<T> {
 public:
  CValueItem(std::u16string_view name, uint32_t fieldCode)
      : CValue<T>(ValueOrigin::EventField, name), m_fieldCode(fieldCode) {}

  ValueResult<T> GetValue(IEvalContext& context, bool upper) override;
  uint32_t FieldCode() const { return m_fieldCode; }

 private:
  uint32_t m_fieldCode;
};

// Computes a variable with its accessor and the argument of its reference
// (side selector, key).
template <class T>
class CValueFunc final : public CValue<T> {
 public:
  CValueFunc(std::u16string_view name, ValueAccessor<T> accessor, AccessorArgument argument)
      : CValue<T>(ValueOrigin::Computed, name), m_accessor(accessor), m_argument(argument) {}

  ValueResult<T> GetValue(IEvalContext& context, bool upper) override { return m_accessor(context, m_argument, upper); }
  const AccessorArgument& Argument() const { return m_argument; }
  ValueAccessor<T> Accessor() const { return m_accessor; }

 private:
  ValueAccessor<T> m_accessor;
  AccessorArgument m_argument;
};

// A named u32 constant (the rule outputs "RuleIndex", "FileVersion" and
// "RuleType").
class CValueConst final : public CValue<uint32_t> {
 public:
  CValueConst(std::u16string_view name, uint32_t constant);

  uint32_t GetValue(IEvalContext&, bool) override { return m_constant; }
  // Its text, made once: every report of its rule carries it.
  std::u16string ToText(IEvalContext&) override { return m_text; }

 private:
  uint32_t m_constant;
  std::u16string m_text;
};

// The number of UTF-16 units of the inner text equal to a character.
class CFunc_Count final : public CValue<uint32_t> {
 public:
  CFunc_Count(std::u16string_view name, std::unique_ptr<CIValue> inner, char16_t character);

  uint32_t GetValue(IEvalContext& context, bool upper) override;
  const CIValue& Inner() const { return *m_inner; }

 private:
  std::unique_ptr<CIValue> m_inner;  // a text value
  char16_t m_character;
};

// Whether the inner text imitates one of the reference texts: true as soon as
// the best look-alike score reaches the threshold. References whose bound
// (lengths and units in common) stays below the threshold are not scored.
class CFunc_IsLike final : public CValue<bool> {
 public:
  CFunc_IsLike(std::u16string_view name, std::unique_ptr<CIValue> inner, uint32_t threshold,
               std::vector<std::u16string> references);

  bool GetValue(IEvalContext& context, bool upper) override;
  const CIValue& Inner() const { return *m_inner; }

  // The answer for a tested text made ready (with at least one reference).
  bool Imitates(const LikenessSubject& subject) const;
  bool HasReferences() const { return !m_references.empty(); }
  // Bit n (n below 64) set when a tested text of n units can imitate some
  // reference by its length; with the bit clear, Imitates is false.
  uint64_t ReachableLengths() const;
  const std::vector<LikenessReference>& PreparedReferences() const { return m_prepared; }
  uint32_t Threshold() const { return m_threshold; }

 private:
  std::unique_ptr<CIValue> m_inner;  // a text value
  uint32_t m_threshold;
  std::vector<std::u16string> m_references;
  std::vector<LikenessReference> m_prepared;  // the references made ready, in order
};

// Instantiated in rule_value.cpp for every value type.
extern template class CValue<bool>;
extern template class CValue<uint8_t>;
extern template class CValue<uint16_t>;
extern template class CValue<int32_t>;
extern template class CValue<uint32_t>;
extern template class CValue<uint64_t>;
extern template class CValue<std::u16string>;
extern template class CValue<TagSet>;

extern template class CValueItem<bool>;
extern template class CValueItem<uint8_t>;
extern template class CValueItem<uint16_t>;
extern template class CValueItem<int32_t>;
extern template class CValueItem<uint32_t>;
extern template class CValueItem<uint64_t>;
extern template class CValueItem<std::u16string>;

}  // namespace Vexo::Ioa
