// Writes the fields of a behaviour log line in place at the end of the
// caller's string: room is made once for a whole line, numbers are written
// by a table of digit pairs, and wide texts are narrowed and escaped in one
// pass, sixty-four units a step where the processor has AVX-512 (the full
// UTF-8 converter takes a text with units beyond ASCII).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace Vexo::Controller {

// "00" to "99", two characters each.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `value` (1 for 0): a value of b bits has
// floor(b * log10(2)) digits or one more, told apart by the power of ten.
inline size_t DecimalDigitCount(uint64_t value) {
  static constexpr auto kPowersOfTen = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t power = 1;
    for (size_t index = 0; index < powers.size(); ++index, power *= 10) powers[index] = power;
    return powers;
  }();
  // 1233 / 4096 is log10(2) to within what 64 bits need; value | 1 has the
  // digits of value and at least one bit.
  const auto guess = static_cast<size_t>(std::bit_width(value | 1) * 1233) >> 12;
  return guess + ((value | 1) >= kPowersOfTen[guess] ? 1 : 0);
}

// Writes `value` in decimal at `out` and answers the end: the digits are
// counted first and written in place from the last, two at a time.
inline char* WriteUnsignedDigits(char* out, uint64_t value) {
  const size_t count = DecimalDigitCount(value);
  char* at = out + count;
  while (value >= 100) {
    at -= 2;
    std::memcpy(at, kDigitPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(at - 2, kDigitPairs + 2 * value, 2);
  } else {
    at[-1] = static_cast<char>('0' + value);
  }
  return out + count;
}

// Writes exactly `count` decimal digits of `value` (leading zeros; higher
// digits dropped) and answers the end.
inline char* WriteFixedDigits(char* out, uint64_t value, size_t count) {
  char* end = out + count;
  char* at = end;
  while (at - out >= 2) {
    at -= 2;
    std::memcpy(at, kDigitPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (at != out) *--at = static_cast<char>('0' + value % 10);
  return end;
}

// Copies `count` bytes without a library call for the short runs that line
// fields are. When the two ranges overlap, the target lies after the
// source: longer runs go in 16-byte pieces from the end, each loaded before
// it is stored, and the short ones as two fixed-size moves that overlap in
// the middle.
inline void MoveBytes(char* target, const char* source, size_t count) {
  while (count > 32) {
    char piece[16];
    count -= 16;
    std::memcpy(piece, source + count, 16);
    std::memcpy(target + count, piece, 16);
  }
  if (count >= 16) {
    char head[16];
    char tail[16];
    std::memcpy(head, source, 16);
    std::memcpy(tail, source + count - 16, 16);
    std::memcpy(target, head, 16);
    std::memcpy(target + count - 16, tail, 16);
  } else if (count >= 8) {
    uint64_t head;
    uint64_t tail;
    std::memcpy(&head, source, 8);
    std::memcpy(&tail, source + count - 8, 8);
    std::memcpy(target, &head, 8);
    std::memcpy(target + count - 8, &tail, 8);
  } else if (count >= 4) {
    uint32_t head;
    uint32_t tail;
    std::memcpy(&head, source, 4);
    std::memcpy(&tail, source + count - 4, 4);
    std::memcpy(target, &head, 4);
    std::memcpy(target + count - 4, &tail, 4);
  } else {
    for (size_t index = count; index-- > 0;) target[index] = source[index];
  }
}

// A short text kept in place (time and hash texts of a line): no
// allocation. Longer texts are cut at the capacity.
class FieldText {
 public:
  static constexpr size_t kCapacity = 47;

  FieldText() = default;
  FieldText(std::string_view text) { Assign(text); }  // NOLINT: implicit on purpose
  FieldText(const char* text) { Assign(text); }       // NOLINT
  FieldText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  FieldText& operator=(const char* text) {
    Assign(text);
    return *this;
  }

  void Assign(std::string_view text) {
    m_size = static_cast<uint8_t>(text.size() < kCapacity ? text.size() : kCapacity);
    if (m_size != 0) std::memcpy(m_text, text.data(), m_size);
  }
  void clear() { m_size = 0; }
  bool empty() const { return m_size == 0; }
  size_t size() const { return m_size; }
  const char* data() const { return m_text; }
  std::string_view view() const { return {m_text, m_size}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool operator==(std::string_view other) const { return view() == other; }

  // Filling in place: room for kCapacity characters, then the end written.
  char* Buffer() { return m_text; }
  void SetEnd(const char* end) { m_size = static_cast<uint8_t>(end - m_text); }

 private:
  char m_text[kCapacity] = {};
  uint8_t m_size = 0;
};

// A wide text of a line's values: a view of a text that outlives the values
// (the operation's or its event's, or a constant), so that a value only
// written into the line is not copied; or, when the text had to be made, a
// text of its own (the view is taken on each use, so copies and moves of
// the values stay sound).
class WideFieldText {
 public:
  WideFieldText() = default;
  WideFieldText(std::u16string&& text) : m_owned(std::move(text)), m_owning(true) {}  // NOLINT: implicit on purpose
  // Views: the text must outlive the values.
  WideFieldText(std::u16string_view text) : m_view(text) {}    // NOLINT
  WideFieldText(const std::u16string& text) : m_view(text) {}  // NOLINT
  WideFieldText(const char16_t* text) : m_view(text) {}        // NOLINT
  // Assigning a view leaves the text of its own unused (not freed).
  WideFieldText& operator=(std::u16string_view text) {
    m_view = text;
    m_owning = false;
    return *this;
  }
  WideFieldText& operator=(const std::u16string& text) { return *this = std::u16string_view(text); }
  WideFieldText& operator=(const char16_t* text) { return *this = std::u16string_view(text); }
  WideFieldText& operator=(std::u16string&& text) {
    m_owned = std::move(text);
    m_owning = true;
    return *this;
  }

  std::u16string_view view() const { return m_owning ? std::u16string_view(m_owned) : m_view; }
  operator std::u16string_view() const { return view(); }  // NOLINT
  bool empty() const { return view().empty(); }
  size_t size() const { return view().size(); }
  void clear() { *this = WideFieldText(); }
  friend bool operator==(const WideFieldText& text, std::u16string_view other) { return text.view() == other; }

 private:
  std::u16string m_owned;
  std::u16string_view m_view;
  bool m_owning = false;
};

// The room of one line at the end of the caller's string. A composer asks
// once for the most bytes its fields can take, writes them with the Put
// functions below through a local cursor (which the compiler keeps in a
// register) and commits where it ended; nothing is allocated per field.
class LogLineWriter {
 public:
  // The most bytes a text can take in a field: three a unit (UTF-8 of a
  // unit, or an escaped character) and the escape marker.
  static size_t Bound(std::u16string_view text) { return 3 * text.size() + 5; }
  static size_t Bound(std::string_view text) { return 3 * text.size() + 5; }
  // A FieldText is copied whole (see PutField).
  static constexpr size_t kFieldTextBound = FieldText::kCapacity;
  static constexpr size_t kNumberBound = 21;

  // Writes after what `line` already holds.
  explicit LogLineWriter(std::string& line) : m_line(line), m_start(line.size()) {}
  LogLineWriter(const LogLineWriter&) = delete;
  LogLineWriter& operator=(const LogLineWriter&) = delete;

  // Makes room for `bytes` after the line and answers where they go.
  char* Reserve(size_t bytes) {
    m_line.resize(m_start + bytes);
    return m_line.data() + m_start;
  }
  // The line ends at `end`, which lies within the room.
  void Commit(const char* end) { m_line.resize(static_cast<size_t>(end - m_line.data())); }

 private:
  std::string& m_line;
  size_t m_start;
};

inline char* PutChar(char* out, char value) {
  *out = value;
  return out + 1;
}

inline char* PutRaw(char* out, std::string_view text) {
  MoveBytes(out, text.data(), text.size());
  return out + text.size();
}

// Copies the whole capacity in one fixed-size move and advances by the
// text's size: needs kFieldTextBound bytes of room.
inline char* PutField(char* out, const FieldText& text) {
  std::memcpy(out, text.data(), FieldText::kCapacity);
  return out + text.size();
}

inline char* PutUnsigned(char* out, uint64_t value) { return WriteUnsignedDigits(out, value); }

inline char* PutSigned(char* out, int64_t value) {
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  return WriteUnsignedDigits(out, magnitude);
}

// The ways the text writers below can run, all giving the same bytes: the
// portable path, a unit at a time; sixty-four units a step with the
// escaping done in the vector registers (AVX-512 with its byte permutes and
// compression), which pays on a whole line where narrower vectors did not.
enum class TextPath : uint8_t { kScalar, kAvx512 };
// Whether the processor (and the system) can run a path.
bool IsTextPathAvailable(TextPath path);
// The AVX-512 path where available, else the portable one, decided once;
// the writers below take it.
TextPath BestTextPath();
// Makes the writers below take `path` from now on (which must be
// available; another is refused) and returns the path they took until then.
// For benchmarks that time whole lines on each path.
TextPath UseTextPath(TextPath path);

// UTF-8 of a wide text as it stands; needs Bound(text) bytes of room.
char* PutText(char* out, std::u16string_view text);
// UTF-8 of a wide text escaped for a field; needs Bound(text) bytes.
char* PutEscaped(char* out, std::u16string_view text);
// A narrow text escaped for a field; needs Bound(text) bytes.
char* PutEscaped(char* out, std::string_view text);

// The same on a given path, which must be available (for tests and
// benchmarks).
char* PutTextOn(TextPath path, char* out, std::u16string_view text);
char* PutEscapedOn(TextPath path, char* out, std::u16string_view text);
char* PutEscapedOn(TextPath path, char* out, std::string_view text);

}  // namespace Vexo::Controller
