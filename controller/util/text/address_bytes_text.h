// Network addresses and hexadecimal pairs as text.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

// 4 bytes: "%d.%d.%d.%d"; 16 bytes: eight groups of two bytes, each byte as
// two lower-case hexadecimal digits, joined with ':' (no group shortened);
// any other length or null bytes: empty.
std::u16string FormatAddressBytes(const uint8_t* bytes, uint32_t length);

// 6 bytes: "%02x:%02x:%02x:%02x:%02x:%02x"; anything else: empty.
std::u16string FormatMacAddress(const uint8_t* bytes, uint32_t length);

// 16 x the value of the first character + the value of the second: '0'-'9'
// count 0-9, letters (either case) 10 upwards from 'A' (so letters beyond 'F'
// give more than 15), anything else 0. A missing character counts 0.
int32_t HexPairToByte(const char16_t* text);

}  // namespace Vexo::Controller
