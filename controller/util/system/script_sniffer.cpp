/*
 * Flags text as Python when any ';'-separated part matches one of a fixed list of wildcard
 * patterns.
 */
#include "controller/util/system/script_sniffer.h"

#include <string>
#include <vector>

#include "controller/util/text/split_any_of.h"
#include "controller/util/text/wildcard_match.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kPythonPatterns[] = {
    // clang-format off
    u"#!/usr/bin/python*",
    u"import*",
    u"*def *(*):*",
    u"*for * in *:*",
    u"*if * == *:*",
    u"*else:*",
    u"if __name__ == '__main__':*",
    u"* = []*",
    // clang-format on
};

}  // namespace

bool IsPythonScriptText(std::u16string_view text) {
  // Each part is tried against every pattern in turn; the first match ends the search, and a later
  // part is reached only when no pattern matched an earlier one.
  for (const std::u16string& part : SplitAnyOfW(text, u";")) {
    for (std::u16string_view pattern : kPythonPatterns) {
      if (WildcardMatchRecursiveW(part, pattern)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace Vexo::Controller
