#include "framework/serializable_readers.h"

#include "framework/simple_serializable.h"

namespace {

// The typed value lives on the stack for the one copy; a source of another
// type leaves it at its initial value.
template <class T>
void ReadThroughInPlaceValue(IVexoSerializable* source, T* out) {
  if (out == nullptr) return;
  VexoInterfaceInPlace<CSimpleSerializable<T>> value{T{}};
  value.CopyFrom(source);
  *out = value.GetValue();
}

}  // namespace

void MakeBoolSerializable(IVexoSerializable** out, const bool* value) {
  if (out == nullptr) return;
  *out = new CSimpleSerializable<bool>(value != nullptr && *value);
}

void ReadBoolFromSerializable(IVexoSerializable* source, bool* out) { ReadThroughInPlaceValue(source, out); }

void ReadUInt64FromSerializable(IVexoSerializable* source, uint64_t* out) { ReadThroughInPlaceValue(source, out); }

void ReadWideStringFromSerializable(IVexoSerializable* source, std::u16string* out) {
  ReadThroughInPlaceValue(source, out);
}
