#include "controller/log/log_line_writer.h"

#include "controller/util/text/text_encoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vexo::Controller {

namespace {

constexpr std::string_view kEscapeMarker = "[ESC]";

// Narrows the units as bytes. Answers whether a unit needs the full
// converter (NUL, which ends a converted text, or anything beyond ASCII) and
// counts the units the escaping replaces. Eight units a step where the
// processor has SSE2, unit by unit for the rest.
bool NarrowUnits(char* out, const char16_t* text, size_t count, size_t& replacedCount) {
  unsigned convert = 0;
  size_t escape = 0;
  size_t index = 0;
#if defined(__SSE2__)
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i semicolon = _mm_set1_epi8(';');
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i zero = _mm_setzero_si128();
  int high = 0;
  int nul = 0;
  int replaced = 0;
  for (; index + 8 <= count; index += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + index));
    // Units above 0xFF saturate to 0xFF, so every unit beyond ASCII has its
    // byte's top bit set.
    const __m128i bytes = _mm_packus_epi16(units, units);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index), bytes);
    high |= _mm_movemask_epi8(bytes);
    nul |= _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero));
    replaced = _mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, percent), _mm_cmpeq_epi8(bytes, semicolon)), _mm_cmpeq_epi8(bytes, equals)));
    escape += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(replaced) & 0xFF));
  }
  convert = ((high | nul) & 0xFF) != 0 ? 1 : 0;
#endif
  for (; index < count; ++index) {
    const char16_t unit = text[index];
    out[index] = static_cast<char>(unit);
    convert |= static_cast<unsigned>(unit == 0) | static_cast<unsigned>(unit >= 0x80);
    escape += static_cast<size_t>(unit == u'%') + static_cast<size_t>(unit == u';') + static_cast<size_t>(unit == u'=');
  }
  replacedCount = escape;
  return convert != 0;
}

bool IsReplaced(char unit) { return unit == '%' || unit == ';' || unit == '='; }

// Escapes in place the `count` bytes at `out`, which are the narrowed
// `text`, `replaced` of them replaced characters: walks back from the end,
// finding each run between replaced characters in the source text, moves
// the run in one piece to its final place and writes the replacement; last
// puts the marker in front. Every byte moves right, never over one that is
// still to be moved. Answers the end.
template <typename Unit>
char* EscapeInPlace(char* out, const Unit* text, size_t count, size_t replaced) {
  if (replaced == 0) return out + count;
  char* const end = out + kEscapeMarker.size() + count + 2 * replaced;
  size_t source = count;
  char* target = end;
  while (true) {
    size_t run = source;
    while (run != 0 && !IsReplaced(static_cast<char>(text[run - 1]))) --run;
    target -= source - run;
    MoveBytes(target, out + run, source - run);
    if (run == 0) break;
    const char unit = static_cast<char>(text[run - 1]);
    target -= 3;
    std::memcpy(target, unit == '%' ? "%25" : unit == ';' ? "%3B" : "%3D", 3);
    source = run - 1;
  }
  std::memcpy(out, kEscapeMarker.data(), kEscapeMarker.size());
  return end;
}

char* PutWide(char* out, std::u16string_view text, bool escape) {
  size_t replaced = 0;
  if (NarrowUnits(out, text.data(), text.size(), replaced)) {
    // Beyond ASCII (or a NUL): the full converter, whose empty answer on a
    // failed conversion gives an empty field. Its UTF-8 takes at most three
    // bytes a unit, and an escaped character comes from one unit.
    const std::string converted = Utf16ToUtf8(text);
    return escape ? PutEscaped(out, converted) : PutRaw(out, converted);
  }
  if (escape) return EscapeInPlace(out, text.data(), text.size(), replaced);
  return out + text.size();
}

}  // namespace

char* PutText(char* out, std::u16string_view text) { return PutWide(out, text, false); }

char* PutEscaped(char* out, std::u16string_view text) { return PutWide(out, text, true); }

char* PutEscaped(char* out, std::string_view text) {
  size_t replaced = 0;
  for (const char unit : text) replaced += IsReplaced(unit) ? 1 : 0;
  PutRaw(out, text);
  return EscapeInPlace(out, text.data(), text.size(), replaced);
}

}  // namespace Vexo::Controller
