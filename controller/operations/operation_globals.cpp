/*
 * Keeps the process-wide state of operations behind one owning pointer, and supplies the small
 * locked maps that state holds. Each map method takes that map's own mutex for that one call only,
 * and returns values or text copies that stay valid after the lock is released.
 * InitOperationGlobals builds and fills a complete new globals object before publishing it.
 * TheOperationGlobals then returns it until FreeOperationGlobals resets the pointer to null.
 */
#include "controller/operations/operation_globals.h"

#include <memory>

#include "controller/events/event_registries.h"
#include "controller/operations/account_identity.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/other_product_exclusions.h"

namespace Vexo::Controller {
namespace {

// Set and reset by the controller's constructor and destructor, which no
// operation outlives.
std::unique_ptr<OperationGlobals> g_globals;

}  // namespace

std::optional<uint32_t> OperationProcessMap::Get(uint64_t uid) const {
  std::lock_guard lock(m_lock);
  const auto found = m_values.find(uid);
  if (found == m_values.end()) return std::nullopt;
  return found->second;
}

void OperationProcessMap::Set(uint64_t uid, uint32_t value) {
  std::lock_guard lock(m_lock);
  m_values[uid] = value;
}

// Unlike Set, this never adds an entry. For example, OrInto(7, 0x4) on an empty map returns false
// and Size stays 0.
bool OperationProcessMap::OrInto(uint64_t uid, uint32_t bits) {
  std::lock_guard lock(m_lock);
  const auto found = m_values.find(uid);
  if (found == m_values.end()) return false;
  found->second |= bits;
  return true;
}

void OperationProcessMap::EraseProcessKey(uint64_t uid) {
  std::lock_guard lock(m_lock);
  m_values.erase(uid);
}

void OperationProcessMap::Clear() {
  std::lock_guard lock(m_lock);
  m_values.clear();
}

size_t OperationProcessMap::Size() const {
  std::lock_guard lock(m_lock);
  return m_values.size();
}

void DataControlProcessTexts::Update(uint64_t uid, std::u16string_view text) {
  std::lock_guard lock(m_lock);
  // The text is copied, so the caller's view may end right after the call.
  m_texts[uid] = std::u16string(text);
}

void DataControlProcessTexts::Remove(uint64_t uid) {
  std::lock_guard lock(m_lock);
  m_texts.erase(uid);
}

std::u16string DataControlProcessTexts::Get(uint64_t uid) const {
  std::lock_guard lock(m_lock);
  const auto at = m_texts.find(uid);
  return at != m_texts.end() ? at->second : std::u16string();
}

void InitOperationGlobals() {
  auto globals = std::make_unique<OperationGlobals>();
  for (const char16_t* key : kScriptHostCommandKeys) {
    TheOperationServices().CacheRegistryHashValue(key, globals->scriptHosts);
  }
  // Assigning destroys any globals left by an earlier InitOperationGlobals, after the new table is
  // fully filled.
  g_globals = std::move(globals);
  // The repeat window and the stored identities are process-wide: a
  // controller made again after a finalisation starts without the sightings
  // and identities of the one before.
  ClearRepeatKeys();
  ClearStoredIdentities();
  LoadStoredIdentities();
}

void FreeOperationGlobals() {
  g_globals.reset();
  ClearRepeatKeys();
  ClearStoredIdentities();
  FreeEventRegistries();
}

OperationGlobals* TheOperationGlobals() { return g_globals.get(); }

}  // namespace Vexo::Controller
