#include "controller/util/config/registry_value_text.h"

#include <string_view>
#include <vector>

namespace Vexo::Controller {
namespace {

std::u16string HexWord(uint32_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text = u"0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    text += kDigits[(value >> shift) & 0xF];
  }
  return text;
}

}  // namespace

std::optional<std::u16string> ReadRegistryValueText(Os::HKEY key, const char16_t* valueName) {
  Os::DWORD size = 0;
  if (Os::RegQueryValueExW(key, valueName, nullptr, nullptr, nullptr, &size) != Os::ERROR_SUCCESS || size == 0) {
    return std::nullopt;
  }
  // size / 2 + 1 units, zeroed: room for every byte and a terminating NUL.
  std::vector<char16_t> buffer(size / 2 + 1, u'\0');
  Os::DWORD type = 0;
  Os::DWORD read = size;
  if (Os::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer.data()), &read) !=
      Os::ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type == Os::REG_DWORD && read == sizeof(uint32_t)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    const uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return HexWord(value);
  }
  // Up to the first NUL, and never beyond the buffer: with an odd byte count
  // the last unit holds a data byte, so the buffer may hold no NUL at all.
  const std::u16string_view text(buffer.data(), buffer.size());
  return std::u16string(text.substr(0, text.find(u'\0')));
}

}  // namespace Vexo::Controller
