// Seams: the objects of the library that later work builds. The exports and
// the managers call each of them at the place where the object takes part in
// the life cycle; until it is built, each operation does nothing but say so
// in a trace (flag kTraceFlagSeams), and answers what the absent object
// answers (nothing made, nothing found, nothing excluded).
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::IoaController {

// Writes the trace line of a seam: "<object>: <operation> is not built yet".
void TraceSeam(std::string_view object, std::string_view operation);
void TraceSeam(std::u16string_view object, std::string_view operation);

// The host's process-tree lookup (remote-session flag of a process).
struct ProcessTreeSeam {
  static void IsProcessSessionRemote() { TraceSeam("process-tree lookup", "remote-session flag"); }
};

}  // namespace Vexo::IoaController
