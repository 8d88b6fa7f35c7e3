// The process's class factory: maps the djb2 hash of a type-name text to the
// creator of an empty value of that type. Only hashes are kept: two texts
// with equal hashes are the same type to the factory.
#pragma once

#include <cstdint>
#include <vector>

class IVexoSerializable;

// Answers a new value with a count of 1 and an empty or zero content.
using VexoCreator = IVexoSerializable* (*)();

class IVexoFactory {
 public:
  virtual VexoCreator Register(const char16_t* typeName, VexoCreator creator) = 0;
  virtual VexoCreator Lookup(const char16_t* typeName) = 0;
  virtual ~IVexoFactory() = default;
};

class CVexoFactory final : public IVexoFactory {
 public:
  // The process's factory, made on first use and never destroyed. Every
  // framework value class is registered in it before this returns for the
  // first time, so the registrations survive static linking.
  static CVexoFactory& Instance();

  // Records the creator under the text's hash, replacing the creator of an
  // entry with an equal hash. Answers the creator.
  VexoCreator Register(const char16_t* typeName, VexoCreator creator) override;

  // The creator of the first entry whose hash equals the text's, or null.
  VexoCreator Lookup(const char16_t* typeName) override;

  // djb2 over UTF-16 units up to the NUL; a null text hashes to 5381.
  static uint32_t HashTypeName(const char16_t* typeName);

 private:
  struct Entry {
    uint32_t hash;
    VexoCreator creator;
  };
  std::vector<Entry> m_entries;
};
