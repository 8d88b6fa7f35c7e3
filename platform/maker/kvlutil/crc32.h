// CRC-32 of the maker's utility library (the reflected polynomial 0xEDB88320
// of zlib, ZIP and Ethernet).
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the CRC register over size bytes starting from the value crc and
// answers the register, without the final complement. Callers start from
// 0xFFFFFFFF and complement the result themselves, which gives the standard
// CRC-32; a run may be continued by passing its result as the next crc.
uint32_t CRC32_Mem(const void* data, size_t size, uint32_t crc);
