#include "controller/log/log_line_writer.h"

#include <bit>

#include "controller/util/text/text_encoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vexo::Controller {

namespace {

constexpr std::string_view kEscapeMarker = "[ESC]";

// Narrows the units as bytes. Answers whether a unit needs the full
// converter (NUL, which ends a converted text, or anything beyond ASCII) and
// counts the units the escaping replaces. Where the processor has SSE2,
// eight units a step, the last step taking the text's last eight units
// again (its lanes already counted are masked); unit by unit otherwise and
// for texts shorter than eight units.
bool NarrowUnits(char* out, const char16_t* text, size_t count, size_t& replacedCount) {
  size_t replacedUnits = 0;
#if defined(__SSE2__)
  if (count >= 8) {
    const __m128i percent = _mm_set1_epi8('%');
    const __m128i semicolon = _mm_set1_epi8(';');
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i zero = _mm_setzero_si128();
    int convert = 0;
    size_t index = 0;
    while (true) {
      const bool last = index + 8 >= count;
      const size_t counted = index;  // units before this step are counted
      if (last) index = count - 8;
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + index));
      // Units above 0xFF saturate to 0xFF, so every unit beyond ASCII has
      // its byte's top bit set.
      const __m128i bytes = _mm_packus_epi16(units, units);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index), bytes);
      convert |= _mm_movemask_epi8(bytes) | _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero));
      unsigned replaced = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                              _mm_or_si128(_mm_cmpeq_epi8(bytes, percent), _mm_cmpeq_epi8(bytes, semicolon)),
                              _mm_cmpeq_epi8(bytes, equals)))) &
                          0xFFu;
      // Replaced characters are rare: counted only when a step has one.
      if (replaced != 0) {
        replaced &= ~((1u << (counted - index)) - 1u);
        replacedUnits += static_cast<size_t>(std::popcount(replaced));
      }
      if (last) break;
      index += 8;
    }
    replacedCount = replacedUnits;
    return (convert & 0xFF) != 0;
  }
#endif
  unsigned convert = 0;
  for (size_t index = 0; index < count; ++index) {
    const char16_t unit = text[index];
    out[index] = static_cast<char>(unit);
    convert |= static_cast<unsigned>(unit == 0) | static_cast<unsigned>(unit >= 0x80);
    replacedUnits +=
        static_cast<size_t>(unit == u'%') + static_cast<size_t>(unit == u';') + static_cast<size_t>(unit == u'=');
  }
  replacedCount = replacedUnits;
  return convert != 0;
}

bool IsReplaced(char unit) { return unit == '%' || unit == ';' || unit == '='; }

// The end of the run before `end`: the position just after the last
// replaced character before it, 0 when there is none. Eight bytes a step
// where the processor has SSE2.
size_t RunStart(const char* bytes, size_t end) {
#if defined(__SSE2__)
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i semicolon = _mm_set1_epi8(';');
  const __m128i equals = _mm_set1_epi8('=');
  while (end >= 8) {
    const __m128i piece = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + end - 8));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                               _mm_or_si128(_mm_cmpeq_epi8(piece, percent), _mm_cmpeq_epi8(piece, semicolon)),
                               _mm_cmpeq_epi8(piece, equals)))) &
                           0xFFu;
    if (found != 0) return end - 8 + static_cast<size_t>(std::bit_width(found));
    end -= 8;
  }
#endif
  while (end != 0 && !IsReplaced(bytes[end - 1])) --end;
  return end;
}

// Escapes in place the `count` bytes at `out`, `replaced` of them replaced
// characters: walks back from the end, moves each run between replaced
// characters in one piece to its final place and writes the replacement;
// last puts the marker in front. Every byte moves right, and only bytes
// already moved are written over. Answers the end.
char* EscapeInPlace(char* out, size_t count, size_t replaced) {
  if (replaced == 0) return out + count;
  char* const end = out + kEscapeMarker.size() + count + 2 * replaced;
  size_t source = count;
  char* target = end;
  while (true) {
    const size_t run = RunStart(out, source);
    target -= source - run;
    MoveBytes(target, out + run, source - run);
    if (run == 0) break;
    const char unit = out[run - 1];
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
  if (escape) return EscapeInPlace(out, text.size(), replaced);
  return out + text.size();
}

}  // namespace

char* PutText(char* out, std::u16string_view text) { return PutWide(out, text, false); }

char* PutEscaped(char* out, std::u16string_view text) { return PutWide(out, text, true); }

char* PutEscaped(char* out, std::string_view text) {
  size_t replaced = 0;
  for (const char unit : text) replaced += IsReplaced(unit) ? 1 : 0;
  PutRaw(out, text);
  return EscapeInPlace(out, text.size(), replaced);
}

}  // namespace Vexo::Controller
