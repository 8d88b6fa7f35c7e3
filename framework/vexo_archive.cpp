/*
 * Moves the bytes of the in-memory stream and builds the text and object records on top of any
 * archive. Write appends to the inline buffer until the total passes InlineSize, then keeps every
 * byte in the heap vector. Read copies from the read position and refuses a short read without
 * moving that position. The text and object readers set the status to failure first and set it
 * back to OK only after every byte arrives. ReadObjectFromArchive asks the archive's factory for
 * the type name, then the process factory, and fills the new object before handing it to the
 * holder.
 */
#include "framework/vexo_archive.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "framework/byte_order.h"
#include "framework/vexo_factory.h"

template <uint32_t InlineSize>
uint32_t CVexoArchiveStreamBase<InlineSize>::Write(const void* data, uint32_t size, uint32_t count) {
  // The product is taken in 64 bits, so it cannot wrap before the check: 0x10000 bytes times
  // 0x10000 is 4 GiB, which goes past the limit and is refused.
  const uint64_t moved = static_cast<uint64_t>(size) * count;
  const uint64_t newSize = m_size + moved;
  if (newSize > std::numeric_limits<uint32_t>::max()) {
    m_status = VEXO_E_FAIL;  // a stream never holds 4 GiB; refuse rather than wrap
    return 0;
  }
  const uint32_t oldSize = m_size;
  if (newSize > InlineSize) {
    // Only the write that first crosses InlineSize copies the inline bytes over; later resizes
    // keep the heap bytes. With 512 inline, 500 held plus 20 new, the vector grows to 520, gets
    // the 500 old bytes, then the 20 new ones at offset 500.
    const bool wasInline = oldSize <= InlineSize;
    m_heap.resize(static_cast<size_t>(newSize));
    if (wasInline && oldSize != 0) std::memcpy(m_heap.data(), m_inline, oldSize);
    if (moved != 0) std::memcpy(m_heap.data() + oldSize, data, static_cast<size_t>(moved));
  } else if (moved != 0) {
    std::memcpy(m_inline + oldSize, data, static_cast<size_t>(moved));
  }
  m_size = static_cast<uint32_t>(newSize);
  // A zero-byte write still succeeds but does not mark the stream as written.
  if (size != 0 && count != 0) m_written = 1;
  return static_cast<uint32_t>(moved);
}

template <uint32_t InlineSize>
uint32_t CVexoArchiveStreamBase<InlineSize>::Read(void* data, uint32_t size, uint32_t count) {
  const uint64_t wanted = static_cast<uint64_t>(size) * count;
  // Fails when reading has not begun, when the position is at or past the end, or when fewer than
  // wanted bytes remain. With size 10 and position 10, even a zero-byte read fails.
  if (m_readPosition == kReadUnset || m_readPosition >= m_size || m_size - m_readPosition < wanted) {
    m_status = VEXO_E_FAIL;
    return 0;
  }
  if (wanted != 0) std::memcpy(data, GetBytes() + m_readPosition, static_cast<size_t>(wanted));
  m_readPosition += static_cast<uint32_t>(wanted);
  return static_cast<uint32_t>(wanted);
}

// The member definitions live only in this file, so the 512 size that CVexoArchiveStream names is
// instantiated here.
template class CVexoArchiveStreamBase<512>;

namespace {

constexpr uint32_t kFixedNameUnits = 256;

template <class Char>
void ReadTextImpl(IVexoArchive* archive, std::basic_string<Char>& text) {
  // Failure is the default; only the full path below ends in OK.
  archive->m_status = VEXO_E_FAIL;
  uint8_t countBytes[4];
  if (archive->Read(countBytes, 4, 1) != 4) return;
  uint32_t n = Vexo::LoadU32(countBytes);
  // Set again after the count's Read, so whatever that Read left in the status, only a complete
  // text reports OK.
  archive->m_status = VEXO_E_FAIL;
  // A count the stream cannot hold is refused before any buffer is taken.
  if (static_cast<uint64_t>(n) * sizeof(Char) > archive->RemainingForRead()) return;

  Char fixed[kFixedNameUnits];
  std::basic_string<Char> heap;
  Char* buffer = fixed;
  // Up to 256 units use the stack buffer; a count such as 300 gets a heap string of 300 units.
  if (n > kFixedNameUnits) {
    heap.resize(n);
    buffer = heap.data();
  }
  // The written NUL is then trimmed, so a record with n = 3 holding "ab" and a NUL reads back as
  // "ab".
  if (archive->Read(buffer, sizeof(Char), n) != n * sizeof(Char)) return;
  while (n > 0 && buffer[n - 1] == Char{0}) --n;
  text.assign(buffer, n);
  archive->m_status = VEXO_OK;
}

template <class Char>
void WriteTextImpl(IVexoArchive* archive, const Char* text, uint32_t length) {
  archive->m_status = VEXO_E_FAIL;
  // The count includes the NUL: "ab" writes 3, then the 2 units and one NUL.
  const uint32_t n = length + 1;
  uint8_t countBytes[4];
  Vexo::StoreU32(countBytes, n);
  if (archive->Write(countBytes, 4, 1) != 4) return;
  // An empty text skips this Write and writes only the count 1 and the NUL.
  uint32_t written = length == 0 ? 0 : archive->Write(text, sizeof(Char), length);
  const Char nul{0};
  written += archive->Write(&nul, sizeof(Char), 1);
  // Write answers bytes, so the units are scaled: for char16_t and "ab", 3 units must make 6
  // bytes.
  if (written == n * sizeof(Char)) archive->m_status = VEXO_OK;
}

}  // namespace

void ReadTextFromArchive(IVexoArchive* archive, std::u16string& text) { ReadTextImpl(archive, text); }
void ReadTextFromArchive(IVexoArchive* archive, std::string& text) { ReadTextImpl(archive, text); }

void WriteTextToArchive(IVexoArchive* archive, const char16_t* text, uint32_t length) {
  WriteTextImpl(archive, text, length);
}
void WriteTextToArchive(IVexoArchive* archive, const std::u16string& text) {
  WriteTextImpl(archive, text.data(), static_cast<uint32_t>(text.size()));
}
void WriteTextToArchive(IVexoArchive* archive, const std::string& text) {
  WriteTextImpl(archive, text.data(), static_cast<uint32_t>(text.size()));
}

uint32_t ReservableCount(const IVexoArchive* archive, uint32_t count, uint32_t minimumElementSize) {
  // With 100 bytes left, a count of 1000 and a minimum size of 4, at most 25 may be reserved. A
  // minimum of 0 is treated as 1.
  const uint64_t fits = archive->RemainingForRead() / std::max<uint32_t>(minimumElementSize, 1);
  return static_cast<uint32_t>(std::min<uint64_t>(count, fits));
}

void WriteObjectToArchive(IVexoArchive* archive, IVexoSerializable* object) {
  // A null object leaves both the stream and the status untouched.
  if (object == nullptr) return;
  const char16_t* name = object->GetTypeName();
  const uint32_t length = static_cast<uint32_t>(std::char_traits<char16_t>::length(name));
  WriteTextImpl(archive, name, length);
  object->Serialize(archive);
  object->OnSerialized(archive);
}

void ReadObjectFromArchive(IVexoArchive* archive, IVexoSerializable** holder) {
  char16_t name[kFixedNameUnits] = {};
  archive->m_status = VEXO_E_FAIL;
  uint8_t countBytes[4];
  uint32_t n = 0;
  if (archive->Read(countBytes, 4, 1) == 4) {
    n = Vexo::LoadU32(countBytes);
    // n must stay below 256 so that the NUL stored at name[n] still fits in the buffer.
    if (n < kFixedNameUnits && archive->Read(name, sizeof(char16_t), n) == n * sizeof(char16_t)) {
      archive->m_status = VEXO_OK;
    }
  }
  if (archive->m_status == VEXO_OK) {
    name[n] = u'\0';
  } else {
    // When the read fails, the lookup below still runs, with an empty name.
    name[0] = u'\0';
  }

  VexoCreator creator = nullptr;
  // The archive's own factory is asked first, so its creator wins over a process registration with
  // an equal hash.
  if (archive->m_factory != nullptr) creator = archive->m_factory->Lookup(name);
  if (creator == nullptr) creator = CVexoFactory::Instance().Lookup(name);

  IVexoSerializable* result = creator ? creator() : nullptr;
  if (result != nullptr) {
    result->Deserialize(archive);
    result->OnDeserialized(archive);
  } else {
    // Covers both an unknown type and a creator that answers null.
    archive->m_status = VEXO_E_FAIL;
  }

  // The holder's old object is released only after the new read ends, and the holder is replaced
  // even when the result is null.
  if (*holder != nullptr) (*holder)->Release();
  *holder = result;
}
