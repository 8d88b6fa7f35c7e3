/*
 * Copies one serializable value into another by writing the source to a temporary factory-backed
 * archive and reading it back.
 */
#include "framework/serializable_base.h"

#include <string>

#include "framework/vexo_factory.h"

namespace Vexo {

void CopyThroughArchive(IVexoSerializable* destination, IVexoSerializable* source) {
  if (source == nullptr || destination == nullptr) return;
  if (std::u16string_view(source->GetTypeName()) != std::u16string_view(destination->GetTypeName())) return;
  CVexoArchiveStream archive(&CVexoFactory::Instance());
  source->Serialize(&archive);
  source->OnSerialized(&archive);
  // Rewind so the destination reads from the first written byte.
  archive.SetReadPosition(0);
  destination->Deserialize(&archive);
}

}  // namespace Vexo
