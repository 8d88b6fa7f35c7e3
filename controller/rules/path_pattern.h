// Path patterns over canonical path texts: components separated by '/' or
// '\', a component "**" standing for any number of whole components (also
// none), '*' for any run of characters inside one component and '?' for one
// character; other characters compare equal ignoring case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Controller {

// Whether the canonical path matches the pattern. A path ending with '\'
// names a folder: it matches patterns ending in "\", "\*" or "\**"; a path
// without a final separator never matches a pattern ending in "\" or "\**".
bool MatchPathPattern(std::u16string path, std::u16string pattern);

// The component comparison: every "**" of the pattern takes any number of
// path components; the other components are wildcard components matched
// one to one. Runs in time linear in the number of components times the
// pattern's, without trying the ways "**" can split the path.
bool MatchPathComponents(const std::vector<std::u16string_view>& path, const std::vector<std::u16string_view>& pattern);

// MatchPathPattern for each entry in list order; false for an empty list.
bool MatchAnyPathPattern(const std::vector<std::u16string>& patterns, std::u16string_view path);

// One component against one wildcard component ('*' any run, '?' one
// character, the rest equal ignoring case under the process locale).
bool MatchPathComponent(std::u16string_view component, std::u16string_view pattern);

}  // namespace Vexo::Controller
