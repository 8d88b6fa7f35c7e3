/*
 * Turns raw address bytes into text and back: IPv4 as dotted decimal, IPv6 as eight colon-joined
 * groups of four lower-case hex digits, and MAC as six colon-joined hex pairs, all built from
 * per-byte decimal and hexadecimal appenders. HexPairToByte reads two digits back into a number.
 */
#include "controller/util/text/address_bytes_text.h"

namespace Vexo::Controller {
namespace {

void AppendHexByte(std::u16string& text, uint8_t byte) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  text += kDigits[byte >> 4];
  text += kDigits[byte & 0xF];
}

// No leading zeros are written: 205 gives "205" (205 / 10 % 10 is 0), and 7 gives just "7".
void AppendDecimal(std::u16string& text, uint8_t byte) {
  if (byte >= 100) {
    text += static_cast<char16_t>(u'0' + byte / 100);
  }
  if (byte >= 10) {
    text += static_cast<char16_t>(u'0' + byte / 10 % 10);
  }
  text += static_cast<char16_t>(u'0' + byte % 10);
}

int32_t DigitValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') {
    return unit - u'0';
  }
  if (unit >= u'A' && unit <= u'Z') {
    return unit - u'A' + 10;
  }
  if (unit >= u'a' && unit <= u'z') {
    return unit - u'a' + 10;
  }
  return 0;
}

}  // namespace

std::u16string FormatAddressBytes(const uint8_t* bytes, uint32_t length) {
  std::u16string text;
  if (bytes == nullptr) {
    return text;
  }
  if (length == 4) {
    for (uint32_t i = 0; i < 4; ++i) {
      if (i != 0) {
        text += u'.';
      }
      AppendDecimal(text, bytes[i]);
    }
  } else if (length == 16) {
    // Each group takes two bytes, and each byte keeps both of its digits, so bytes 0x0A and 0x00
    // give "0a00".
    for (uint32_t i = 0; i < 16; i += 2) {
      if (i != 0) {
        text += u':';
      }
      AppendHexByte(text, bytes[i]);
      AppendHexByte(text, bytes[i + 1]);
    }
  }
  return text;
}

std::u16string FormatMacAddress(const uint8_t* bytes, uint32_t length) {
  std::u16string text;
  if (bytes == nullptr || length != 6) {
    return text;
  }
  for (uint32_t i = 0; i < 6; ++i) {
    if (i != 0) {
      text += u':';
    }
    AppendHexByte(text, bytes[i]);
  }
  return text;
}

int32_t HexPairToByte(const char16_t* text) {
  if (text == nullptr || text[0] == u'\0') {
    return 0;
  }
  // text[1] is read even when it is the terminator, which DigitValue counts as 0, so "7" gives 16
  // * 7 + 0 = 112.
  return 16 * DigitValue(text[0]) + DigitValue(text[1]);
}

}  // namespace Vexo::Controller
