/*
 * Implements each listed scalar and text value class, choosing at compile time between a
 * fixed-size byte form and the shared text form. Scalar transfers mark the archive failed first
 * and restore success only once every byte moved, so callers judge the outcome by m_status.
 * CopyFrom copies a source of exactly this class directly and sends anything else through the
 * archive round trip.
 */
#include "framework/simple_serializable.h"

#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "framework/vexo_archive.h"

namespace {

static_assert(sizeof(bool) == 1, "a bool value travels and is viewed as one byte");

template <class T>
constexpr bool kIsText = std::is_same_v<T, std::u16string> || std::is_same_v<T, std::string>;

}  // namespace

template <class T>
void CSimpleSerializable<T>::Reset() {
  // A text keeps its characters on Reset.
  if constexpr (!kIsText<T>) m_value = T{};
}

template <class T>
void CSimpleSerializable<T>::Clear() {
  if constexpr (kIsText<T>) m_value.clear();
}

template <class T>
uint32_t CSimpleSerializable<T>::Serialize(IVexoArchive* archive) {
  if constexpr (kIsText<T>) {
    WriteTextToArchive(archive, m_value);
    const uint32_t units = static_cast<uint32_t>(m_value.size()) + 1;
    // Answers the bytes of the units with their NUL, or 0 on failure: u"ab" gives 3 units of 2
    // bytes, so 6.
    return archive->m_status == VEXO_OK ? units * static_cast<uint32_t>(sizeof(typename T::value_type)) : 0;
  } else {
    // One write of the value's little-endian bytes (the byte order is checked
    // in byte_order.h); bool travels as exactly 0 or 1.
    uint8_t bytes[sizeof(T)];
    if constexpr (std::is_same_v<T, bool>) {
      bytes[0] = m_value ? 1 : 0;
    } else {
      std::memcpy(bytes, &m_value, sizeof(T));
    }
    // Failure is set first, so a short or refused write leaves the status failed.
    archive->m_status = VEXO_E_FAIL;
    const uint32_t moved = archive->Write(bytes, sizeof(T), 1);
    if (moved == sizeof(T)) archive->m_status = VEXO_OK;
    return moved;
  }
}

template <class T>
uint32_t CSimpleSerializable<T>::Deserialize(IVexoArchive* archive) {
  if constexpr (kIsText<T>) {
    const uint64_t before = archive->RemainingForRead();
    ReadTextFromArchive(archive, m_value);  // a short read leaves the text as it was
    if (archive->m_status != VEXO_OK) return 0;
    // Excludes the 4-byte count: u"ab" consumes 4 + 6 bytes and answers 6.
    return static_cast<uint32_t>(before - archive->RemainingForRead() - 4);
  } else {
    uint8_t bytes[sizeof(T)];
    archive->m_status = VEXO_E_FAIL;
    const uint32_t moved = archive->Read(bytes, sizeof(T), 1);
    // The status stays failed, and the partial byte count is answered.
    if (moved != sizeof(T)) return moved;  // a short read leaves the value as it was
    if constexpr (std::is_same_v<T, bool>) {
      m_value = bytes[0] != 0;
    } else {
      std::memcpy(&m_value, bytes, sizeof(T));
    }
    archive->m_status = VEXO_OK;
    return moved;
  }
}

template <class T>
void CSimpleSerializable<T>::CopyFrom(IVexoSerializable* source) {
  const auto* same = dynamic_cast<const CSimpleSerializable*>(source);
  // typeid rules out classes derived from this one, which dynamic_cast would accept; the null
  // check comes first so typeid never sees a null source.
  if (same == nullptr || typeid(*source) != typeid(CSimpleSerializable)) {
    Vexo::CopyThroughArchive(this, source);
    return;
  }
  if constexpr (std::is_floating_point_v<T>) {
    std::memcpy(&m_value, &same->m_value, sizeof(T));  // every bit, as the archive form keeps them
  } else {
    m_value = same->m_value;
  }
  if constexpr (kIsText<T>) {
    // The archive form ends with a NUL, and reading it back drops every
    // NUL at the end.
    const size_t kept = m_value.find_last_not_of(typename T::value_type{0});
    // u"ab\0\0" keeps 2 units; a text of only NULs becomes empty.
    m_value.resize(kept == T::npos ? 0 : kept + 1);
  }
}

template <class T>
const void* CSimpleSerializable<T>::GetValueData() {
  if constexpr (kIsText<T>) {
    return m_value.c_str();
  } else {
    return &m_value;
  }
}

template <class T>
uint32_t CSimpleSerializable<T>::GetValueSize() {
  if constexpr (kIsText<T>) {
    // Includes the NUL: u"ab" reports 6 bytes.
    return (static_cast<uint32_t>(m_value.size()) + 1) * static_cast<uint32_t>(sizeof(typename T::value_type));
  } else {
    return sizeof(T);
  }
}

// Explicit instantiations matching the header's extern declarations; any other T links only once
// it is instantiated here.
template class CSimpleSerializable<bool>;
template class CSimpleSerializable<uint8_t>;
template class CSimpleSerializable<uint16_t>;
template class CSimpleSerializable<int32_t>;
template class CSimpleSerializable<uint32_t>;
template class CSimpleSerializable<int64_t>;
template class CSimpleSerializable<uint64_t>;
template class CSimpleSerializable<double>;
template class CSimpleSerializable<std::string>;
template class CSimpleSerializable<std::u16string>;
