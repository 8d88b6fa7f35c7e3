// How the host hands a signature update to a controller library.
//
// The IOA controller's export CtrlUpdateSigFile (kind, data) receives no
// length. So that the library knows where the signature data ends, `data`
// is never the raw bytes: it points to a HostValueField that describes them:
//
//   type  kHostValueBytes (6)
//   size  the byte count of the signature data
//   data  the first byte of the signature data (null only when size is 0)
//
// The field and the bytes belong to the host and stay valid for the call;
// the library copies what it keeps. A null pointer, another type or a null
// block with a non-zero size is refused: the update is ignored and the rule
// set in force stays. MakeSignatureData builds the field on the host side.
#pragma once

#include <cstdint>

#include "hostapi/notification.h"

// Update kinds.
inline constexpr uint32_t kSignatureKindIoaRules = 2020;  // the IOA rule signature stream

// The field that describes `size` bytes of signature data at `bytes`.
inline HostValueField MakeSignatureData(const uint8_t* bytes, uint32_t size) {
  return HostValueField{kHostValueBytes, size, const_cast<uint8_t*>(bytes)};
}
