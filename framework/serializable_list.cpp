#include "framework/serializable_list.h"

#include <exception>

#include "framework/container_archive.h"
#include "framework/vexo_archive.h"
#include "framework/vexo_factory.h"

namespace {

// The smallest object record: [u32 n] alone (n = 0 names no type). Used to
// bound what a count from the stream may reserve.
constexpr uint32_t kMinimumRecordSize = 4;

}  // namespace

IVexoSerializable* CVexoSerializableList::Create() { return new CVexoSerializableList(); }

void CVexoSerializableList::Clear() { m_elements.clear(); }

void CVexoSerializableList::Add(IVexoSerializable* value) {
  if (value == nullptr) return;
  const VexoCreator creator = CVexoFactory::Instance().Lookup(value->GetTypeName());
  if (creator == nullptr) return;
  auto copy = VexoPtr<IVexoSerializable>::Adopt(creator());
  if (!copy) return;
  copy->CopyFrom(value);
  m_elements.push_back(std::move(copy));
}

uint32_t CVexoSerializableList::GetAt(uint32_t index, IVexoSerializable** out) {
  if (out == nullptr || index >= m_elements.size()) return VEXO_E_INVALIDARG;
  *out = VexoPtr<IVexoSerializable>(m_elements[index]).Detach();
  return VEXO_OK;
}

uint32_t CVexoSerializableList::RemoveAt(uint32_t index) {
  if (index >= m_elements.size()) return VEXO_E_INVALIDARG;
  m_elements.erase(m_elements.begin() + index);
  return VEXO_OK;
}

uint32_t CVexoSerializableList::Serialize(IVexoArchive* archive) {
  const uint32_t moved = Vexo::WriteCountToArchive(archive, GetCount());
  for (const VexoPtr<IVexoSerializable>& element : m_elements) WriteObjectToArchive(archive, element.get());
  return moved;
}

uint32_t CVexoSerializableList::Deserialize(IVexoArchive* archive) {
  uint32_t count = 0;
  const uint32_t moved = Vexo::ReadCountFromArchive(archive, count);
  m_elements.clear();
  Vexo::ArchiveNestingGuard nesting;
  if (!nesting.Allowed()) {
    archive->m_status = VEXO_E_FAIL;
    return moved;
  }
  try {
    // Reserve only what the rest of the stream can actually hold.
    m_elements.reserve(ReservableCount(archive, count, kMinimumRecordSize));
    for (uint32_t read = 0; read < count && Vexo::Succeeded(archive->m_status); ++read) {
      VexoPtr<IVexoSerializable> element;
      ReadObjectFromArchive(archive, element.Receive());
      if (Vexo::Failed(archive->m_status)) break;  // a failed element is not kept
      m_elements.push_back(std::move(element));
    }
  } catch (const std::exception&) {
    archive->m_status = VEXO_E_FAIL;  // out of memory: keep what was read
  }
  return moved;
}
