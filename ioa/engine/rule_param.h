// Condition parameters: what a condition compares its value with.
//
// Parameter kinds of the stream and what they give:
//   0       number: by the value's width 8 bool, 16 u16, 32 u32, 64 u64
//   1, 2, 3 number as kind 0 of width 8, 32, 64, whatever the value's width
//   4       wide string               5  wide string list
//   6       u32 id of a named list    7  wide string pattern (regular expression)
//   8       u32 tag id                9  int list of tag ids
//   10      number list by the value's width (16, 32 or 64)
//   11      a second value reference
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ioa/engine/rule_regex.h"
#include "ioa/engine/rule_set_tables.h"
#include "ioa/engine/rule_value.h"
#include "ioa/engine/stream_reader.h"

namespace Vexo::Ioa {

// The class of a parameter, which decides its operators.
enum class ParamClass : uint8_t {
  Bool,
  UInt16,
  UInt32,
  UInt64,
  TagId,
  TagIdList,
  UInt16List,
  UInt32List,
  UInt64List,
  Text,
  TextList,
  Regex,
  SecondValue,
};

class CParam {
 public:
  CParam(const CParam&) = delete;
  CParam& operator=(const CParam&) = delete;
  virtual ~CParam() = default;

  ParamClass Class() const { return m_class; }

  // Whether text operators read the value in its upper-cased form.
  bool UpperCase() const { return m_upperCase; }

 protected:
  CParam(ParamClass parameterClass, bool upperCase) : m_class(parameterClass), m_upperCase(upperCase) {}

 private:
  ParamClass m_class;
  bool m_upperCase;
};

template <class T>
struct ParamClassOf;
template <>
struct ParamClassOf<bool> {
  static constexpr ParamClass kClass = ParamClass::Bool;
};
template <>
struct ParamClassOf<uint16_t> {
  static constexpr ParamClass kClass = ParamClass::UInt16;
};
template <>
struct ParamClassOf<uint32_t> {
  static constexpr ParamClass kClass = ParamClass::UInt32;
};
template <>
struct ParamClassOf<uint64_t> {
  static constexpr ParamClass kClass = ParamClass::UInt64;
};
template <>
struct ParamClassOf<int32_t> {
  static constexpr ParamClass kClass = ParamClass::TagId;
};
template <>
struct ParamClassOf<std::vector<int32_t>> {
  static constexpr ParamClass kClass = ParamClass::TagIdList;
};
template <>
struct ParamClassOf<std::vector<uint16_t>> {
  static constexpr ParamClass kClass = ParamClass::UInt16List;
};
template <>
struct ParamClassOf<std::vector<uint32_t>> {
  static constexpr ParamClass kClass = ParamClass::UInt32List;
};
template <>
struct ParamClassOf<std::vector<uint64_t>> {
  static constexpr ParamClass kClass = ParamClass::UInt64List;
};
template <>
struct ParamClassOf<std::u16string> {
  static constexpr ParamClass kClass = ParamClass::Text;
};
template <>
struct ParamClassOf<std::vector<std::u16string>> {
  static constexpr ParamClass kClass = ParamClass::TextList;
};
template <>
struct ParamClassOf<MyRegEx> {
  static constexpr ParamClass kClass = ParamClass::Regex;
};
template <>
struct ParamClassOf<std::unique_ptr<CIValue>> {
  static constexpr ParamClass kClass = ParamClass::SecondValue;
};

template <class T>
class CTParam final : public CParam {
 public:
  CTParam(T parameter, bool upperCase)
      : CParam(ParamClassOf<T>::kClass, upperCase), m_parameter(std::move(parameter)) {}

  const T& Parameter() const { return m_parameter; }

 private:
  T m_parameter;
};

// The parameter of a tag id, and of a second value.
using TagIdParam = CTParam<int32_t>;
using SecondValueParam = CTParam<std::unique_ptr<CIValue>>;

// Reads a parameter of `kind`. `caseFlag` is set for case-insensitive
// conditions: text parameters are then upper-cased and regular expressions
// compiled case-insensitively. `width` is the one that ParseValue reported.
// Null for an unknown kind, a width that does not fit the kind, a second
// value that cannot be built, or a stream that ends inside the parameter
// (the reader is then failed). An invalid pattern throws std::regex_error.
std::unique_ptr<CParam> ParseParam(StreamReader& reader, uint32_t kind, bool caseFlag, uint32_t width,
                                   uint32_t conditionId, IRuleSetTables& tables);

}  // namespace Vexo::Ioa
