// Values as the texts that events, rules and log lines carry: IP addresses,
// registry values and the text of an XML node.
#pragma once

#include <cstdint>
#include <string>

struct KvlXmlNode;

namespace Vexo::Controller {

// 4 bytes: dotted decimal; 16 bytes: eight groups of four lower-case
// hexadecimal digits (zeros kept, no group compression) joined with ':';
// any other length: empty.
std::u16string IpAddressToText(const uint8_t* bytes, uint32_t length);

// Flag bits of FormatRegistryValueText's numbers.
inline constexpr uint32_t kRegistryNumberNoWidth = 0x1;    // no zero padding to 8 (16) digits
inline constexpr uint32_t kRegistryNumberDecimal = 0x2;    // decimal, not upper-case hexadecimal
inline constexpr uint32_t kRegistryNumberHexPrefix = 0x4;  // "0x" in front

// A registry value as text. REG_SZ, REG_EXPAND_SZ, REG_LINK and REG_MULTI_SZ:
// the data as size / 2 UTF-16 units, embedded and terminating NULs kept.
// REG_DWORD, REG_DWORD_BIG_ENDIAN (most significant byte first) and
// REG_QWORD: the number as the flags say (flags 0: "000000FF"; 4:
// "0x000000FF"; 3: "255"). Any other type, no data, or data too short for
// its number: empty.
std::u16string FormatRegistryValueText(uint32_t type, const void* data, uint32_t size, uint32_t flags);

// The node's content converted from UTF-8; empty without content or when the
// conversion fails.
std::u16string GetXmlNodeTextW(KvlXmlNode* node);

}  // namespace Vexo::Controller
