// CSimpleSerializable<T>: one typed value (a scalar or a text) that writes
// itself to an archive in the fixed form of its type.
#pragma once

#include <cstdint>
#include <string>

#include "framework/serializable_base.h"
#include "framework/vexo_serializable.h"

namespace Vexo {

// The type-name text of each CSimpleSerializable<T> form, as it travels on
// the wire. The unsigned int form answers "unsigned long" and the unsigned
// short form "uint16_t".
template <class T>
struct SimpleValueTypeName;

// clang-format off
template <> struct SimpleValueTypeName<std::u16string> { static constexpr const char16_t* kText = u"class CSimpleSerializable<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class std::allocator<wchar_t> > > *"; };
template <> struct SimpleValueTypeName<std::string>    { static constexpr const char16_t* kText = u"class CSimpleSerializable<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > > *"; };
template <> struct SimpleValueTypeName<uint32_t>       { static constexpr const char16_t* kText = u"class CSimpleSerializable<unsigned long> *"; };
template <> struct SimpleValueTypeName<bool>           { static constexpr const char16_t* kText = u"class CSimpleSerializable<bool> *"; };
template <> struct SimpleValueTypeName<int32_t>        { static constexpr const char16_t* kText = u"class CSimpleSerializable<int> *"; };
template <> struct SimpleValueTypeName<double>         { static constexpr const char16_t* kText = u"class CSimpleSerializable<double> *"; };
template <> struct SimpleValueTypeName<uint8_t>        { static constexpr const char16_t* kText = u"class CSimpleSerializable<unsigned char> *"; };
template <> struct SimpleValueTypeName<uint16_t>       { static constexpr const char16_t* kText = u"class CSimpleSerializable<uint16_t> *"; };
template <> struct SimpleValueTypeName<uint64_t>       { static constexpr const char16_t* kText = u"class CSimpleSerializable<unsigned __int64> *"; };
template <> struct SimpleValueTypeName<int64_t>        { static constexpr const char16_t* kText = u"class CSimpleSerializable<__int64> *"; };
// clang-format on

}  // namespace Vexo

// Scalars are written as their little-endian bytes (bool as one byte 0 or 1);
// texts as [u32 n = length + 1][n units, the last a NUL].
template <class T>
class CSimpleSerializable
    : public Vexo::SerializableBase<CSimpleSerializable<T>, IVexoSerializable, ISimpleSerializable> {
 public:
  using VexoInterfaces =
      Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>, Vexo::InterfaceEntry<ISimpleSerializable, false>>;

  static constexpr const char16_t* kTypeName = Vexo::SimpleValueTypeName<T>::kText;

  CSimpleSerializable() = default;
  explicit CSimpleSerializable(const T& value) : m_value(value) {}

  static IVexoSerializable* Create() { return new CSimpleSerializable(); }

  const T& GetValue() const { return m_value; }
  void SetValue(const T& value) { m_value = value; }

  // IVexoSerializable. Reset zeroes a scalar; Clear empties a text.
  void Reset() override;
  void Clear() override;
  const char16_t* GetTypeName() const override { return kTypeName; }
  uint32_t Serialize(IVexoArchive* archive) override;
  uint32_t Deserialize(IVexoArchive* archive) override;
  // A source of this very class is copied directly, with the archive round
  // trip's answer (a text loses its trailing NULs); any other source goes
  // through the archive (another type-name text leaves the value as it was).
  void CopyFrom(IVexoSerializable* source) override;

  // ISimpleSerializable: the value's bytes (texts: the characters with their
  // NUL) and their size.
  const void* GetValueData() override;
  uint32_t GetValueSize() override;

 private:
  T m_value{};
};

extern template class CSimpleSerializable<bool>;
extern template class CSimpleSerializable<uint8_t>;
extern template class CSimpleSerializable<uint16_t>;
extern template class CSimpleSerializable<int32_t>;
extern template class CSimpleSerializable<uint32_t>;
extern template class CSimpleSerializable<int64_t>;
extern template class CSimpleSerializable<uint64_t>;
extern template class CSimpleSerializable<double>;
extern template class CSimpleSerializable<std::string>;
extern template class CSimpleSerializable<std::u16string>;
