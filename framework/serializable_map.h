// CVexoSerializableMap: whole values of any registered type under UTF-16 text
// keys, kept in plain code-unit order of the keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/serializable_base.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_serializable.h"

// Archive form: [u32 count] then per entry, in key order,
// [u32 n = key length + 1][n UTF-16 units, the key and a NUL][object record].
//
// Key objects: a CBasicSerializable of type 5 (its text) or of type 7 (the
// number as "0x%08X"); SetValue and GetValue also take a
// CSimpleSerializable<std::u16string> (its text), Remove does not.
class CVexoSerializableMap : public Vexo::SerializableBase<CVexoSerializableMap, IVexoSerializableMap> {
 public:
  // Both ids hand out the object itself.
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>, Vexo::InterfaceEntry<IVexoSerializableMap>>;

  static constexpr const char16_t* kTypeName = u"class CVexoSerializableMap *";

  CVexoSerializableMap() = default;
  ~CVexoSerializableMap() override = default;

  static IVexoSerializable* Create();

  // IVexoSerializable (Clear is shared with the map view: releases every entry).
  void Clear() override;
  const char16_t* GetTypeName() const override { return kTypeName; }
  uint32_t Serialize(IVexoArchive* archive) override;
  // Reads a whole map in place of the current one. Reading stops at the first
  // entry that cannot be read completely (status 0x80000000); the entries read
  // before it stay, the failed one is dropped. A key read is cut at its first
  // NUL unit, as keys are everywhere else. Of two entries with one key the
  // first stays.
  uint32_t Deserialize(IVexoArchive* archive) override;

  // IVexoSerializableMap
  uint32_t GetCount() override { return static_cast<uint32_t>(m_entries.size()); }
  // A new CBasicSerializable of type 5 holding the index-th key with its NUL;
  // 0x80000101 for a null out or an index past the end.
  uint32_t GetKeyAt(uint32_t index, CBasicSerializable** out) override;
  // Stores a copy of the value (made through the process factory) under the
  // key, releasing a value stored there before. 0x80000000 when the value's
  // type is not registered; the key's code when the key is unusable. A failed
  // call leaves the map as it was.
  uint32_t SetValue(IVexoSerializable* key, IVexoSerializable* value) override;
  // The stored value, counted. 0x80000101 for a null out; the key's code when
  // the key is unusable; 0x80000000 when the key is absent.
  uint32_t GetValue(IVexoSerializable* key, IVexoSerializable** out) override;
  // Erases the entry and releases its value; 0x80000000 when the key is
  // absent or not a CBasicSerializable of type 5 or 7.
  uint32_t Remove(IVexoSerializable* key) override;

 private:
  std::map<std::u16string, VexoPtr<IVexoSerializable>> m_entries;
};

// GetValue, then QueryInterface of the found value for IVexoSerializable into
// out. Answers the first failing code; 0x8000010D with *out null when the
// stored value is null.
uint32_t GetMapValue(IVexoSerializableMap* map, IVexoSerializable* key, IVexoSerializable** out);

// GetMapValue with the text as an in-place CBasicSerializable key of type 5.
// 0x80000101 for a null map or text.
uint32_t GetMapValueForText(IVexoSerializableMap* map, const char16_t* text, IVexoSerializable** out);
