// The count of UTF-16 units before a text's NUL, for the names and paths
// components hand to the host. Four units a step, each read only once the
// ones before it were not the NUL: nothing past the text is read.
#pragma once

#include <cstddef>

namespace Vexo::Host {

inline size_t TextUnitCount(const char16_t* text) {
  size_t count = 0;
  for (;;) {
    if (text[count] == u'\0') return count;
    if (text[count + 1] == u'\0') return count + 1;
    if (text[count + 2] == u'\0') return count + 2;
    if (text[count + 3] == u'\0') return count + 3;
    count += 4;
  }
}

}  // namespace Vexo::Host
