#include "controller/util/text/text_encoding.h"

#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "controller/util/text/process_locale.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlcrypt/base64.h"
#include "platform/maker/kvlutil/charconv.h"
#include "platform/text/text.h"

namespace Vexo::Controller {
namespace {

// Hashes are defined over the little-endian bytes of UTF-16 units, which is
// the memory order of every target we build for.
static_assert(std::endian::native == std::endian::little);

struct PfreeDeleter {
  void operator()(void* block) const { Pfree(block); }
};

// The two lower-case hexadecimal digits of every byte value as the two
// units of a Char pair laid out in memory order, so that a byte's digits
// are one table load and one store.
template <typename Char>
struct HexPairTable {
  using Pair = std::conditional_t<sizeof(Char) == 1, uint16_t, uint32_t>;
  Pair pairs[256];
  constexpr HexPairTable() : pairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    constexpr unsigned kUnitBits = 8 * sizeof(Char);
    for (unsigned byte = 0; byte < 256; ++byte) {
      pairs[byte] = static_cast<Pair>(static_cast<Pair>(kDigits[byte >> 4]) | static_cast<Pair>(kDigits[byte & 0xF])
                                                                                  << kUnitBits);
    }
  }
};

// Two digits per byte at `out`, which has room for them. Written through a
// pointer of its own: stores through a text's own data would make the
// compiler reload where the text lives after each one.
template <typename Char>
void WriteHex(std::span<const uint8_t> bytes, Char* out) {
  static constexpr HexPairTable<Char> kTable;
  for (const uint8_t byte : bytes) {
    std::memcpy(out, &kTable.pairs[byte], sizeof(kTable.pairs[byte]));
    out += 2;
  }
}

template <typename Char>
std::basic_string<Char> ToHex(std::span<const uint8_t> bytes) {
  std::basic_string<Char> text(bytes.size() * 2, Char{});
  WriteHex(bytes, text.data());
  return text;
}

// The converted text of a charconv buffer up to its zero; the buffer is
// handed back in every case, null included.
template <typename Char>
std::basic_string<Char> TakeConverted(Char* buffer) {
  std::basic_string<Char> text = buffer != nullptr ? std::basic_string<Char>(buffer) : std::basic_string<Char>();
  charconv_FreeBuffer(&buffer);
  return text;
}

}  // namespace

std::u16string AnsiToUtf16(const char* text) {
  if (text == nullptr) {
    return {};
  }
  try {
    return Text::AnsiToUtf16(text);  // the text ends at its zero, so no NUL is converted
  } catch (...) {
    return {};  // memory short or a text too long to convert
  }
}

std::u16string Utf8ToUtf16(std::string_view text) {
  if (text.size() > INT32_MAX) {
    return {};
  }
  return TakeConverted(charconv_UTF8ToUTF16(text.data(), static_cast<int32_t>(text.size()), 0));
}

std::string Utf16ToUtf8(std::u16string_view text) {
  if (text.size() > INT32_MAX) {
    return {};
  }
  return TakeConverted(charconv_UTF16ToUTF8(text.data(), static_cast<int32_t>(text.size()), 0));
}

std::string Base64Encode(const void* bytes, uint32_t length) {
  uint32_t size = 0;
  if (EncodeBase64(bytes, length, nullptr, &size) != KVLCRYPT_SIZE_ANSWER) {
    return {};
  }
  const std::unique_ptr<char, PfreeDeleter> buffer(static_cast<char*>(Pmalloc(size)));
  if (!buffer || EncodeBase64(bytes, length, buffer.get(), &size) != KVLCRYPT_OK) {
    return {};
  }
  return std::string(buffer.get());
}

std::string Base64EncodeString(std::string_view text) {
  if (text.size() > UINT32_MAX) {
    return {};
  }
  return Base64Encode(text.data(), static_cast<uint32_t>(text.size()));
}

std::u16string Base64DecodeToWide(const char* text) {
  uint32_t size = 0;
  if (text == nullptr || DecodeBase64(text, nullptr, &size) != KVLCRYPT_SIZE_ANSWER || size == 0) {
    return {};
  }
  const std::unique_ptr<uint8_t, PfreeDeleter> buffer(static_cast<uint8_t*>(Pmalloc(size)));
  if (!buffer) {
    return {};
  }
  if (DecodeBase64(text, buffer.get(), &size) != KVLCRYPT_OK) {
    return {};
  }
  // Whole units only: an odd trailing byte is never read as half of a unit.
  std::u16string wide;
  for (uint32_t offset = 0; offset + 1 < size; offset += 2) {
    const char16_t unit = static_cast<char16_t>(buffer.get()[offset] | (buffer.get()[offset + 1] << 8));
    if (unit == 0) {
      break;
    }
    wide += unit;
  }
  return wide;
}

std::string Md5ToHexA(std::span<const uint8_t, 16> bytes) { return ToHex<char>(bytes); }

std::u16string Md5ToHexW(std::span<const uint8_t, 16> bytes) { return ToHex<char16_t>(bytes); }

std::u16string Sha256ToHexW(std::span<const uint8_t, 32> bytes) { return ToHex<char16_t>(bytes); }

Sha256HexDigits::Sha256HexDigits(std::span<const uint8_t, 32> bytes) { WriteHex<char>(bytes, m_digits.data()); }

uint64_t HashUpperA(std::string_view text) {
  const std::string upper = ProcessLocale::ToUpperBytes(text);
  return XXH3_64bits(upper.data(), upper.size());
}

uint64_t HashPathKey(std::u16string_view text) {
  // A path of the usual length is upper-cased on the stack.
  constexpr size_t kStackUnits = 520;
  if (text.size() <= kStackUnits) {
    char16_t upper[kStackUnits];
    ProcessLocale::ToUpperInto(text, upper);
    return XXH3_64bits(upper, text.size() * sizeof(char16_t));
  }
  const std::u16string upper = ProcessLocale::ToUpper(text);
  return XXH3_64bits(upper.data(), upper.size() * sizeof(char16_t));
}

}  // namespace Vexo::Controller
