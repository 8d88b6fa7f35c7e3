// UTF-8 <-> UTF-16 conversions of the maker's utility library.
//
// Each call answers a new zero-terminated buffer, or null when the text is
// null or memory is short. The buffer comes from Pmalloc: hand it back with
// charconv_FreeBuffer (or Pfree). Ill-formed input is converted with U+FFFD
// in place of each bad sequence (see platform/text).
#pragma once

#include <cstdint>

// length: input units (bytes for UTF-8, 16-bit units for UTF-16), or any
// negative value for a zero-terminated input. flags: reserved, pass 0.
char16_t* charconv_UTF8ToUTF16(const char* text, int32_t length, uint32_t flags);
char* charconv_UTF16ToUTF8(const char16_t* text, int32_t length, uint32_t flags);

// Frees the buffer whose address is given and sets the pointer to null; a
// null pointer (or a null address) is ignored.
void charconv_FreeBuffer(char16_t** buffer);
void charconv_FreeBuffer(char** buffer);
