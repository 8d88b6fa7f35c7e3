/*
 * Parses address text by dropping spaces and tabs, then asking the socket library's InetPtonW for
 * IPv4 and, if that fails, for IPv6. The library is started on entry and cleaned up before the
 * normal return.
 */
#include "controller/util/text/ip_address_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/os/network.h"

namespace Vexo::Controller {
namespace {

// The longest text an address can have once blanks are gone (a longer one
// is no address: length 0).
constexpr size_t kLongestAddressText = 65;

}  // namespace

int32_t ParseIpAddressText(const char16_t* text, uint8_t* bytes, uint32_t* length) {
  Os::WSADATA data{};
  // When startup fails, this returns 0 without touching bytes or length, and WSACleanup is
  // skipped.
  if (Os::WSAStartup(0x0202, &data) != 0) return 0;
  std::u16string compact;
  if (text != nullptr) {
    for (const char16_t* unit = text; *unit != 0; ++unit) {
      if (*unit != u' ' && *unit != u'\t') compact.push_back(*unit);
    }
  }
  uint32_t found = 0;
  // A text longer than 65 units is not parsed and reports length 0.
  if (compact.size() <= kLongestAddressText) {
    std::array<uint8_t, 16> address{};
    if (Os::InetPtonW(Os::AF_INET, compact.c_str(), address.data()) == 1) {
      found = 4;
    } else if (Os::InetPtonW(Os::AF_INET6, compact.c_str(), address.data()) == 1) {
      found = 16;
    }
    if (found != 0 && bytes != nullptr) std::memcpy(bytes, address.data(), found);
  }
  if (length != nullptr) *length = found;
  Os::WSACleanup();
  return 1;
}

}  // namespace Vexo::Controller
