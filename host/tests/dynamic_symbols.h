// The names a shared library exports, as nm lists its defined dynamic
// symbols: what the tests of a deliverable compare with its export table.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace Vexo::Host::Testing {

// Empty when nm cannot be run.
inline std::set<std::string> DefinedDynamicSymbols(const std::string& nm, const std::string& library) {
  std::set<std::string> names;
  const std::string command = nm + " -D --defined-only " + library;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    names.insert(text.substr(text.rfind(' ') + 1));
  }
  if (pclose(pipe) != 0) names.clear();
  return names;
}

}  // namespace Vexo::Host::Testing
