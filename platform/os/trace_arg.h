// The formatting helper of trace messages: a message text with "{}" places,
// filled in order by TraceArg values. Each value knows how to show itself, so
// no printf-style type letters can disagree with the arguments.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Vexo::Os {

// Shows its value as hexadecimal: "0x" and at least 8 upper-case digits
// (result codes read as 0x80000109).
struct TraceHex {
  uint64_t value;
};

inline TraceHex Hex(uint64_t value) { return TraceHex{value}; }

// One argument of a trace message. It refers to the caller's text and lives
// only for the call that formats it.
//
// Integers (character types and bool included) show in decimal; TraceHex in
// hexadecimal; narrow texts as they are (UTF-8); UTF-16 texts converted to
// UTF-8; other pointers as "0x" and hexadecimal digits. A null text shows as
// "NULL" and an empty one as "<NULL>".
class TraceArg {
 public:
  template <std::integral Integer>
  TraceArg(Integer value) {  // NOLINT: every TraceArg constructor converts implicitly
    if constexpr (std::is_signed_v<Integer>) {
      m_kind = Kind::Signed;
      m_signed = value;  // NOLINT(bugprone-signed-char-misuse): a char is traced as the number it holds
    } else {
      m_kind = Kind::Unsigned;
      m_unsigned = value;
    }
  }
  TraceArg(TraceHex hex) : m_kind(Kind::Hex), m_unsigned(hex.value) {}
  TraceArg(const char* text) : m_kind(text != nullptr ? Kind::Text : Kind::Null), m_text(text != nullptr ? text : "") {}
  TraceArg(const std::string& text) : m_kind(Kind::Text), m_text(text) {}
  TraceArg(std::string_view text) : m_kind(text.data() != nullptr ? Kind::Text : Kind::Null), m_text(text) {}
  TraceArg(const char16_t* text)
      : m_kind(text != nullptr ? Kind::Text16 : Kind::Null), m_text16(text != nullptr ? text : u"") {}
  TraceArg(const std::u16string& text) : m_kind(Kind::Text16), m_text16(text) {}
  TraceArg(std::u16string_view text) : m_kind(text.data() != nullptr ? Kind::Text16 : Kind::Null), m_text16(text) {}
  TraceArg(std::nullptr_t) : m_kind(Kind::Null) {}
  template <typename Pointee>
  requires(!std::is_same_v<std::remove_cv_t<Pointee>, char> && !std::is_same_v<std::remove_cv_t<Pointee>, char16_t>)
      TraceArg(Pointee* pointer)
      : m_kind(Kind::Pointer), m_pointer(pointer) {}

  // Appends the value's text to `out`.
  void AppendTo(std::string& out) const;

 private:
  enum class Kind { Signed, Unsigned, Hex, Text, Text16, Null, Pointer };

  Kind m_kind;
  int64_t m_signed = 0;
  uint64_t m_unsigned = 0;
  const volatile void* m_pointer = nullptr;
  std::string_view m_text;
  std::u16string_view m_text16;
};

// Fills each "{}" of `format` with the next argument. A "{}" left without an
// argument stays as it is; arguments left over are not shown.
std::string FormatTraceMessage(std::string_view format, std::span<const TraceArg> args);

}  // namespace Vexo::Os
