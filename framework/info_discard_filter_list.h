// CInfoDiscardFilterList: a set of 40-byte filter records, filled from
// configuration by the configuration manager. The bytes of a record are
// carried as they are.
#pragma once

#include <array>
#include <cstdint>
#include <set>

#include "framework/serializable_base.h"
#include "framework/vexo_serializable.h"

// Archive form: [u32 count] then the records in set order, 40 bytes each.
class CInfoDiscardFilterList : public Vexo::SerializableBase<CInfoDiscardFilterList, IVexoSerializable> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>>;

  static constexpr const char16_t* kTypeName = u"class CInfoDiscardFilterList *";
  static constexpr uint32_t kRecordSize = 40;

  // Records are ordered byte by byte as unsigned bytes, the first byte most
  // significant; an equal record is kept once.
  using Record = std::array<uint8_t, kRecordSize>;
  using Records = std::set<Record>;

  CInfoDiscardFilterList() = default;
  ~CInfoDiscardFilterList() override = default;

  static IVexoSerializable* Create();

  // Adds a record; answers false when an equal one was already there.
  bool Insert(const Record& record) { return m_records.insert(record).second; }
  bool Contains(const Record& record) const { return m_records.count(record) != 0; }
  uint32_t GetCount() const { return static_cast<uint32_t>(m_records.size()); }
  // The records in set order.
  const Records& GetRecords() const { return m_records; }

  // IVexoSerializable
  void Clear() override { m_records.clear(); }
  const char16_t* GetTypeName() const override { return kTypeName; }
  uint32_t Serialize(IVexoArchive* archive) override;
  // Reads a whole set in place of the current one. Reading stops at the first
  // record that cannot be read completely (status 0x80000000); the records
  // read before it stay, nothing is made up for the missing one.
  uint32_t Deserialize(IVexoArchive* archive) override;

 private:
  Records m_records;
};
