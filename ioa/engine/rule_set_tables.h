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
  // Copies the named list of `listId` into `out`. An id that no list record
  // defined gives an empty list, and an empty entry under that id. False,
  // with `out` left empty, when the copies already made by the load leave no
  // room for this one: every reference is a full copy, so a short stream
  // naming one long list many times would otherwise take memory without
  // bound.
  virtual bool CopyNamedList(uint32_t listId, std::vector<std::u16string>& out) = 0;

  // Registers condition `conditionId` as a reader of `key` (a tag id or a
  // counter key): the key joins the condition's keys, and the condition the
  // key's readers.
  virtual void AddKeyReader(uint32_t conditionId, uint32_t key) = 0;

 protected:
  ~IRuleSetTables() = default;
};

}  // namespace Vexo::Ioa
