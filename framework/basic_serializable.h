// CBasicSerializable: a raw typed value (text, binary block or number) as the
// host puts it into configuration items and serializable maps.
#pragma once

#include <cstdint>

#include "framework/serializable_base.h"
#include "framework/vexo_serializable.h"

class CBasicSerializable
    : public Vexo::SerializableBase<CBasicSerializable, IVexoSerializable, IBasicVexoSerializable> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>, Vexo::InterfaceEntry<IBasicVexoSerializable>>;

  static constexpr const char16_t* kTypeName = u"class CBasicSerializable *";

  // Value types. The type word is kept as it was given, so the host's other
  // types (4 one byte, 8 64-bit number, 9 32-bit number) pass through as well.
  static constexpr uint32_t kTypeEmpty = 0;
  static constexpr uint32_t kTypeText = 5;    // UTF-16 text with its terminating NUL
  static constexpr uint32_t kTypeBinary = 6;  // binary block
  static constexpr uint32_t kTypeNumber = 7;  // 32-bit number

  // Values up to this size live inside the object; larger ones in a heap block
  // of exactly their size.
  static constexpr uint32_t kInlineSize = 8;

  CBasicSerializable() = default;
  // A text value (type 5) holding the text and its NUL; a null text gives an
  // empty value.
  explicit CBasicSerializable(const char16_t* text);
  ~CBasicSerializable() override;

  static IVexoSerializable* Create();

  // Stores a copy of size bytes under the type. When the bytes are missing or
  // a heap block cannot be had, the value ends empty.
  void SetValue(uint32_t type, const void* bytes, uint32_t size);

  // IVexoSerializable
  void Reset() override;
  void Clear() override;
  const char16_t* GetTypeName() const override { return kTypeName; }
  uint32_t Serialize(IVexoArchive* archive) override;
  uint32_t Deserialize(IVexoArchive* archive) override;

  // IBasicVexoSerializable
  uint32_t GetSize() override { return m_size; }
  uint32_t GetType() override { return m_type; }
  const uint8_t* GetData() override { return m_heap != nullptr ? m_heap : m_inline; }

 private:
  // Frees the heap copy and sets size and type to 0.
  void MakeEmpty();

  uint32_t m_size = 0;
  uint8_t m_inline[kInlineSize] = {};
  uint8_t* m_heap = nullptr;  // null while the value fits inline
  uint32_t m_type = kTypeEmpty;
};
