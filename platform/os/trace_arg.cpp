/*
 * Turns TraceArg values into text and fills the "{}" places of a trace message format with them.
 * FormatTraceMessage walks the format left to right and has each argument append itself through
 * TraceArg::AppendTo, which picks decimal, padded hexadecimal, UTF-8 as given or UTF-16 converted
 * by ICU, according to the argument's kind.
 */
#include "platform/os/trace_arg.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstddef>

namespace Vexo::Os {
namespace {

constexpr std::string_view kNullText = "NULL";
constexpr std::string_view kEmptyText = "<NULL>";

// Digits are collected lowest first and written in reverse after "0x", padded with zeros to
// min_digits; the do-while yields at least one digit, so zero with min_digits 8 gives
// "0x00000000", and 16 slots hold any 64-bit value.
void AppendHex(std::string& out, uint64_t value, int min_digits) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "0x";
  out.append(static_cast<size_t>(min_digits > count ? min_digits - count : 0), '0');
  while (count > 0) {
    out += digits[--count];
  }
}

// UTF-16 to UTF-8 through ICU; an unpaired surrogate becomes U+FFFD so that a
// damaged text still shows.
void AppendUtf8(std::string& out, std::u16string_view text) {
  constexpr UChar32 kReplacement = 0xFFFD;
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  // The first pass has no destination and only measures; ICU then reports U_BUFFER_OVERFLOW_ERROR
  // with the byte count in `needed`, which counts as success here.
  u_strToUTF8WithSub(nullptr, 0, &needed, text.data(), length, kReplacement, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    out += "<?>";
    return;
  }
  const size_t start = out.size();
  // `out` grows in place so the second pass writes straight into it; on failure the growth is
  // undone before the marker goes in.
  out.resize(start + static_cast<size_t>(needed));
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + start, needed, nullptr, text.data(), length, kReplacement, nullptr, &status);
  if (U_FAILURE(status)) {
    out.resize(start);
    out += "<?>";
  }
}

}  // namespace

void TraceArg::AppendTo(std::string& out) const {
  switch (m_kind) {
    case Kind::Signed:
      out += std::to_string(m_signed);
      break;
    case Kind::Unsigned:
      out += std::to_string(m_unsigned);
      break;
    case Kind::Hex:
      AppendHex(out, m_unsigned, 8);
      break;
    case Kind::Text:
      out += m_text.empty() ? kEmptyText : m_text;
      break;
    case Kind::Text16:
      if (m_text16.empty()) {
        out += kEmptyText;
      } else {
        AppendUtf8(out, m_text16);
      }
      break;
    case Kind::Null:
      out += kNullText;
      break;
    case Kind::Pointer:
      AppendHex(out, reinterpret_cast<uintptr_t>(m_pointer), static_cast<int>(2 * sizeof(void*)));
      break;
  }
}

std::string FormatTraceMessage(std::string_view format, std::span<const TraceArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t position = 0;
  while (position < format.size()) {
    const size_t place = format.find("{}", position);
    if (place == std::string_view::npos) {
      out += format.substr(position);
      break;
    }
    out += format.substr(position, place - position);
    if (next < args.size()) {
      args[next++].AppendTo(out);
    } else {
      out += "{}";
    }
    // Skips both braces: "a{}b{}" with the single argument 5 gives "a5b{}".
    position = place + 2;
  }
  return out;
}

}  // namespace Vexo::Os
