// The maker's heap calls, over the C run-time heap. Blocks from Pmalloc,
// Pcalloc and Pwcsdup are freed with Pfree and with nothing else.
#pragma once

#include <cstddef>

// A block of at least size bytes, or null when memory is short. A size of 0
// still gives a distinct block (as the Windows heap does), so callers that
// treat null as failure are not misled.
void* Pmalloc(size_t size);

// A zeroed block of count * size bytes; null when the product does not fit in
// size_t or memory is short.
void* Pcalloc(size_t count, size_t size);

// Frees a block from this library; null is ignored.
void Pfree(void* block);

// A copy of the NUL-terminated UTF-16 text, NUL included, taken with Pmalloc;
// null for a null text or when memory is short.
char16_t* Pwcsdup(const char16_t* text);
