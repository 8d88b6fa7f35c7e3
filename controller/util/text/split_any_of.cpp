/*
 * Forwards to SplitW with keepEmpty false, so empty pieces between adjacent delimiters are
 * dropped.
 */
#include "controller/util/text/split_any_of.h"

#include "controller/util/text/text_list.h"

namespace Vexo::Controller {

std::vector<std::u16string> SplitAnyOfW(std::u16string_view text, std::u16string_view delimiter) {
  return SplitW(text, delimiter, false);
}

}  // namespace Vexo::Controller
