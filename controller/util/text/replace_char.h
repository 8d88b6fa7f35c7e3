// One character of a wide text replaced by another everywhere (the path
// pattern matcher turns '/' into '\' with it).
#pragma once

#include <string>

namespace Vexo::Controller {

std::u16string ReplaceCharW(std::u16string text, char16_t from, char16_t to);

}  // namespace Vexo::Controller
