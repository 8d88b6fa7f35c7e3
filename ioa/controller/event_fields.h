// Field tables of the IOA events: each event class lists its field codes as
// rows {code, member, settable}, and reads and writes them through the typed
// value objects of the framework (CSimpleSerializable of the field's type).
// A value object of another type is left as it was, and the field too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "framework/simple_serializable.h"
#include "framework/vexo_result.h"
#include "framework/vexo_serializable.h"

namespace Vexo::IoaController {

// The holder of type T that `value` is, or null. The holders callers make
// on the stack or the heap are recognised by their exact type first, which
// costs far less than the cast through the class tree that settles the rest.
template <class T>
CSimpleSerializable<T>* SimpleHolder(IVexoSerializable* value) {
  const std::type_info& type = typeid(*value);
  if (type == typeid(VexoInterfaceInPlace<CSimpleSerializable<T>>)) {
    return static_cast<VexoInterfaceInPlace<CSimpleSerializable<T>>*>(value);
  }
  if (type == typeid(CSimpleSerializable<T>)) return static_cast<CSimpleSerializable<T>*>(value);
  return dynamic_cast<CSimpleSerializable<T>*>(value);
}

// Copies `field` into `value` when `value` holds the field's type.
template <class T>
void CopyFieldTo(const T& field, IVexoSerializable* value) {
  if (value == nullptr) return;
  if (auto* holder = SimpleHolder<T>(value)) {
    holder->SetValue(field);
    return;
  }
  // A value object made by another module: through the framework's copy.
  VexoInterfaceInPlace<CSimpleSerializable<T>> source(field);
  value->CopyFrom(source.AsInterface());
}

// Takes `field` from `value` when `value` holds the field's type.
template <class T>
void TakeFieldFrom(T& field, IVexoSerializable* value) {
  if (value == nullptr) return;
  if (auto* holder = SimpleHolder<T>(value)) {
    field = holder->GetValue();
    return;
  }
  if (std::u16string_view(value->GetTypeName()) != std::u16string_view(CSimpleSerializable<T>::kTypeName)) return;
  VexoInterfaceInPlace<CSimpleSerializable<T>> target{T{}};
  target.CopyFrom(value);
  field = target.GetValue();
}

// One field of an event class: a member of one of the field types, or a
// value the class computes when asked (not settable).
template <class Event>
struct FieldRow {
  using EventType = Event;
  using Member = std::variant<uint64_t Event::*, uint32_t Event::*, uint16_t Event::*, bool Event::*,
                              std::u16string Event::*, uint32_t (Event::*)()>;
  uint32_t code;
  Member member;
  bool settable;
};

// One past the highest code of a table.
template <class Event, size_t N>
constexpr uint32_t FieldCodeLimit(const FieldRow<Event> (&rows)[N]) {
  uint32_t limit = 0;
  for (const FieldRow<Event>& row : rows) limit = row.code >= limit ? row.code + 1 : limit;
  return limit;
}

// A class's table by code, built when the library is compiled: a field is
// found with one look-up, not a walk over the rows. A code named twice is
// found in its first row. The table is a constexpr array whose first
// declaration holds its rows: each class declares a struct in its header
// and defines it in its source with the rows as its static member `kRows`.
// (Clang reads a table passed as a template argument through its first
// declaration, so a static array declared in the class without its size
// could not be read when the library is compiled.)
template <auto& Rows>
struct FieldRowIndex {
  static constexpr uint32_t kLimit = FieldCodeLimit(Rows);
  static_assert(std::size(Rows) < 0xFF, "a table's places are bytes");
  // 1 + the row of each code below kLimit; 0 for a code with no row.
  static constexpr std::array<uint8_t, kLimit> kPlaces = [] {
    std::array<uint8_t, kLimit> places{};
    for (size_t i = std::size(Rows); i > 0; --i) places[Rows[i - 1].code] = static_cast<uint8_t>(i);
    return places;
  }();
};

// The row of `code` in `Rows`, or null.
template <auto& Rows>
auto FindFieldRow(uint32_t code) -> decltype(&Rows[0]) {
  using Index = FieldRowIndex<Rows>;
  if (code >= Index::kLimit) return nullptr;
  const uint8_t place = Index::kPlaces[code];
  return place != 0 ? &Rows[place - 1] : nullptr;
}

// GetValue through a class's table: the reader of the code's row, made for
// its member when the library is compiled (no walk, no member look-up);
// 0x800001CB when the table has no row of the code.
template <auto& Rows>
struct FieldReaders {
  using Event = typename std::remove_cvref_t<decltype(Rows[0])>::EventType;
  using Reader = void (*)(Event& event, IVexoSerializable* value);

  template <size_t Row>
  static void ReadRow(Event& event, IVexoSerializable* value) {
    constexpr auto& kMember = Rows[Row].member;
    static constexpr auto kPointer = std::get<kMember.index()>(kMember);
    if constexpr (std::is_same_v<std::remove_const_t<decltype(kPointer)>, uint32_t (Event::*)()>) {
      CopyFieldTo((event.*kPointer)(), value);
    } else {
      CopyFieldTo(event.*kPointer, value);
    }
  }

  // The reader of each code below the table's limit (the first row of a
  // code named twice); null for a code with no row.
  static constexpr std::array<Reader, FieldRowIndex<Rows>::kLimit> kReaders =
      []<size_t... RowIndex>(std::index_sequence<RowIndex...>) {
    std::array<Reader, FieldRowIndex<Rows>::kLimit> readers{};
    ((readers[Rows[RowIndex].code] =
          readers[Rows[RowIndex].code] != nullptr ? readers[Rows[RowIndex].code] : &ReadRow<RowIndex>),
     ...);
    return readers;
  }
  (std::make_index_sequence<std::size(Rows)>());
};

template <auto& Rows>
uint32_t ReadIndexedField(typename FieldReaders<Rows>::Event& event, uint32_t code, IVexoSerializable* value) {
  using Readers = FieldReaders<Rows>;
  if (code >= Readers::kReaders.size()) return VEXO_E_NOT_CACHED;
  const typename Readers::Reader read = Readers::kReaders[code];
  if (read == nullptr) return VEXO_E_NOT_CACHED;
  read(event, value);
  return VEXO_OK;
}

// SetValue of one settable row: 0 whatever the value object's type. A
// level does not know the codes of its rows that are not settable: callers
// pass those on to the next level.
template <class Event>
uint32_t WriteFieldRow(Event& event, const FieldRow<Event>& row, IVexoSerializable* value) {
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (!std::is_same_v<Member, uint32_t (Event::*)()>) TakeFieldFrom(event.*member, value);
      },
      row.member);
  return VEXO_OK;
}

}  // namespace Vexo::IoaController
