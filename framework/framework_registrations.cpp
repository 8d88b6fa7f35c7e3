/*
 * Registers each framework value class with the process factory under its type name, together with
 * its static Create. The table is built at compile time from each class's own kTypeName and Create
 * members. RegisterFrameworkValues walks it front to back, so the factory receives the rows in
 * their numbered order.
 */
#include "framework/framework_registrations.h"

#include <iterator>
#include <string>

#include "framework/basic_serializable.h"
#include "framework/info_discard_filter_list.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_factory.h"

namespace {

// One factory row: the class's type name and the creator the factory calls for it.
struct ValueRegistration {
  const char16_t* typeName;
  VexoCreator creator;
};

// Builds a compile-time row for a class; a class without a static kTypeName or Create fails to
// compile here.
template <class Value>
constexpr ValueRegistration Row() {
  return ValueRegistration{Value::kTypeName, &Value::Create};
}

// Every framework value, in the fixed order of the type-name table. Rows are
// constant data, so they are ready however early the factory is first used.
constexpr ValueRegistration kFrameworkValues[] = {
    Row<CSimpleSerializable<std::u16string>>(),      // 1
    Row<CSimpleSerializable<std::string>>(),         // 2
    Row<CSimpleSerializableList<std::u16string>>(),  // 3
    Row<CSimpleSerializableList<std::string>>(),     // 4
    Row<CVexoSerializableList>(),                    // 5
    Row<CVexoSerializableMap>(),                     // 6
    Row<CBasicSerializable>(),                       // 7
    Row<CSimpleSerializable<uint32_t>>(),            // 8
    Row<CSimpleSerializable<bool>>(),                // 9
    Row<CSimpleSerializable<int32_t>>(),             // 10
    Row<CSimpleSerializable<double>>(),              // 11
    Row<CSimpleSerializable<uint8_t>>(),             // 12
    Row<CSimpleSerializable<uint16_t>>(),            // 13
    Row<CSimpleSerializable<uint64_t>>(),            // 14
    Row<CSimpleSerializable<int64_t>>(),             // 15
    Row<CSimpleSerializableList<bool>>(),            // 16
    Row<CSimpleSerializableList<int32_t>>(),         // 17
    Row<CSimpleSerializableList<uint32_t>>(),        // 18
    Row<CSimpleSerializableList<double>>(),          // 19
    Row<CSimpleSerializableList<uint8_t>>(),         // 20
    Row<CSimpleSerializableList<uint64_t>>(),        // 21
    Row<CSimpleSerializableList<int64_t>>(),         // 22
    Row<CInfoDiscardFilterList>(),                   // 23
};

// Ties the table's size to the 23 numbered rows, so adding or dropping a row without renumbering
// fails the build.
static_assert(std::size(kFrameworkValues) == 23);

}  // namespace

namespace Vexo {

// Registration follows table order; what Register does with a repeated name rests with the
// factory.
void RegisterFrameworkValues(CVexoFactory& factory) {
  for (const ValueRegistration& row : kFrameworkValues) factory.Register(row.typeName, row.creator);
}

}  // namespace Vexo
