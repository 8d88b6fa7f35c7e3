// Base64 of the maker's crypto library: the standard alphabet of RFC 4648
// with '=' padding.
//
// Both calls follow the size-query pattern: without a buffer (or with one
// that is too small) they answer KVLCRYPT_SIZE_ANSWER and write the size
// needed to *size; with a buffer of that size they answer KVLCRYPT_OK and
// write the size used to *size.
#pragma once

#include <cstdint>

inline constexpr uint32_t KVLCRYPT_OK = 0x00000000;
inline constexpr uint32_t KVLCRYPT_SIZE_ANSWER = 0x80000001;   // needed size written to *size
inline constexpr uint32_t KVLCRYPT_E_MALFORMED = 0x80000000;   // the text is not Base64
inline constexpr uint32_t KVLCRYPT_E_INVALIDARG = 0x80000101;  // null argument, input too long

// Encodes length bytes. The size counts the text and its terminating zero
// byte; the buffer receives both. Empty input gives the empty text.
uint32_t EncodeBase64(const void* data, uint32_t length, char* buffer, uint32_t* size);

// Decodes a zero-terminated Base64 text. The size counts the decoded bytes;
// nothing is written after them. A text whose length is not a multiple of 4,
// that holds a character outside the alphabet (white space included), or
// whose '=' padding is anything but one or two final characters is
// malformed.
uint32_t DecodeBase64(const char* text, void* buffer, uint32_t* size);
