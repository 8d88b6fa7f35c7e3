// MyRegEx: a rule's regular expression, in the ECMAScript grammar, over
// UTF-16 texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Vexo::Ioa {

class MyRegEx {
 public:
  // Compiles the pattern, case-insensitively when asked. An invalid pattern
  // throws std::regex_error.
  MyRegEx(std::u16string pattern, bool caseInsensitive);

  const std::u16string& Pattern() const { return m_pattern; }

  // Whether the whole text matches.
  bool Matches(std::u16string_view text) const;

  // Whether some part of the text matches (a search from every position, the
  // end included).
  bool Search(std::u16string_view text) const;

 private:
  struct Compiled;

  std::u16string m_pattern;
  std::shared_ptr<const Compiled> m_compiled;  // shared by copies
};

}  // namespace Vexo::Ioa
