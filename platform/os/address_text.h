// IP address texts for the simulated machine's network calls (not for use
// outside platform/os). Kept apart from network.h because the C library's
// socket headers define AF_INET and AF_INET6 as macros with Linux values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace Vexo::Os::Detail {

std::optional<std::array<uint8_t, 4>> ParseIpv4(const std::string& text);
std::optional<std::array<uint8_t, 16>> ParseIpv6(const std::string& text);

// Dotted decimal, and the usual IPv6 text with the longest zero run
// shortened to "::".
std::string FormatIpv4(const std::array<uint8_t, 4>& address);
std::string FormatIpv6(const std::array<uint8_t, 16>& address);

}  // namespace Vexo::Os::Detail
