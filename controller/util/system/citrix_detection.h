// Whether a Citrix product is installed on the machine (decided once per
// process from its registry keys) and whether an image file name is one of
// the Citrix infrastructure programs whose operations the controller drops.
#pragma once

#include <string_view>

namespace Vexo::Controller {

bool IsCitrixInstalled();
// The file name as a whole, ignoring case; false for null.
bool IsCitrixProcessName(const char16_t* fileName);
bool IsCitrixProcessName(std::u16string_view fileName);
// Forgets the kept answer (tests stage machines with and without Citrix).
void ResetCitrixInstalledForTesting();

}  // namespace Vexo::Controller
