#include "framework/simple_serializable_list.h"

#include <type_traits>

#include "framework/byte_order.h"
#include "framework/vexo_archive.h"

namespace {

template <class T>
constexpr bool kSimpleSerializableListIsText = std::is_same_v<T, std::u16string> || std::is_same_v<T, std::string>;

// Reads [u32 count] with the status rules of every list: 0x80000000 before,
// 0 once the four bytes arrived. A short read answers a count of 0.
uint32_t ReadCount(IVexoArchive* archive, uint32_t& moved) {
  uint8_t word[4];
  archive->m_status = VEXO_E_FAIL;
  moved = archive->Read(word, 4, 1);
  if (moved != 4) return 0;
  archive->m_status = VEXO_OK;
  return Vexo::LoadU32(word);
}

uint32_t WriteCount(IVexoArchive* archive, uint32_t count) {
  uint8_t word[4];
  Vexo::StoreU32(word, count);
  return archive->Write(word, 4, 1);
}

// Reads one text element; answers the bytes moved by its last read (the
// units), 0 when it failed.
template <class Text>
uint32_t ReadTextElement(IVexoArchive* archive, Text& text) {
  const uint64_t before = archive->RemainingForRead();
  ReadTextFromArchive(archive, text);
  if (archive->m_status != VEXO_OK) return 0;
  return static_cast<uint32_t>(before - archive->RemainingForRead() - 4);
}

// The smallest archive form of one element: a text needs at least its count.
template <class T>
constexpr uint32_t kMinimumElementBytes = kSimpleSerializableListIsText<T> ? 4 : 1;

}  // namespace

template <class T>
void CSimpleSerializableList<T>::Add(const Argument* value) {
  if (value == nullptr) return;
  if constexpr (kSimpleSerializableListIsText<T>) {
    m_values.emplace_back(value);
  } else {
    m_values.push_back(*value);
  }
}

template <class T>
uint32_t CSimpleSerializableList<T>::GetAt(uint32_t index, Argument* out, uint32_t* size) {
  if constexpr (kSimpleSerializableListIsText<T>) {
    if (index >= m_values.size() || size == nullptr) return VEXO_E_INVALIDARG;
    const T& text = m_values[index];
    const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
    if (*size < needed) {
      *size = needed;
      return VEXO_E_MORE_DATA;
    }
    if (out == nullptr) return VEXO_E_INVALIDARG;
    *size = needed;
    T::traits_type::copy(out, text.c_str(), needed);  // the characters and their NUL
    return VEXO_OK;
  } else {
    if (index >= m_values.size() || out == nullptr) return VEXO_E_INVALIDARG;
    *out = m_values[index];
    return VEXO_OK;
  }
}

template <class T>
uint32_t CSimpleSerializableList<T>::RemoveAt(uint32_t index) {
  if (index >= m_values.size()) return VEXO_E_INVALIDARG;
  m_values.erase(m_values.begin() + index);
  return VEXO_OK;
}

template <class T>
uint32_t CSimpleSerializableList<T>::Serialize(IVexoArchive* archive) {
  const uint32_t count = static_cast<uint32_t>(m_values.size());
  if constexpr (kSimpleSerializableListIsText<T>) {
    archive->m_status = VEXO_E_FAIL;
    uint32_t moved = WriteCount(archive, count);
    if (moved == 4) archive->m_status = VEXO_OK;
    for (const T& text : m_values) {
      WriteTextToArchive(archive, text);
      moved = archive->m_status == VEXO_OK
                  ? (static_cast<uint32_t>(text.size()) + 1) * static_cast<uint32_t>(sizeof(typename T::value_type))
                  : 0;
    }
    return moved;
  } else if constexpr (std::is_same_v<T, bool>) {
    archive->m_status = VEXO_E_FAIL;
    uint32_t moved = WriteCount(archive, count);
    if (moved == 4) archive->m_status = VEXO_OK;
    for (const bool element : m_values) {
      const uint8_t byte = element ? 1 : 0;
      archive->m_status = VEXO_E_FAIL;
      moved = archive->Write(&byte, 1, 1);
      if (moved == 1) archive->m_status = VEXO_OK;
    }
    return moved;
  } else {
    // The status is left to the archive: only a refused write changes it.
    // The elements go out as one block of little-endian numbers.
    WriteCount(archive, count);
    return archive->Write(m_values.data(), sizeof(T), count);
  }
}

// A count from the stream never sizes an allocation by itself: the
// element-by-element forms reserve only what the rest of the stream could
// hold, and the block forms check that the whole block is there first.
template <class T>
uint32_t CSimpleSerializableList<T>::Deserialize(IVexoArchive* archive) {
  uint32_t moved = 0;
  const uint32_t count = ReadCount(archive, moved);
  m_values.clear();
  if constexpr (kSimpleSerializableListIsText<T> || std::is_same_v<T, bool>) {
    // Reading stops at the first element that fails; that element is
    // appended as it came back (an empty text, false).
    m_values.reserve(ReservableCount(archive, count, kMinimumElementBytes<T>));
    for (uint32_t i = 0; i < count && Vexo::Succeeded(archive->m_status); ++i) {
      if constexpr (kSimpleSerializableListIsText<T>) {
        T text;
        moved = ReadTextElement(archive, text);
        m_values.push_back(std::move(text));
      } else {
        uint8_t byte = 0;
        archive->m_status = VEXO_E_FAIL;
        moved = archive->Read(&byte, 1, 1);
        if (moved == 1) archive->m_status = VEXO_OK;
        m_values.push_back(byte != 0);
      }
    }
    return moved;
  } else {
    if (moved != 4 || count == 0) return moved;
    if (static_cast<uint64_t>(count) * sizeof(T) > archive->RemainingForRead()) {
      archive->m_status = VEXO_E_FAIL;  // the block is not all there: the list stays empty
      return 0;
    }
    m_values.resize(count);
    moved = archive->Read(m_values.data(), sizeof(T), count);
    if (moved != static_cast<uint64_t>(count) * sizeof(T)) m_values.clear();
    return moved;
  }
}

template class CSimpleSerializableList<std::u16string>;
template class CSimpleSerializableList<std::string>;
template class CSimpleSerializableList<bool>;
template class CSimpleSerializableList<int32_t>;
template class CSimpleSerializableList<uint32_t>;
template class CSimpleSerializableList<double>;
template class CSimpleSerializableList<uint8_t>;
template class CSimpleSerializableList<uint64_t>;
template class CSimpleSerializableList<int64_t>;
