// The framework's own value classes, registered with the process factory in
// the fixed order of their type-name table.
#pragma once

class CVexoFactory;

namespace Vexo {

void RegisterFrameworkValues(CVexoFactory& factory);

}  // namespace Vexo
