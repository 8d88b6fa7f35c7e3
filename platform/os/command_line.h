// The shell's splitting of a command line into arguments (CommandLineToArgvW)
// and the text-encoding guess of IsTextUnicode, as the components call them.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

// Splits a command line the way Windows programs receive their arguments:
// - The first argument is the program name. When the line begins with '"' it
//   is everything up to the next '"' (or the end), quotes removed and
//   backslashes taken as they are; otherwise everything up to the first space
//   or tab. A line that begins with a blank therefore has an empty program
//   name.
// - The other arguments are separated by spaces and tabs outside quotes.
//   2n backslashes followed by '"' give n backslashes and the quote opens or
//   closes a quoted part; 2n+1 backslashes followed by '"' give n backslashes
//   and a literal '"'; backslashes not followed by '"' stay as they are;
//   inside a quoted part "" gives one literal '"' and the part goes on. A
//   quoted part still open at the end of the line ends with it. Blanks at the
//   end of the line are ignored.
// - An empty (or null) line gives one argument: the image path of the
//   current process.
// The answer is one block from LocalAlloc holding the pointers and the texts,
// freed with one LocalFree; `argumentCount` receives the number of arguments.
// Null with ERROR_INVALID_PARAMETER when `argumentCount` is null, and with
// ERROR_GEN_FAILURE when an empty line is given and the machine has no
// current process.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argumentCount);

// The IS_TEXT_UNICODE_* tests and their masks.
inline constexpr int IS_TEXT_UNICODE_ASCII16 = 0x0001;
inline constexpr int IS_TEXT_UNICODE_STATISTICS = 0x0002;
inline constexpr int IS_TEXT_UNICODE_CONTROLS = 0x0004;
inline constexpr int IS_TEXT_UNICODE_SIGNATURE = 0x0008;
inline constexpr int IS_TEXT_UNICODE_REVERSE_SIGNATURE = 0x0080;
inline constexpr int IS_TEXT_UNICODE_ILLEGAL_CHARS = 0x0100;
inline constexpr int IS_TEXT_UNICODE_ODD_LENGTH = 0x0200;
inline constexpr int IS_TEXT_UNICODE_NULL_BYTES = 0x1000;

// Whether the bytes are likely UTF-16 (little-endian) text. `tests` null (or
// pointing to 0) runs every test; otherwise it names the tests to run and
// receives those that passed. The answer:
// - false for fewer than 2 bytes, an odd length, a reversed byte-order mark,
//   the units 0xFFFE or 0xFFFF, or a zero unit before the last one;
// - true for a byte-order mark at the start, for text whose every unit is
//   below 0x100 (ASCII16), for text holding a UTF-16 blank or line break
//   (CONTROLS), or when the high bytes vary less than the low bytes
//   (STATISTICS).
// The heuristics of the real function are not documented; these are the
// documented tests in their plain reading.
BOOL IsTextUnicode(const void* buffer, int size, int* tests);

}  // namespace Vexo::Os
