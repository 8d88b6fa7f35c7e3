/*
 * Converts IPv4 and IPv6 addresses between text and network-order byte arrays using the C
 * library's inet_pton and inet_ntop.
 */
#include "platform/os/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace Vexo::Os::Detail {

std::optional<std::array<uint8_t, 4>> ParseIpv4(const std::string& text) {
  in_addr address{};
  // inet_pton returns 1 only for a well-formed address; any other result gives nullopt.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

std::optional<std::array<uint8_t, 16>> ParseIpv6(const std::string& text) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());
  return bytes;
}

std::string FormatIpv4(const std::array<uint8_t, 4>& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, address.data(), text, sizeof(text));
  return text;
}

std::string FormatIpv6(const std::array<uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), text, sizeof(text));
  return text;
}

}  // namespace Vexo::Os::Detail
