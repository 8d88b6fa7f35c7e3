// Enciphers a data file for the bundled examples (test support, not
// shipped): Blowfish in ECB with PKCS #5 padding, the data-file reader's
// default mode, under a key given in hexadecimal. The key of an example is a
// test key kept beside it, never built in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Examples {

// The enciphered bytes of `plain`; throws std::invalid_argument when keyHex
// is not 4 to 56 bytes in hexadecimal (surrounding white space is ignored).
std::vector<uint8_t> EncipherDataFile(std::string_view plain, std::string_view keyHex);

// The bytes as upper-case hexadecimal text, two digits a byte.
std::string HexText(const std::vector<uint8_t>& bytes);

}  // namespace Vexo::Examples
