#include "controller/log/log_line_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <type_traits>

#include "controller/util/text/text_encoding.h"

// The AVX-512 path keeps 64-bit masks in general registers: 64-bit builds.
// It is compiled for its instruction sets whatever the build's baseline,
// and runs only where the processor has them; elsewhere the portable path
// writes the texts.
#if defined(__GNUC__) && defined(__x86_64__)
// The vector headers' placeholders for undefined registers set off GCC's
// warning once their functions are inlined (Clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define VEXO_TEXT_AVX512 1
#define VEXO_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))
#endif

namespace Vexo::Controller {

namespace {

constexpr std::string_view kEscapeMarker = "[ESC]";

inline bool IsReplaced(unsigned unit) { return unit == '%' || unit == ';' || unit == '='; }

template <typename Unit>
constexpr bool kIsWide = std::is_same_v<Unit, char16_t>;

// A unit as a number: bytes unsigned, wide units as they are.
inline unsigned UnitValue(char unit) { return static_cast<unsigned char>(unit); }
inline unsigned UnitValue(char16_t unit) { return unit; }

// Whether a unit needs the full converter: a NUL, which ends a converted
// text, or a wide unit beyond ASCII. Bytes never do: they are UTF-8 already.
inline bool NeedsConverter(char) { return false; }
inline bool NeedsConverter(char16_t unit) { return unit == 0 || unit >= 0x80; }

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

// Every writer below goes through a text once: it writes the units as bytes
// at `out` until it meets the first character the escaping replaces; then
// the `plain` bytes written so far move behind the marker, and the rest is
// written escaped after them. Answers where the rest goes.
inline char* StartEscaped(char* out, size_t plain) {
  MoveBytes(out + kEscapeMarker.size(), out, plain);
  std::memcpy(out, kEscapeMarker.data(), kEscapeMarker.size());
  return out + kEscapeMarker.size() + plain;
}

// The writers answer the end of the field, or null when a unit needs the
// full converter (and what they wrote counts for nothing).

// Units `index` to `count` escaped at `at`, one at a time. A unit's form is
// stored as four bytes while at least three more units follow (their bytes
// cover what it wrote beyond its form); the last three exactly.
template <typename Unit>
char* EscapeScalar(char* at, const Unit* text, size_t index, size_t count) {
  for (; index < count; ++index) {
    if (NeedsConverter(text[index])) return nullptr;
    const EscapedByte& form = kEscapedBytes[static_cast<uint8_t>(UnitValue(text[index]))];
    std::memcpy(at, form.bytes, index + 3 < count ? 4 : form.length);
    at += form.length;
  }
  return at;
}

template <typename Unit>
char* ComposeScalar(char* out, const Unit* text, size_t count, bool escape) {
  for (size_t index = 0; index < count; ++index) {
    const Unit unit = text[index];
    if (NeedsConverter(unit)) return nullptr;
    if (escape && IsReplaced(UnitValue(unit))) return EscapeScalar(StartEscaped(out, index), text, index, count);
    out[index] = static_cast<char>(unit);
  }
  return out + count;
}

#if defined(VEXO_TEXT_AVX512)

// The three replaced characters differ in their low four bits: a table by
// those bits gives each of them back and any other byte something else
// (0x80, which no byte with its top bit clear equals, and a byte with its
// top bit set looks up 0).
constexpr char kNotReplaced = static_cast<char>(0x80);
#define VEXO_REPLACED_TABLE                                                                                            \
  kNotReplaced, kNotReplaced, kNotReplaced, kNotReplaced, kNotReplaced, '%', kNotReplaced, kNotReplaced, kNotReplaced, \
      kNotReplaced, kNotReplaced, ';', kNotReplaced, '=', kNotReplaced, kNotReplaced

// Sixty-four units a step, the last step masked to the units left (masked
// loads and stores touch nothing outside their mask).
VEXO_TARGET_AVX512 inline __m512i SixtyFourBytes(const char* text, __mmask64 valid) {
  return _mm512_maskz_loadu_epi8(valid, text);
}
VEXO_TARGET_AVX512 inline __m512i SixtyFourBytes(const char* text) { return _mm512_loadu_si512(text); }
// Wide units are packed with unsigned saturation: a unit from 0x80 to
// 0x7FFF gives a byte with its top bit set, one from 0x8000 (negative as a
// signed unit) gives 0, like a NUL. The pack interleaves the two halves by
// 16-byte lanes, and a permute of 8-byte pieces puts them back.
VEXO_TARGET_AVX512 inline __m512i SixtyFourBytes(const char16_t* text) {
  return _mm512_permutexvar_epi64(_mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0),
                                  _mm512_packus_epi16(_mm512_loadu_si512(text), _mm512_loadu_si512(text + 32)));
}
VEXO_TARGET_AVX512 inline __m512i SixtyFourBytes(const char16_t* text, __mmask64 valid) {
  const __m512i low = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid), text);
  const __m512i high = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid >> 32), text + 32);
  return _mm512_permutexvar_epi64(_mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0), _mm512_packus_epi16(low, high));
}

template <typename Unit>
VEXO_TARGET_AVX512 inline __mmask64 ConverterBits64(__m512i bytes) {
  if constexpr (kIsWide<Unit>) {
    return _kor_mask64(_mm512_movepi8_mask(bytes), _mm512_testn_epi8_mask(bytes, bytes));
  } else {
    return 0;
  }
}

// Bits of the bytes that the escaping replaces, by the table above
// (repeated in each 16-byte lane).
VEXO_TARGET_AVX512 inline __mmask64 ReplacedBits64(__m512i bytes) {
  const __m512i table = _mm512_broadcast_i32x4(_mm_setr_epi8(VEXO_REPLACED_TABLE));
  return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, bytes), bytes);
}

// The escaping of 21 bytes in one register: each byte is given three slots
// (slot j holds byte j / 3), the slots of a replaced byte are filled with
// its form by their place ('%', then the two hexadecimal digits, looked up
// by the byte's low four bits), and the slots that hold output (the first
// of every byte, all three of a replaced one) are compressed together. A
// step takes 63 units, three such chunks.
constexpr size_t kChunkUnits = 21;
constexpr size_t kStepUnits = 3 * kChunkUnits;

struct SlotTables {
  std::array<uint8_t, 64> unitOfSlot;   // j / 3, for the first 63 slots
  std::array<uint8_t, 64> placeOfSlot;  // (j % 3) << 4
  std::array<char, 64> forms;           // by place << 4 | low four bits
};

constexpr SlotTables MakeSlotTables() {
  SlotTables tables{};
  for (size_t slot = 0; slot < 3 * kChunkUnits; ++slot) {
    tables.unitOfSlot[slot] = static_cast<uint8_t>(slot / 3);
    tables.placeOfSlot[slot] = static_cast<uint8_t>(slot % 3 << 4);
  }
  for (const unsigned replaced : {unsigned{'%'}, unsigned{';'}, unsigned{'='}}) {
    const EscapedByte& form = kEscapedBytes[replaced];
    for (size_t place = 0; place < 3; ++place) tables.forms[place << 4 | (replaced & 0xF)] = form.bytes[place];
  }
  return tables;
}
constexpr SlotTables kSlotTables = MakeSlotTables();
// The first slot of each of a chunk's bytes.
constexpr uint64_t kFirstSlots = 0x1249'2492'4924'9249ull;
constexpr uint64_t kChunkBits = (uint64_t{1} << kChunkUnits) - 1;

// A chunk's output goes in one full store while at least 64 units are left
// from the chunk on (each gives at least one byte of the field, so that the
// store stays within it), and masked to its length after.
template <typename Unit>
__attribute__((noinline)) VEXO_TARGET_AVX512 char* EscapeAvx512(char* at, const Unit* text, size_t index,
                                                                size_t count) {
  const __m512i unitOfSlot = _mm512_loadu_si512(kSlotTables.unitOfSlot.data());
  const __m512i chunkSlots[3] = {unitOfSlot, _mm512_add_epi8(unitOfSlot, _mm512_set1_epi8(kChunkUnits)),
                                 _mm512_add_epi8(unitOfSlot, _mm512_set1_epi8(2 * kChunkUnits))};
  const __m512i placeOfSlot = _mm512_loadu_si512(kSlotTables.placeOfSlot.data());
  const __m512i forms = _mm512_loadu_si512(kSlotTables.forms.data());
  const __m512i lowBits = _mm512_set1_epi8(0x0F);
  while (index < count) {
    const size_t units = std::min(count - index, kStepUnits);
    const __mmask64 valid = _bzhi_u64(~0ull, static_cast<unsigned>(units));
    const __m512i bytes = index + 64 <= count ? SixtyFourBytes(text + index) : SixtyFourBytes(text + index, valid);
    if ((ConverterBits64<Unit>(bytes) & valid) != 0) return nullptr;
    const uint64_t replaced = ReplacedBits64(bytes) & valid;
    if (replaced == 0) {
      _mm512_mask_storeu_epi8(at, valid, bytes);
      at += units;
      index += units;
      continue;
    }
    for (unsigned chunk = 0; chunk * kChunkUnits < units; ++chunk) {
      const unsigned first = chunk * kChunkUnits;
      const __mmask64 firstSlots = _cvtu64_mask64(_pdep_u64(valid >> first & kChunkBits, kFirstSlots));
      const uint64_t replacedFirst = _pdep_u64(replaced >> first & kChunkBits, kFirstSlots);
      const __mmask64 formSlots = _cvtu64_mask64(replacedFirst | replacedFirst << 1 | replacedFirst << 2);
      const __mmask64 outputSlots = _kor_mask64(firstSlots, formSlots);
      const __m512i slots = _mm512_permutexvar_epi8(chunkSlots[chunk], bytes);
      const __m512i formIndex = _mm512_ternarylogic_epi32(slots, lowBits, placeOfSlot, 0xEA);  // a & b | c
      const __m512i filled = _mm512_mask_permutexvar_epi8(slots, formSlots, formIndex, forms);
      const __m512i output = _mm512_maskz_compress_epi8(outputSlots, filled);
      const auto length = static_cast<unsigned>(std::popcount(_cvtmask64_u64(outputSlots)));
      if (count - index - first >= 64) {
        _mm512_storeu_si512(at, output);
      } else {
        _mm512_mask_storeu_epi8(at, _bzhi_u64(~0ull, length), output);
      }
      at += length;
    }
    index += units;
  }
  return at;
}

// The plain steps go through sixty-four units at a time without a test per
// step: each narrows and stores its units and adds to notes, kept in
// registers, of anything that may need a closer look; the notes of several
// steps are tested together. The look-ups mark the characters to look at
// (the replaced ones when escaping, and a wide text's NULs, which the full
// converter takes) in a table by the byte.
//
// Wide units are packed with unsigned saturation, as SixtyFourBytes does: a
// unit beyond ASCII gives a byte with its top bit set, or 0 (a NUL) from
// 0x8000 on. The marks come from a 64-entry table by a byte's low six bits,
// which holds 0x40 for each character to look at; the byte's own bit 6 then
// tells the character from the one 64 above it ('e' from '%'), so that the
// mark counts where the byte's bit 6 is clear. Bytes with their top bit set
// are noted apart.
//
// Narrow bytes are taken as they stand (UTF-8 beyond ASCII passes): a
// 128-entry table by the low seven bits holds 0x80 for each replaced
// character, which counts where the byte's own top bit is clear.
constexpr std::array<char, 64> MakeWideMarks(bool replaced) {
  std::array<char, 64> marks{};
  marks[0] = 0x40;
  if (replaced) marks['%'] = marks[';'] = marks['='] = 0x40;
  return marks;
}
constexpr std::array<char, 64> kWideEscapeMarks = MakeWideMarks(true);
constexpr std::array<char, 64> kWideTextMarks = MakeWideMarks(false);

constexpr std::array<char, 128> MakeNarrowEscapeMarks() {
  std::array<char, 128> marks{};
  marks['%'] = marks[';'] = marks['='] = static_cast<char>(0x80);
  return marks;
}
constexpr std::array<char, 128> kNarrowEscapeMarks = MakeNarrowEscapeMarks();

template <typename Unit, bool kEscape>
class PlainSteps {
 public:
  // Narrow texts written as they stand have nothing to look at.
  static constexpr bool kLooks = kIsWide<Unit> || kEscape;

  // What the steps since the last test found: bytes with their top bit set
  // (wide texts), and the marks.
  struct Notes {
    __m512i tops;
    __m512i marks;
  };

  VEXO_TARGET_AVX512 PlainSteps() {
    if constexpr (kIsWide<Unit>) {
      m_marksLow = _mm512_loadu_si512(kEscape ? kWideEscapeMarks.data() : kWideTextMarks.data());
      m_marksHigh = _mm512_setzero_si512();  // not used
    } else {
      m_marksLow = _mm512_loadu_si512(kNarrowEscapeMarks.data());
      m_marksHigh = _mm512_loadu_si512(kNarrowEscapeMarks.data() + 64);
    }
  }

  VEXO_TARGET_AVX512 static Notes NoNotes() { return {_mm512_setzero_si512(), _mm512_setzero_si512()}; }

  // Units [index, index + 64) stored at out + index; answers the bytes
  // stored.
  VEXO_TARGET_AVX512 __m512i Step(char* out, const Unit* text, size_t index, Notes& notes) const {
    if constexpr (kIsWide<Unit>) {
      // The pack interleaves the two loads by 16-byte lanes; the notes do
      // not care for the order, the store takes the bytes put back in it.
      const __m512i packed =
          _mm512_packus_epi16(_mm512_loadu_si512(text + index), _mm512_loadu_si512(text + index + 32));
      const __m512i bytes = _mm512_permutexvar_epi64(_mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0), packed);
      _mm512_storeu_si512(out + index, bytes);
      notes.tops = _mm512_or_si512(notes.tops, packed);
      Mark(notes, packed);
      return bytes;
    } else {
      const __m512i bytes = _mm512_loadu_si512(text + index);
      _mm512_storeu_si512(out + index, bytes);
      Mark(notes, bytes);
      return bytes;
    }
  }

  // The notes of the `valid` bytes of a short text (the masked loads gave
  // 0 beyond them).
  VEXO_TARGET_AVX512 Notes ShortNotes(__m512i bytes, __mmask64 valid) const {
    Notes notes = NoNotes();
    if constexpr (kIsWide<Unit>) {
      notes.tops = bytes;
      const __m512i marks = _mm512_andnot_si512(bytes, _mm512_permutexvar_epi8(bytes, m_marksLow));
      notes.marks = _mm512_maskz_mov_epi8(valid, marks);
    } else {
      Mark(notes, bytes);
    }
    return notes;
  }

  // Whether the notes found anything: a byte with its top bit set, or a
  // mark (wide marks are moved from bit 6 to the top bit by doubling).
  VEXO_TARGET_AVX512 static bool Found(const Notes& notes) {
    if constexpr (!kLooks) {
      return false;
    } else if constexpr (kIsWide<Unit>) {
      return _mm512_movepi8_mask(_mm512_or_si512(notes.tops, _mm512_add_epi8(notes.marks, notes.marks))) != 0;
    } else {
      return _mm512_movepi8_mask(notes.marks) != 0;
    }
  }

 private:
  // Adds the marks of 64 bytes that count (see above).
  VEXO_TARGET_AVX512 void Mark(Notes& notes, __m512i bytes) const {
    if constexpr (!kLooks) return;
    const __m512i marks = kIsWide<Unit> ? _mm512_permutexvar_epi8(bytes, m_marksLow)
                                        : _mm512_permutex2var_epi8(m_marksLow, bytes, m_marksHigh);
    notes.marks = _mm512_ternarylogic_epi32(notes.marks, marks, bytes, 0xF4);  // notes | (marks & ~bytes)
  }

  __m512i m_marksLow;
  __m512i m_marksHigh;
};

// The steps from `index` on, each looked at closely: a unit that needs the
// converter ends the writing, and the first replaced character starts the
// escaping; the last step is masked to the units left.
template <typename Unit, bool kEscape>
__attribute__((noinline)) VEXO_TARGET_AVX512 char* LookCloselyAvx512(char* out, const Unit* text, size_t index,
                                                                     size_t count) {
  for (; index < count; index += 64) {
    const size_t units = std::min<size_t>(count - index, 64);
    const __mmask64 valid = _bzhi_u64(~0ull, static_cast<unsigned>(units));
    const __m512i bytes = units == 64 ? SixtyFourBytes(text + index) : SixtyFourBytes(text + index, valid);
    if ((ConverterBits64<Unit>(bytes) & valid) != 0) return nullptr;
    if (kEscape && (ReplacedBits64(bytes) & valid) != 0) {
      return EscapeAvx512(StartEscaped(out, index), text, index, count);
    }
    _mm512_mask_storeu_epi8(out + index, valid, bytes);
  }
  return out + count;
}

// A text whose first step (the `valid` bytes of `bytes`) needs a closer
// look, which the notes tell exactly: a unit that needs the converter ends
// the writing; otherwise the step has a replaced character, and the
// escaping starts at the text's start.
template <typename Unit, bool kEscape>
VEXO_TARGET_AVX512 char* FromTheStartAvx512(char* out, const Unit* text, size_t count, __m512i bytes, __mmask64 valid) {
  if (!kEscape || (ConverterBits64<Unit>(bytes) & valid) != 0) return nullptr;
  return EscapeAvx512(StartEscaped(out, 0), text, 0, count);
}

// Plain steps: the text's first 64 units, tested on their own (a text to
// escape often shows it early); then steps from its first unit at a 64-byte
// boundary of memory (so that no load straddles two cache lines) in blocks
// of four, the notes tested once a block; then the whole steps left and the
// text's last 64 units, tested together (overlapping steps store the same
// bytes again). Where a test finds something, the text is looked at closely
// from the start of what it covered (the bytes before are plain, and the
// plain stores after are overwritten). Texts shorter than a step go in one
// masked step.
template <typename Unit, bool kEscape>
VEXO_TARGET_AVX512 char* ComposeAvx512(char* out, const Unit* text, size_t count) {
  using Steps = PlainSteps<Unit, kEscape>;
  const Steps steps;
  if (count < 64) {
    // The masked loads and stores touch nothing beyond the text.
    const __mmask64 valid = _bzhi_u64(~0ull, static_cast<unsigned>(count));
    const __m512i bytes = SixtyFourBytes(text, valid);
    _mm512_mask_storeu_epi8(out, valid, bytes);
    if (!Steps::Found(steps.ShortNotes(bytes, valid))) return out + count;
    return FromTheStartAvx512<Unit, kEscape>(out, text, count, bytes, valid);
  }
  // The notes only gather bits until a test finds one, which ends the plain
  // steps: they need no clearing after a test.
  typename Steps::Notes notes = Steps::NoNotes();
  const __m512i first = steps.Step(out, text, 0, notes);
  if (Steps::Found(notes)) return FromTheStartAvx512<Unit, kEscape>(out, text, count, first, ~0ull);
  size_t index = (0 - reinterpret_cast<uintptr_t>(text)) % 64 / sizeof(Unit);
  for (; index + 4 * 64 <= count; index += 4 * 64) {
    for (size_t step = 0; step < 4; ++step) steps.Step(out, text, index + 64 * step, notes);
    if (Steps::Found(notes)) return LookCloselyAvx512<Unit, kEscape>(out, text, index, count);
  }
  const size_t rest = index;
  for (; index + 64 <= count; index += 64) steps.Step(out, text, index, notes);
  if (index < count) steps.Step(out, text, count - 64, notes);
  if (Steps::Found(notes)) return LookCloselyAvx512<Unit, kEscape>(out, text, rest, count);
  return out + count;
}

template <typename Unit>
VEXO_TARGET_AVX512 char* ComposeAvx512(char* out, const Unit* text, size_t count, bool escape) {
  return escape ? ComposeAvx512<Unit, true>(out, text, count) : ComposeAvx512<Unit, false>(out, text, count);
}

#endif  // VEXO_TEXT_AVX512

// The writers of one path.
struct PathWriters {
  char* (*wide)(char* out, const char16_t* text, size_t count, bool escape);
  char* (*narrow)(char* out, const char* text, size_t count, bool escape);
};

PathWriters WritersOf(TextPath path) {
  switch (path) {
#if defined(VEXO_TEXT_AVX512)
    case TextPath::kAvx512:
      return {ComposeAvx512<char16_t>, ComposeAvx512<char>};
#endif
    default:
      return {ComposeScalar<char16_t>, ComposeScalar<char>};
  }
}

// The writers of each path, by the path's number.
const std::array<PathWriters, 2>& WritersTable() {
  static const std::array<PathWriters, 2> table = {WritersOf(TextPath::kScalar), WritersOf(TextPath::kAvx512)};
  return table;
}

// The writers the line texts take: the best path's until UseTextPath
// chooses another (null until first asked).
std::atomic<const PathWriters*> g_lineWriters{nullptr};

const PathWriters& BestWriters() {
  if (const PathWriters* writers = g_lineWriters.load(std::memory_order_acquire)) return *writers;
  const PathWriters* best = &WritersTable()[static_cast<size_t>(BestTextPath())];
  const PathWriters* expected = nullptr;
  // A path chosen meanwhile stays.
  return g_lineWriters.compare_exchange_strong(expected, best) ? *best : *expected;
}

char* WriteWide(const PathWriters& writers, char* out, std::u16string_view text, bool escape) {
  if (char* end = writers.wide(out, text.data(), text.size(), escape)) return end;
  // Beyond ASCII (or a NUL): the full converter, whose empty answer on a
  // failed conversion gives an empty field. Its UTF-8 takes at most three
  // bytes a unit, and an escaped character comes from one unit.
  const std::string converted = Utf16ToUtf8(text);
  return escape ? writers.narrow(out, converted.data(), converted.size(), true) : PutRaw(out, converted);
}

}  // namespace

bool IsTextPathAvailable(TextPath path) {
  switch (path) {
    case TextPath::kScalar:
      return true;
#if defined(VEXO_TEXT_AVX512)
    case TextPath::kAvx512:
      // The processor's check also asks the system whether it keeps the
      // 512-bit registers.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
             __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("popcnt");
#endif
    default:
      return false;
  }
}

TextPath BestTextPath() {
  static const TextPath best = IsTextPathAvailable(TextPath::kAvx512) ? TextPath::kAvx512 : TextPath::kScalar;
  return best;
}

TextPath UseTextPath(TextPath path) {
  const PathWriters* before = &BestWriters();
  if (IsTextPathAvailable(path)) {
    before = g_lineWriters.exchange(&WritersTable()[static_cast<size_t>(path)], std::memory_order_acq_rel);
  }
  return static_cast<TextPath>(before - WritersTable().data());
}

// Many fields of a line are empty: they are done before a writer is chosen.
char* PutText(char* out, std::u16string_view text) {
  return text.empty() ? out : WriteWide(BestWriters(), out, text, false);
}

char* PutEscaped(char* out, std::u16string_view text) {
  return text.empty() ? out : WriteWide(BestWriters(), out, text, true);
}

char* PutEscaped(char* out, std::string_view text) {
  return text.empty() ? out : BestWriters().narrow(out, text.data(), text.size(), true);
}

char* PutTextOn(TextPath path, char* out, std::u16string_view text) {
  return WriteWide(WritersOf(path), out, text, false);
}

char* PutEscapedOn(TextPath path, char* out, std::u16string_view text) {
  return WriteWide(WritersOf(path), out, text, true);
}

char* PutEscapedOn(TextPath path, char* out, std::string_view text) {
  return WritersOf(path).narrow(out, text.data(), text.size(), true);
}

}  // namespace Vexo::Controller
