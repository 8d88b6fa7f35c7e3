/*
 * Replaces every from unit with to in the text received by value, and returns it.
 */
#include "controller/util/text/replace_char.h"

#include <algorithm>

namespace Vexo::Controller {

std::u16string ReplaceCharW(std::u16string text, char16_t from, char16_t to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

}  // namespace Vexo::Controller
