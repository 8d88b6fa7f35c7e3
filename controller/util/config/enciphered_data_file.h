// The reader of the enciphered data files that the agent drops into its
// install folder: each file is read once, deciphered by the maker's crypto
// library and deleted.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

// Offset of the file's own name in the optional container header.
inline constexpr uint32_t kDataFileNameOffset = 146;

// Reads <install path><fileName> (ASCII name, appended without a separator):
// skips a container header ("MZPE", the name and its NUL at offset 146, then
// `extra` caller-defined bytes) when the file starts with one for exactly
// this name, deciphers the rest in place and ends the plain text with a NUL
// (an XML text right after its last '>'). Every file that could be opened is
// deleted afterwards, whatever the outcome.
//
// Answers a Pmalloc block holding the plain text and its NUL, freed by the
// caller with Pfree; null when the install path is unknown (nothing is
// opened or deleted then), the file is missing, or it cannot be read or
// deciphered.
char* ReadEncipheredDataFile(const char* fileName, uint32_t extra);

// The same for binary plain text: *plainLength (when given) receives the
// bytes before the NUL the reader appends (0 when nothing was read).
char* ReadEncipheredDataFile(const char* fileName, uint32_t extra, uint32_t* plainLength);

}  // namespace Vexo::Controller
