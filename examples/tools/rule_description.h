// The readable description of an example rule set and its compilation into
// the signature stream that the IOA controller takes (written with the rule
// engine's test stream writer). The description is JSON:
//
//   {"version": 1,
//    "conditions": [
//      {"id": 1, "field": "Operation", "operator": "equals", "number": 0},
//      {"id": 2, "field": "ChildFileName", "operator": "equals", "texts": ["cmd.exe", "powershell.exe"]},
//      {"id": 3, "field": 7, "side": 0, "operator": "contains", "tag": 7}],
//    "rules": [
//      {"name": "...", "when": "1&2",
//       "report": {"rule_id": "4F1C0001-0000-0000-0000-000000000001", "outputs": ["ChildPath", "CommandLine"]}},
//      {"name": "...", "when": "1&3", "tag": {"entity": 0, "tag": 7, "lifetime_s": 300}}]}
//
// A field is a name of the rule engine's field table ("ChildPath" is the
// child side of "ParentPath") or a row id; "side" picks the side of a row
// that has one. Operators: equals, ends_with, starts_with, contains,
// contains_all, greater, greater_equal, less, less_equal, in_order, with
// "case_sensitive": true where wanted. Parameters: "number", "text", "texts",
// "pattern" (regular expression) or "tag". Members "name" and "about" are
// for the reader only.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Vexo::Examples {

class RuleDescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The signature stream of the description. Throws RuleDescriptionError
// naming the member at fault.
std::vector<uint8_t> CompileRuleDescription(std::string_view jsonText);

}  // namespace Vexo::Examples
