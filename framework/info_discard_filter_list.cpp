#include "framework/info_discard_filter_list.h"

#include <exception>

#include "framework/container_archive.h"
#include "framework/vexo_archive.h"

IVexoSerializable* CInfoDiscardFilterList::Create() { return new CInfoDiscardFilterList(); }

uint32_t CInfoDiscardFilterList::Serialize(IVexoArchive* archive) {
  uint32_t moved = Vexo::WriteCountToArchive(archive, GetCount());
  for (const Record& record : m_records) {
    archive->m_status = VEXO_E_FAIL;
    moved = archive->Write(record.data(), 1, kRecordSize);
    if (moved == kRecordSize) archive->m_status = VEXO_OK;
  }
  return moved;
}

uint32_t CInfoDiscardFilterList::Deserialize(IVexoArchive* archive) {
  uint32_t count = 0;
  uint32_t moved = Vexo::ReadCountFromArchive(archive, count);
  m_records.clear();
  // A set reserves nothing, so the count only bounds the loop; a record is
  // inserted only once all of its 40 bytes arrived.
  try {
    for (uint32_t read = 0; read < count && Vexo::Succeeded(archive->m_status); ++read) {
      Record record{};
      archive->m_status = VEXO_E_FAIL;
      moved = archive->Read(record.data(), 1, kRecordSize);
      if (moved != kRecordSize) break;
      archive->m_status = VEXO_OK;
      m_records.insert(record);
    }
  } catch (const std::exception&) {
    archive->m_status = VEXO_E_FAIL;  // out of memory: keep what was read
  }
  return moved;
}
