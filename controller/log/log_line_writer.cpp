#include "controller/log/log_line_writer.h"

#include <array>
#include <bit>

#include "controller/util/text/text_encoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Vexo::Controller {

namespace {

constexpr std::string_view kEscapeMarker = "[ESC]";

bool IsReplaced(char unit) { return unit == '%' || unit == ';' || unit == '='; }

#if defined(__SSE2__)
// Bytes of `piece` that the escaping replaces, as a mask.
inline __m128i ReplacedBytes(__m128i piece) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(piece, _mm_set1_epi8('%')), _mm_cmpeq_epi8(piece, _mm_set1_epi8(';'))),
                      _mm_cmpeq_epi8(piece, _mm_set1_epi8('=')));
}

// Narrows `count` (at least 8) units to bytes at `out` and answers what the
// steps saw: the OR of the bytes (a top bit: a unit from 0x80 to 0xFF, or
// above 0xFF, which saturates to 0xFF), of their zero tests (NUL, or a unit
// from 0x8000, which saturates to 0) and of their replaced tests. Sixteen
// units a step; the last step takes the text's last units again, which
// changes none of the three.
struct NarrowSeen {
  __m128i bytes;
  __m128i zeros;
  __m128i replaced;
};

NarrowSeen NarrowVector(char* out, const char16_t* text, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  NarrowSeen seen{zero, zero, zero};
  const auto see = [&](__m128i bytes) {
    seen.bytes = _mm_or_si128(seen.bytes, bytes);
    seen.zeros = _mm_or_si128(seen.zeros, _mm_cmpeq_epi8(bytes, zero));
    seen.replaced = _mm_or_si128(seen.replaced, ReplacedBytes(bytes));
  };
  if (count < 16) {  // two eight-unit steps that may overlap
    for (const size_t index : {size_t{0}, count - 8}) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + index));
      const __m128i bytes = _mm_packus_epi16(units, units);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + index), bytes);
      see(bytes);  // its upper half repeats the lower one
    }
    return seen;
  }
  size_t index = 0;
  while (true) {
    if (index + 16 > count) index = count - 16;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + index));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + index + 8));
    const __m128i bytes = _mm_packus_epi16(low, high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + index), bytes);
    see(bytes);
    index += 16;
    if (index >= count) break;
  }
  return seen;
}

#endif

// Narrows the units as bytes. Answers whether a unit needs the full
// converter (NUL, which ends a converted text, or anything beyond ASCII) and
// whether one is a character the escaping replaces. Where the processor has
// SSE2, sixteen units a step; unit by unit otherwise and for texts shorter
// than eight units.
bool NarrowUnits(char* out, const char16_t* text, size_t count, bool& replaced) {
#if defined(__SSE2__)
  if (count >= 8) {
    const NarrowSeen seen = NarrowVector(out, text, count);
    replaced = (_mm_movemask_epi8(seen.replaced) & 0xFFFF) != 0;
    return ((_mm_movemask_epi8(seen.bytes) | _mm_movemask_epi8(seen.zeros)) & 0xFFFF) != 0;
  }
#endif
  unsigned convert = 0;
  unsigned found = 0;
  for (size_t index = 0; index < count; ++index) {
    const char16_t unit = text[index];
    out[index] = static_cast<char>(unit);
    convert |= static_cast<unsigned>(unit == 0) | static_cast<unsigned>(unit >= 0x80);
    found |= static_cast<unsigned>(unit == u'%') | static_cast<unsigned>(unit == u';') |
             static_cast<unsigned>(unit == u'=');
  }
  replaced = found != 0;
  return convert != 0;
}

// A byte as it stands in an escaped field, as four bytes of which the first
// `length` count: itself, or its three-character replacement.
struct EscapedByte {
  char bytes[4];
  uint8_t length;
};

constexpr std::array<EscapedByte, 256> MakeEscapedBytes() {
  std::array<EscapedByte, 256> table{};
  for (size_t value = 0; value < table.size(); ++value) {
    table[value] = EscapedByte{{static_cast<char>(value), 0, 0, 0}, 1};
  }
  table['%'] = EscapedByte{{'%', '2', '5', 0}, 3};
  table[';'] = EscapedByte{{'%', '3', 'B', 0}, 3};
  table['='] = EscapedByte{{'%', '3', 'D', 0}, 3};
  return table;
}
constexpr std::array<EscapedByte, 256> kEscapedBytes = MakeEscapedBytes();

// One byte, escaped: all four bytes of its form are stored (one store, no
// branch) and the output moves on by its length; needs four bytes of room.
inline char* PutEscapedByte(char* out, uint8_t value) {
  const EscapedByte& form = kEscapedBytes[value];
  std::memcpy(out, form.bytes, 4);
  return out + form.length;
}

inline uint8_t ByteOf(char unit) { return static_cast<uint8_t>(unit); }
inline uint8_t ByteOf(char16_t unit) { return static_cast<uint8_t>(unit); }  // ASCII here

#if defined(__SSE2__)
inline __m128i SixteenBytes(const char* text) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text)); }
inline __m128i SixteenBytes(const char16_t* text) {
  return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 8)));
}
#endif

// Writes the marker and the `count` units of `text` (bytes, or ASCII units)
// escaped, front to back, and answers the end; needs Bound(text) bytes.
// Sixteen units without a replaced one go in one store where the processor
// has SSE2; the others a byte at a time through the table. No store passes
// the end of the escaped text: a four-byte store is followed by at least
// three more bytes, and the last three are written exactly.
template <typename Unit>
char* EscapeForward(char* out, const Unit* text, size_t count) {
  std::memcpy(out, kEscapeMarker.data(), kEscapeMarker.size());
  out += kEscapeMarker.size();
  size_t index = 0;
#if defined(__SSE2__)
  while (index + 16 + 3 <= count) {
    const __m128i bytes = SixteenBytes(text + index);
    if (_mm_movemask_epi8(ReplacedBytes(bytes)) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      out += 16;
    } else {
      for (size_t step = 0; step < 16; ++step) out = PutEscapedByte(out, ByteOf(text[index + step]));
    }
    index += 16;
  }
#endif
  for (; index + 3 < count; ++index) out = PutEscapedByte(out, ByteOf(text[index]));
  for (; index < count; ++index) {
    const EscapedByte& form = kEscapedBytes[ByteOf(text[index])];
    std::memcpy(out, form.bytes, form.length);
    out += form.length;
  }
  return out;
}

char* PutWide(char* out, std::u16string_view text, bool escape) {
  bool replaced = false;
  if (NarrowUnits(out, text.data(), text.size(), replaced)) {
    // Beyond ASCII (or a NUL): the full converter, whose empty answer on a
    // failed conversion gives an empty field. Its UTF-8 takes at most three
    // bytes a unit, and an escaped character comes from one unit.
    const std::string converted = Utf16ToUtf8(text);
    return escape ? PutEscaped(out, converted) : PutRaw(out, converted);
  }
  if (escape && replaced) return EscapeForward(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

char* PutText(char* out, std::u16string_view text) { return PutWide(out, text, false); }

char* PutEscaped(char* out, std::u16string_view text) { return PutWide(out, text, true); }

char* PutEscaped(char* out, std::string_view text) {
  for (const char unit : text) {
    if (IsReplaced(unit)) return EscapeForward(out, text.data(), text.size());
  }
  return PutRaw(out, text);
}

}  // namespace Vexo::Controller
