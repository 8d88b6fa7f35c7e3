// The text form of 16-byte ids (rule ids, attack ids): the bytes in stored
// order as upper-case hexadecimal pairs in groups of 4, 2, 2, 2 and 6 bytes
// joined by '-', 36 characters, no braces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vexo::IoaController {

using IdBytes = std::array<uint8_t, 16>;

inline constexpr size_t kIdTextLength = 36;

// "00010203-0405-0607-0809-0A0B0C0D0E0F" for the bytes 00 01 ... 0F.
std::u16string FormatGuidText(const IdBytes& id);

// Reads the first 36 characters of an id text back into 16 bytes: two
// characters per byte ('0'-'9' count 0-9, letters of either case 10 upwards
// from 'A', anything else 0; first * 16 + second, kept to 8 bits), one
// character skipped after each of the first four groups whatever it is.
// Nothing for a text shorter than 36 characters.
std::optional<IdBytes> ParseHexBytes(std::u16string_view text);

// A new id from the system's GUID generator (CoCreateGuid), in its stored
// byte order; all zero when the generator fails.
IdBytes NewGuid();

}  // namespace Vexo::IoaController
