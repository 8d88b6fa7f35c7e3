#include "framework/vexo_factory.h"

#include "framework/framework_registrations.h"

CVexoFactory& CVexoFactory::Instance() {
  // Filled on first use rather than by scattered static initialisers, so a
  // lookup made from another module's static initialiser already finds every
  // framework type, and static linking cannot drop a registration.
  static CVexoFactory* const factory = [] {
    auto* made = new CVexoFactory();  // lives until the process ends
    Vexo::RegisterFrameworkValues(*made);
    return made;
  }();
  return *factory;
}

namespace {
// Fills the factory while the module loads, before the program's own code.
[[maybe_unused]] const bool kFactoryFilledAtLoad = (CVexoFactory::Instance(), true);
}  // namespace

uint32_t CVexoFactory::HashTypeName(const char16_t* typeName) {
  uint32_t hash = 5381;
  if (typeName == nullptr) return hash;
  for (const char16_t* unit = typeName; *unit != u'\0'; ++unit) {
    hash = hash * 33 + static_cast<uint32_t>(*unit);
  }
  return hash;
}

VexoCreator CVexoFactory::Register(const char16_t* typeName, VexoCreator creator) {
  const uint32_t hash = HashTypeName(typeName);
  for (Entry& entry : m_entries) {
    if (entry.hash == hash) {
      entry.creator = creator;
      return creator;
    }
  }
  m_entries.push_back(Entry{hash, creator});
  return creator;
}

VexoCreator CVexoFactory::Lookup(const char16_t* typeName) {
  const uint32_t hash = HashTypeName(typeName);
  for (const Entry& entry : m_entries) {
    if (entry.hash == hash) return entry.creator;
  }
  return nullptr;
}
