// The maker's utility library, under the names the components call: UTF
// conversions, CRC-32, BLAKE2s, the WOW64 file-system redirection calls, the
// protected-file test and the analysis information block.
#pragma once

#include "platform/maker/kvlutil/blake2s.h"
#include "platform/maker/kvlutil/charconv.h"
#include "platform/maker/kvlutil/crc32.h"
#include "platform/maker/kvlutil/file_protection.h"
#include "platform/maker/kvlutil/fs_redirection.h"
#include "platform/maker/kvlutil/kmj_info.h"
