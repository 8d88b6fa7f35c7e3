// CSimpleSerializableList<T>: a list of scalars or texts that writes itself to
// an archive as [u32 count] followed by its elements.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/serializable_base.h"
#include "framework/vexo_serializable.h"

namespace Vexo {

// The type-name text of each CSimpleSerializableList<T> form, as it travels
// on the wire. The unsigned int form answers "unsigned long".
template <class T>
struct SimpleListTypeName;

// clang-format off
template <> struct SimpleListTypeName<std::u16string> { static constexpr const char16_t* kText = u"class CSimpleSerializableList<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > > *"; };
template <> struct SimpleListTypeName<std::string>    { static constexpr const char16_t* kText = u"class CSimpleSerializableList<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > > *"; };
template <> struct SimpleListTypeName<bool>           { static constexpr const char16_t* kText = u"class CSimpleSerializableList<bool> *"; };
template <> struct SimpleListTypeName<int32_t>        { static constexpr const char16_t* kText = u"class CSimpleSerializableList<int> *"; };
template <> struct SimpleListTypeName<uint32_t>       { static constexpr const char16_t* kText = u"class CSimpleSerializableList<unsigned long> *"; };
template <> struct SimpleListTypeName<double>         { static constexpr const char16_t* kText = u"class CSimpleSerializableList<double> *"; };
template <> struct SimpleListTypeName<uint8_t>        { static constexpr const char16_t* kText = u"class CSimpleSerializableList<unsigned char> *"; };
template <> struct SimpleListTypeName<uint64_t>       { static constexpr const char16_t* kText = u"class CSimpleSerializableList<unsigned __int64> *"; };
template <> struct SimpleListTypeName<int64_t>        { static constexpr const char16_t* kText = u"class CSimpleSerializableList<__int64> *"; };
// clang-format on

}  // namespace Vexo

// Archive forms: texts [u32 count] then per element [u32 n][n units with NUL];
// bool [u32 count][one byte 0 or 1 per element]; other scalars [u32 count]
// then the little-endian elements in one block.
template <class T>
class CSimpleSerializableList
    : public Vexo::SerializableBase<CSimpleSerializableList<T>, IVexoSerializable, ISimpleSerializableList<T>> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>,
                                            Vexo::InterfaceEntry<ISimpleSerializableList<T>, false>>;
  using Argument = typename ISimpleSerializableList<T>::Argument;

  static constexpr const char16_t* kTypeName = Vexo::SimpleListTypeName<T>::kText;

  CSimpleSerializableList() = default;

  static IVexoSerializable* Create() { return new CSimpleSerializableList(); }

  const std::vector<T>& GetValues() const { return m_values; }
  void SetValues(std::vector<T> values) { m_values = std::move(values); }

  // IVexoSerializable (Clear is shared with the list view).
  void Clear() override { m_values.clear(); }
  const char16_t* GetTypeName() const override { return kTypeName; }
  uint32_t Serialize(IVexoArchive* archive) override;
  uint32_t Deserialize(IVexoArchive* archive) override;

  // ISimpleSerializableList<T>
  uint32_t GetCount() override { return static_cast<uint32_t>(m_values.size()); }
  // Appends a copy; texts are given as NUL-terminated characters. A null
  // pointer adds nothing.
  void Add(const Argument* value) override;
  // Scalars: 0x80000101 for an index at or past the count or a null out.
  // Texts: size counted in characters with the NUL; 0x80000101 for a bad
  // index or null size, 0x80000105 (needed size written back) when the
  // buffer is too small, 0x80000101 for a null buffer.
  uint32_t GetAt(uint32_t index, Argument* out, uint32_t* size = nullptr) override;
  uint32_t RemoveAt(uint32_t index) override;

 private:
  std::vector<T> m_values;
};

extern template class CSimpleSerializableList<std::u16string>;
extern template class CSimpleSerializableList<std::string>;
extern template class CSimpleSerializableList<bool>;
extern template class CSimpleSerializableList<int32_t>;
extern template class CSimpleSerializableList<uint32_t>;
extern template class CSimpleSerializableList<double>;
extern template class CSimpleSerializableList<uint8_t>;
extern template class CSimpleSerializableList<uint64_t>;
extern template class CSimpleSerializableList<int64_t>;
