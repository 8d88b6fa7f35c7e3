// New GUIDs (CoCreateGuid). Fresh random (version-4) GUIDs by default; the
// main job and tests seed the generator so that the ids the components make
// repeat from run to run and their output can be compared.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

namespace Vexo::Os {

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};

// A new version-4 GUID. E_INVALIDARG for a null pointer.
HRESULT CoCreateGuid(GUID* guid);

// From now on the GUIDs follow a fixed sequence that depends only on `seed`
// (and remain well-formed version-4 GUIDs); UnseedGuids returns to random ones.
void SeedGuids(uint64_t seed);
void UnseedGuids();

}  // namespace Vexo::Os
