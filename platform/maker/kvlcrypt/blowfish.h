// Decipherment of the data files by the maker's crypto library, with Blowfish.
//
// The key and the mode are settings, never built in: they are set by the
// calls below or, for what no call has set, taken from the environment:
//   VEXO_DATAFILE_KEY      the key in hexadecimal, 4 to 56 bytes
//   VEXO_DATAFILE_MODE     "ECB" (default) or "CBC"
//   VEXO_DATAFILE_IV       the CBC initial vector, 16 hexadecimal digits
//   VEXO_DATAFILE_PADDING  "PKCS5" (default) or "NONE"
// An invalid environment value makes the decipherment fail rather than fall
// back to a default.
#pragma once

#include <cstddef>
#include <cstdint>

enum class KvlCryptChaining : uint32_t { Ecb, Cbc };

// Pkcs5: the last byte n (1 to 8) tells how many bytes of value n end the
// plain text; they are removed. None: every deciphered byte is plain text.
enum class KvlCryptPadding : uint32_t { Pkcs5, None };

// Deciphers length bytes of buffer in place (bufferSize is the buffer's size,
// at least length) and answers the plain length. Answers 0 when there is no
// usable key or mode, when length is 0 or not a whole number of 8-byte
// blocks, or when the padding is not well formed.
int32_t BlowfishDecrypt(void* buffer, uint32_t length, uint32_t bufferSize);

// Sets the key (4 to 56 bytes); false, with the setting unchanged, for any
// other size. The library keeps its own copy.
bool KvlCryptSetDataFileKey(const void* key, size_t size);

// Sets the chaining and padding; iv (8 bytes) is required for Cbc and ignored
// for Ecb. False, with the setting unchanged, for Cbc without iv.
bool KvlCryptSetDataFileMode(KvlCryptChaining chaining, const uint8_t* iv, KvlCryptPadding padding);

// Forgets the key and mode set by the calls above (the environment applies
// again).
void KvlCryptResetDataFileSettings();
