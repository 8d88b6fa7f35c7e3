#include "tracking/query_encoding.h"

#include "platform/text/text.h"

namespace Vexo::Tracking {
namespace {

// A space or control ends or corrupts the request line; "#" starts a
// fragment; "&" and "=" split parameters; "%" and "+" change how the server
// decodes the value; bytes beyond ASCII are not allowed in a request line.
bool MustEncode(unsigned char byte) {
  return byte <= 0x20 || byte >= 0x7F || byte == '#' || byte == '&' || byte == '=' || byte == '%' || byte == '+';
}

}  // namespace

std::u16string PercentEncode(std::u16string_view text) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  out.reserve(text.size());
  for (const char c : Text::Utf16ToUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (!MustEncode(byte)) {
      out += static_cast<char16_t>(byte);
    } else {
      out += u'%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace Vexo::Tracking
