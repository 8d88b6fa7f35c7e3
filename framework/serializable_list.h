// CVexoSerializableList: an ordered list of whole values of any registered
// type, each held with a count and archived as an object record.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/serializable_base.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_serializable.h"

// Archive form: [u32 count] then one object record per element, in order.
class CVexoSerializableList : public Vexo::SerializableBase<CVexoSerializableList, IVexoSerializableList> {
 public:
  // Both ids hand out the object itself.
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>, Vexo::InterfaceEntry<IVexoSerializableList>>;

  static constexpr const char16_t* kTypeName = u"class CVexoSerializableList *";

  CVexoSerializableList() = default;
  ~CVexoSerializableList() override = default;

  static IVexoSerializable* Create();

  // IVexoSerializable (Clear is shared with the list view: releases every element).
  void Clear() override;
  const char16_t* GetTypeName() const override { return kTypeName; }
  uint32_t Serialize(IVexoArchive* archive) override;
  // Reads a whole list in place of the current one. Reading stops at the
  // first element that cannot be read completely (status 0x80000000); the
  // elements read before it stay, the failed one is dropped.
  uint32_t Deserialize(IVexoArchive* archive) override;

  // IVexoSerializableList
  uint32_t GetCount() override { return static_cast<uint32_t>(m_elements.size()); }
  // Appends a copy of the value made through the process factory; a null
  // value or one whose type is not registered adds nothing.
  void Add(IVexoSerializable* value) override;
  // The element, counted; 0x80000101 for a null out or an index past the end.
  uint32_t GetAt(uint32_t index, IVexoSerializable** out) override;
  // Releases the element and closes the gap; 0x80000101 past the end.
  uint32_t RemoveAt(uint32_t index) override;

 private:
  std::vector<VexoPtr<IVexoSerializable>> m_elements;
};
