// LockedIdTextMap: texts by process key under one lock. The controller keeps
// one instance, made by its initialiser and destroyed by its finaliser;
// operation-record steps put entries and the behaviour event takes a
// process's entry away when the process ends.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Vexo::Controller {

class LockedIdTextMap {
 public:
  // Stores or replaces the key's text.
  void Put(uint64_t key, const std::u16string& text);
  bool Contains(uint64_t key) const;
  void Remove(uint64_t key);

  // On the controller's instance (when there is one): removes the key's
  // entry when it holds one, and traces it.
  static void Take(uint64_t key);

  // The controller's instance; null before CreateInstance and after
  // DestroyInstance. Creating it again keeps the one there is.
  static void CreateInstance();
  static void DestroyInstance();
  static LockedIdTextMap* Instance();

 private:
  // Every operation holds the lock; a failure inside (memory) is dropped.
  mutable std::mutex m_lock;
  std::map<uint64_t, std::u16string> m_texts;
};

}  // namespace Vexo::Controller
