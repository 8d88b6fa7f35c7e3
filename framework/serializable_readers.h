// Helpers that make and read the common typed values through their
// IVexoSerializable interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/vexo_serializable.h"

// A new CSimpleSerializable<bool> with a count of 1 holding *value, in *out.
// Throws the standard out-of-memory exception when it cannot be made.
void MakeBoolSerializable(IVexoSerializable** out, const bool* value);

// Each copies the source into an in-place value of its type and stores that
// value in *out. A null source or one of another type gives false, 0 or the
// empty text.
void ReadBoolFromSerializable(IVexoSerializable* source, bool* out);
void ReadUInt64FromSerializable(IVexoSerializable* source, uint64_t* out);
void ReadWideStringFromSerializable(IVexoSerializable* source, std::u16string* out);

// Releases every non-null element, nulls it and frees the vector's storage.
template <class Interface>
void ReleaseInterfaceVector(std::vector<Interface*>& interfaces) {
  for (Interface*& element : interfaces) {
    if (element != nullptr) element->Release();
    element = nullptr;
  }
  std::vector<Interface*>().swap(interfaces);
}
