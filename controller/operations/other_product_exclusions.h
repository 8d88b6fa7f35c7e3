// Operations that are dropped before analysis and logging: the floods of
// harmless operations of other security products, the system's services and
// a few applications, and repeats of one operation within 200 ms.
#pragma once

#include <string>

namespace Vexo::Controller {

class COperationInfoBase;

// The fixed list of excluded programs and paths.
bool IsOtherProductExclusion(COperationInfoBase& operation);

// The upper-cased text that identifies an operation for the repeat test.
std::u16string BuildRepeatKey(COperationInfoBase& operation);

// Whether the same operation (by its repeat key) was seen less than 200 ms
// ago; either way its sighting is now. Process creations, image loads and
// the other listed kinds are never repeats.
bool IsRepeatedOperation(COperationInfoBase& operation);

// The repeat window of the keys (process-wide); tests clear it.
void ClearRepeatKeys();

// Forgets the other security product's install folder read from the
// registry, so that a test on another staged machine reads it again.
void ResetOtherProductFolderForTesting();

}  // namespace Vexo::Controller
