// Text helpers of the decoy plug-in. Paths travel as UTF-8 narrow text inside
// the plug-in (its decoy lists) and as UTF-16 towards Windows and the host;
// comparisons lower-case ASCII letters only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Decoy {

// The long-path prefix "\\?\".
inline constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";

std::string WideToUtf8(std::u16string_view text);
std::u16string WidenUtf8(std::string_view text);

// A to Z become a to z, byte by byte or unit by unit; nothing else changes.
std::string AsciiLowerCopy(std::string_view text);
std::u16string ToLowerWide(std::u16string_view text);

// The text after a leading "\\?\", or the text unchanged.
std::string StripLongPathPrefix(std::string_view text);
std::u16string StripLongPathPrefix(std::u16string_view text);
// "\\?\" followed by the path (a path that has it already gets it again).
std::u16string AddLongPathPrefix(std::u16string_view path);

// True when "$recycle.bin" occurs in the path, ignoring ASCII case.
bool IsInRecycleBin(std::u16string_view path);

// 4 bytes as dotted decimal, 16 bytes as eight groups of four lower-case
// hexadecimal digits joined by ':' (no shortening); empty otherwise.
std::u16string AddressToText(const std::vector<uint8_t>& bytes);

}  // namespace Vexo::Decoy
