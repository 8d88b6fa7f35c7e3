/*
 * Converts between UTF-8 and UTF-16 by calling the platform text functions, then copies the result
 * into a zero-terminated block from Pmalloc. charconv_FreeBuffer releases that block with Pfree.
 */
#include "platform/maker/kvlutil/charconv.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/maker/kvlalloc/allocator.h"
#include "platform/text/text.h"

namespace {

template <typename Unit>
size_t TextLength(const Unit* text, int32_t length) {
  if (length >= 0) {
    return static_cast<size_t>(length);
  }
  return std::char_traits<Unit>::length(text);
}

// Copies the converted text into a zero-terminated block from Pmalloc.
template <typename Unit>
Unit* ToPmallocBuffer(const std::basic_string<Unit>& text) {
  // One extra unit for the terminator, scaled by the unit size. For example, 3 UTF-16 units take 8
  // bytes.
  auto* buffer = static_cast<Unit*>(Pmalloc((text.size() + 1) * sizeof(Unit)));
  if (buffer != nullptr) {
    std::memcpy(buffer, text.data(), text.size() * sizeof(Unit));
    buffer[text.size()] = Unit{0};
  }
  return buffer;
}

}  // namespace

char16_t* charconv_UTF8ToUTF16(const char* text, int32_t length, uint32_t /*flags*/) {
  if (text == nullptr) {
    return nullptr;
  }
  try {
    // Any exception from the conversion or the copy is turned into a null answer, so none crosses
    // this interface.
    return ToPmallocBuffer(Vexo::Text::Utf8ToUtf16(std::string_view(text, TextLength(text, length))));
  } catch (...) {
    return nullptr;  // out of memory or a text too long to convert
  }
}

char* charconv_UTF16ToUTF8(const char16_t* text, int32_t length, uint32_t /*flags*/) {
  if (text == nullptr) {
    return nullptr;
  }
  try {
    return ToPmallocBuffer(Vexo::Text::Utf16ToUtf8(std::u16string_view(text, TextLength(text, length))));
  } catch (...) {
    return nullptr;
  }
}

void charconv_FreeBuffer(char16_t** buffer) {
  if (buffer != nullptr) {
    Pfree(*buffer);
    *buffer = nullptr;
  }
}

void charconv_FreeBuffer(char** buffer) {
  if (buffer != nullptr) {
    Pfree(*buffer);
    *buffer = nullptr;
  }
}
