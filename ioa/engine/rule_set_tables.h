// What the readers of value references and parameters need of the rule set
// that is being loaded: its named text lists and its key dependency maps.
// The rule set implements it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vexo::Ioa {

class IRuleSetTables {
 public:
  // A copy of the named list of `listId`. An id that no list record defined
  // gives an empty list, and an empty entry under that id.
  virtual std::vector<std::u16string> CopyNamedList(uint32_t listId) = 0;

  // Registers condition `conditionId` as a reader of `key` (a tag id or a
  // counter key): the key joins the condition's keys, and the condition the
  // key's readers.
  virtual void AddKeyReader(uint32_t conditionId, uint32_t key) = 0;

 protected:
  ~IRuleSetTables() = default;
};

}  // namespace Vexo::Ioa
