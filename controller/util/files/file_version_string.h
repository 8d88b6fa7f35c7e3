// One text of a file's version resource.
#pragma once

#include <string>
#include <string_view>

namespace Vexo::Controller {

// The value of `fieldName` ("FileDescription", "CompanyName", ...) in the
// string table that the first language and code-page pair of
// "\VarFileInfo\Translation" selects ("\StringFileInfo\%04x%04x\%s"); empty
// when the file has no version resource or any step fails.
std::u16string GetFileVersionString(std::u16string_view file, std::u16string_view fieldName);

}  // namespace Vexo::Controller
