/*
 * Converts rule values to text and numbers and reads them from each event's context. CValue<T>
 * picks its conversion for each type at compile time, and CValueItem reads its field through the
 * context. The two functions first read their inner text value, then count or score it.
 * CFunc_IsLike prepares its references once when it is built, so a read only prepares the tested
 * text, or takes the context's prepared copy, and scores it against them. The explicit
 * instantiations at the end supply the types the header declares extern.
 */
#include "ioa/engine/rule_value.h"

#include <algorithm>
#include <charconv>

#include "ioa/engine/data_access.h"
#include "ioa/engine/likeness.h"

namespace Vexo::Ioa {

namespace {

// Writes the number in decimal into a fixed buffer: 24 chars hold any 64-bit value with its sign
// (u64 max has 20 digits), and each ASCII char widens to one UTF-16 unit.
template <class Number>
std::u16string DecimalText(Number number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return std::u16string(digits, end);
}

// Writes the pointer in lowercase hex after "0x"; 20 chars hold the 16 hex digits of a 64-bit
// address.
std::u16string AddressText(const void* address) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(address), 16).ptr;
  return u"0x" + std::u16string(digits, end);
}

// The inner value of Count and IsLike is a text value (the value parser
// builds them only so).
const std::u16string& InnerText(CIValue& inner, IEvalContext& context) {
  return static_cast<CValue<std::u16string>&>(inner).Get(context);
}

}  // namespace

template <class T>
std::u16string CValue<T>::ToText(IEvalContext& context) {
  if constexpr (std::is_same_v<T, std::u16string>) {
    return Get(context);
  } else if constexpr (std::is_same_v<T, TagSet>) {
    // Two tag-set values give the same text only when they share one store.
    return AddressText(Get(context).get());
  } else if constexpr (std::is_same_v<T, bool>) {
    return Get(context) ? u"1" : u"0";
  } else {
    return DecimalText(Get(context));
  }
}

CValueConst::CValueConst(std::u16string_view name, uint32_t constant)
    : CValue<uint32_t>(ValueOrigin::Constant, name), m_constant(constant), m_text(DecimalText(constant)) {}

template <class T>
std::optional<uint64_t> CValue<T>::GetNumber(IEvalContext& context) {
  if constexpr (std::is_same_v<T, std::u16string> || std::is_same_v<T, TagSet>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Get(context) ? 1 : 0;
  } else {
    // A signed value first goes through its unsigned type of the same width, so an int32 of -1
    // gives 0xFFFFFFFF, not 0xFFFFFFFFFFFFFFFF.
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(Get(context)));
  }
}

template <class T>
ValueResult<T> CValueItem<T>::GetValue(IEvalContext& context, bool upper) {
  if constexpr (std::is_same_v<T, std::u16string>) {
    // Only texts use `upper`; the number branches ignore it.
    return context.GetText(m_fieldCode, upper);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return context.GetUInt64Value(m_fieldCode);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Any nonzero field number reads as true.
    return context.GetFieldNumber(m_fieldCode, ValueType::Bool) != 0;
  } else {
    // Narrow types are read as a number of their own value type, then cast to T.
    return static_cast<T>(context.GetFieldNumber(m_fieldCode, ValueTypeOf<T>));
  }
}

CFunc_Count::CFunc_Count(std::u16string_view name, std::unique_ptr<CIValue> inner, char16_t character)
    : CValue<uint32_t>(ValueOrigin::Computed, name), m_inner(std::move(inner)), m_character(character) {}

uint32_t CFunc_Count::GetValue(IEvalContext& context, bool) {
  const std::u16string& text = InnerText(*m_inner, context);
  // Counts UTF-16 units, so a character needing a surrogate pair cannot be matched; for example,
  // u"a.b.c" with '.' gives 2.
  return static_cast<uint32_t>(std::count(text.begin(), text.end(), m_character));
}

CFunc_IsLike::CFunc_IsLike(std::u16string_view name, std::unique_ptr<CIValue> inner, uint32_t threshold,
                           std::vector<std::u16string> references)
    : CValue<bool>(ValueOrigin::Computed, name),
      m_inner(std::move(inner)),
      m_threshold(threshold),
      m_references(std::move(references)) {
  // Each reference is prepared here with the threshold, so GetValue only prepares the tested text;
  // m_prepared keeps the order of m_references.
  m_prepared.reserve(m_references.size());
  for (const std::u16string& reference : m_references)
    m_prepared.push_back(PrepareLikenessReference(reference, m_threshold));
}

bool CFunc_IsLike::GetValue(IEvalContext& context, bool) {
  // With no references, only a threshold of 0 gives true, and the inner text is not read.
  if (m_references.empty()) return m_threshold == 0;
  const std::u16string& text = InnerText(*m_inner, context);
  // The tested text is prepared once per event when the context keeps it.
  LikenessSubject local;
  // When the context keeps no prepared form, a local one is made for this call only.
  const LikenessSubject* subject = context.PreparedLikenessSubject(text);
  if (subject == nullptr) {
    PrepareLikenessSubject(text, local);
    subject = &local;
  }
  return Imitates(*subject);
}

uint64_t CFunc_IsLike::ReachableLengths() const {
  // The empty tested text is scored, not bounded.
  uint64_t lengths = 1;
  for (const LikenessReference& reference : m_prepared) {
    // Only lengths 1 to 63 that are also below kLikenessTabledLength get a bit. An empty reference
    // marks all of them, and any other reference marks a length whose needed entry is not
    // kLikenessUnreachable. A reference reachable only at 3 units gives 0b1001 once bit 0 is
    // added.
    for (size_t n = 1; n < 64 && n < kLikenessTabledLength; ++n) {
      if (reference.text.empty() || reference.needed[n] != kLikenessUnreachable) lengths |= uint64_t{1} << n;
    }
  }
  return lengths;
}

// Whether some reference scores at least the threshold; one whose bound is
// below it cannot.
bool CFunc_IsLike::Imitates(const LikenessSubject& subject) const {
  for (const LikenessReference& reference : m_prepared) {
    // The bound check skips scoring references that cannot reach the threshold. The loop stops at
    // the first one that does, so the order of m_prepared decides how much is scored.
    if (!LikenessMayReach(reference, subject)) continue;
    if (ComputeLikeness(reference, subject) >= m_threshold) return true;
  }
  return false;
}

template class CValue<bool>;
template class CValue<uint8_t>;
template class CValue<uint16_t>;
template class CValue<int32_t>;
template class CValue<uint32_t>;
template class CValue<uint64_t>;
template class CValue<std::u16string>;
template class CValue<TagSet>;

template class CValueItem<bool>;
template class CValueItem<uint8_t>;
template class CValueItem<uint16_t>;
template class CValueItem<int32_t>;
template class CValueItem<uint32_t>;
template class CValueItem<uint64_t>;
template class CValueItem<std::u16string>;

}  // namespace Vexo::Ioa
