// Path texts: the Windows extended-length ("\\?\") and NT object ("\??\")
// prefixes, and the last component of a path.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Controller {

// A copy without one leading "\\?\" or "\??\" (compared exactly).
std::u16string StripNtPathPrefix(std::u16string_view path);
// The same, viewed in place.
std::u16string_view WithoutNtPathPrefix(std::u16string_view path);

// StripNtPathPrefix, then a leading "UNC\" (compared exactly) becomes "\\",
// giving "\\server\share\...".
std::u16string ToPlainPath(std::u16string_view path);

// The plain path in extended-length form: "\\?\UNC\server\..." for a UNC
// path, "\\?\C:\..." for a drive path; anything else (a bare "C:", a
// relative path) comes back plain.
std::u16string ToExtendedLengthPath(std::u16string_view path);

// The same with the NT object prefixes "\??\UNC\" and "\??\".
std::u16string ToNtObjectPath(std::u16string_view path);

// The text after the last '\'; the whole text when it holds none.
std::u16string GetFileNameW(std::u16string_view path);

// The text after the last '\'; empty when it holds none.
std::u16string GetNameAfterLastBackslashW(std::u16string_view path);

}  // namespace Vexo::Controller
