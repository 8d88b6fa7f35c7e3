// Shared defaults of every serializable value class: the trivial operations
// that most classes do not need, and CopyFrom through an archive.
#pragma once

#include "framework/vexo_archive.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_serializable.h"

namespace Vexo {

// Copies a value of the same type: the source writes itself to a temporary
// archive and the destination reads it back (OnDeserialized is not run). A
// null source or one of another type-name text leaves the destination as it
// was.
void CopyThroughArchive(IVexoSerializable* destination, IVexoSerializable* source);

template <class Derived, class... Bases>
class SerializableBase : public VexoObject<Derived, Bases...> {
 public:
  void Reset() override {}
  void Clear() override {}
  void OnSerialized(IVexoArchive*) override {}
  void OnDeserialized(IVexoArchive*) override {}
  void CopyFrom(IVexoSerializable* source) override { CopyThroughArchive(static_cast<Derived*>(this), source); }
  uint32_t QueryReserved() override { return 0; }
};

}  // namespace Vexo
