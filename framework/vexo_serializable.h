// Serializable values: the interfaces through which configuration items,
// notification values and archived objects travel between components.
#pragma once

#include <cstdint>
#include <string>

#include "framework/vexo_interface.h"

class IVexoArchive;
class CBasicSerializable;

// Every serializable value. Serialize and Deserialize answer the count of
// bytes moved by their last step; the archive's status word is the real
// outcome (0 when the value moved completely, 0x80000000 otherwise).
class IVexoSerializable : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{CA727B5B-0E5C-7BC9-7748-8ABB1F322703}");

  virtual void Reset() = 0;  // sets a scalar value to zero
  virtual void Clear() = 0;  // empties a text, list or map value
  virtual const char16_t* GetTypeName() const = 0;
  virtual void OnSerialized(IVexoArchive* archive) = 0;
  virtual void OnDeserialized(IVexoArchive* archive) = 0;
  virtual uint32_t Serialize(IVexoArchive* archive) = 0;
  virtual uint32_t Deserialize(IVexoArchive* archive) = 0;
  virtual void CopyFrom(IVexoSerializable* source) = 0;
  virtual uint32_t QueryReserved() = 0;  // answers 0 in every class

 protected:
  ~IVexoSerializable() = default;
};

// The raw typed view of a CBasicSerializable.
class IBasicVexoSerializable : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{EF3AD221-4B05-3C1A-29EA-DB86869FFBCE}");

  virtual uint32_t GetSize() = 0;
  virtual uint32_t GetType() = 0;
  virtual const uint8_t* GetData() = 0;

 protected:
  ~IBasicVexoSerializable() = default;
};

// Uncounted view of one CSimpleSerializable<T> value: no root operations,
// handed out without a reference.
class ISimpleSerializable {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{12A41B8A-162A-184F-BE2A-14AB131B15FA}");

  virtual const void* GetValueData() = 0;  // the value's bytes (texts: the characters)
  virtual uint32_t GetValueSize() = 0;     // in bytes; texts count their NUL

 protected:
  ~ISimpleSerializable() = default;
};

namespace Vexo {

// What Add and GetAt of a simple list take for an element type: texts are
// passed as NUL-terminated character pointers, every other type as itself.
template <class T>
struct SimpleListElement {
  using Argument = T;
};
template <>
struct SimpleListElement<std::u16string> {
  using Argument = char16_t;
};
template <>
struct SimpleListElement<std::string> {
  using Argument = char;
};

}  // namespace Vexo

// Uncounted view of a CSimpleSerializableList<T>; one id for every T.
template <class T>
class ISimpleSerializableList {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{37CB790D-4563-E245-93D9-C2B4849DA75D}");
  using Argument = typename Vexo::SimpleListElement<T>::Argument;

  virtual uint32_t GetCount() = 0;
  virtual void Add(const Argument* value) = 0;
  // Scalars: GetAt(index, &value). Texts: GetAt(index, buffer, &size) with the
  // size counted in characters including the NUL (0x80000105 when too small).
  virtual uint32_t GetAt(uint32_t index, Argument* out, uint32_t* size = nullptr) = 0;
  virtual uint32_t RemoveAt(uint32_t index) = 0;
  virtual void Clear() = 0;

 protected:
  ~ISimpleSerializableList() = default;
};

// An ordered list of counted values.
class IVexoSerializableList : public IVexoSerializable {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{8A7B8B05-4DCA-D25D-26B3-7E991DC10373}");

  virtual uint32_t GetCount() = 0;
  virtual void Add(IVexoSerializable* value) = 0;  // appends a copy
  virtual uint32_t GetAt(uint32_t index, IVexoSerializable** out) = 0;
  virtual uint32_t RemoveAt(uint32_t index) = 0;

 protected:
  ~IVexoSerializableList() = default;
};

// A map from UTF-16 text keys, in key order, to counted values.
class IVexoSerializableMap : public IVexoSerializable {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{A81E99A3-4144-0B1E-DDF8-4A9F842670D5}");

  virtual uint32_t GetCount() = 0;
  virtual uint32_t GetKeyAt(uint32_t index, CBasicSerializable** out) = 0;
  virtual uint32_t SetValue(IVexoSerializable* key, IVexoSerializable* value) = 0;
  virtual uint32_t GetValue(IVexoSerializable* key, IVexoSerializable** out) = 0;
  virtual uint32_t Remove(IVexoSerializable* key) = 0;

 protected:
  ~IVexoSerializableMap() = default;
};
