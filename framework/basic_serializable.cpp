/*
 * Holds one typed byte value and moves it through an archive as [u32 size][bytes][u32 type].
 * Values of up to 8 bytes stay inside the object, and larger ones go to a Pmalloc block. SetValue
 * and Deserialize both end in MakeEmpty on any failure, so the value is either whole or empty.
 * Serialize and Deserialize set the archive status to failure before each word and to success only
 * once that word has moved.
 */
#include "framework/basic_serializable.h"

#include <cstring>
#include <string>

#include "framework/byte_order.h"
#include "framework/vexo_archive.h"
#include "platform/maker/kvlalloc/allocator.h"

CBasicSerializable::CBasicSerializable(const char16_t* text) {
  if (text == nullptr) return;
  // The count includes the terminating NUL: u"ab" gives 3 units, or 6 bytes, which fit inline;
  // u"abcd" gives 10 bytes and goes to the heap.
  const uint32_t units = static_cast<uint32_t>(std::char_traits<char16_t>::length(text)) + 1;
  SetValue(kTypeText, text, units * static_cast<uint32_t>(sizeof(char16_t)));
}

CBasicSerializable::~CBasicSerializable() { Pfree(m_heap); }

IVexoSerializable* CBasicSerializable::Create() { return new CBasicSerializable(); }

void CBasicSerializable::MakeEmpty() {
  Pfree(m_heap);
  m_heap = nullptr;
  m_size = 0;
  m_type = kTypeEmpty;
}

void CBasicSerializable::SetValue(uint32_t type, const void* bytes, uint32_t size) {
  if (size != 0 && bytes == nullptr) {
    MakeEmpty();
    return;
  }
  // The copy is taken before the old value goes, so that the bytes may come
  // from this very value.
  if (size > kInlineSize) {
    auto* block = static_cast<uint8_t*>(Pmalloc(size));
    if (block == nullptr) {
      MakeEmpty();
      return;
    }
    std::memcpy(block, bytes, size);
    Pfree(m_heap);
    m_heap = block;
  } else {
    // The copy lands in a zeroed local buffer first, because bytes may point into m_inline itself;
    // after the copy, the inline bytes past size read as 0.
    uint8_t copy[kInlineSize] = {};
    if (size != 0) std::memcpy(copy, bytes, size);
    Pfree(m_heap);
    m_heap = nullptr;
    std::memcpy(m_inline, copy, kInlineSize);
  }
  m_size = size;
  m_type = type;
}

void CBasicSerializable::Reset() { MakeEmpty(); }

void CBasicSerializable::Clear() { MakeEmpty(); }

// [u32 size][size bytes][u32 value type]
uint32_t CBasicSerializable::Serialize(IVexoArchive* archive) {
  uint8_t word[4];
  archive->m_status = VEXO_E_FAIL;
  Vexo::StoreU32(word, m_size);
  if (archive->Write(word, 4, 1) == 4) archive->m_status = VEXO_OK;
  if (m_size != 0) archive->Write(GetData(), 1, m_size);

  archive->m_status = VEXO_E_FAIL;
  Vexo::StoreU32(word, m_type);
  const uint32_t moved = archive->Write(word, 4, 1);
  if (moved == 4) archive->m_status = VEXO_OK;
  return moved;
}

// Any step that fails leaves the value empty and the status 0x80000000. A size
// the rest of the stream cannot hold is refused before anything is allocated.
uint32_t CBasicSerializable::Deserialize(IVexoArchive* archive) {
  MakeEmpty();
  uint8_t word[4];
  archive->m_status = VEXO_E_FAIL;
  if (archive->Read(word, 4, 1) != 4) return 0;
  const uint32_t size = Vexo::LoadU32(word);
  // This is checked before Pmalloc: a size of 1000 with 10 bytes left returns 0 with the status at
  // failure, and nothing is allocated.
  if (size > archive->RemainingForRead()) return 0;

  uint8_t* target = m_inline;
  if (size > kInlineSize) {
    target = static_cast<uint8_t*>(Pmalloc(size));
    if (target == nullptr) return 0;
    // The block is stored at once, so that the MakeEmpty after a short read below frees it.
    m_heap = target;
  }
  m_size = size;
  if (size != 0 && archive->Read(target, 1, size) != size) {
    MakeEmpty();
    archive->m_status = VEXO_E_FAIL;
    return 0;
  }

  archive->m_status = VEXO_E_FAIL;
  const uint32_t moved = archive->Read(word, 4, 1);
  if (moved != 4) {
    MakeEmpty();
    return 0;
  }
  m_type = Vexo::LoadU32(word);
  archive->m_status = VEXO_OK;
  return moved;
}
