// Rule entities: what rules keep state on between events. Processes, files,
// network addresses and the rule set itself each carry a flag word, a tag
// store and a counted-tag store; a process also carries the evaluator that
// runs the rules for it.
//
// Entities are reference counted (the count starts at 1): the rule set's maps
// hold one reference each, and an evaluation holds its own on the entities
// it works on, so an entity replaced in its map lives on until the
// evaluation that uses it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ioa/engine/origin.h"
#include "ioa/engine/path_component_tree.h"
#include "ioa/engine/tags.h"

namespace Vexo::Ioa {

class CSystem;
class EvalContext;
struct CompiledRule;

// Reference count of the engine's long-lived objects.
class CRefCount {
 public:
  CRefCount(const CRefCount&) = delete;
  CRefCount& operator=(const CRefCount&) = delete;

  uint32_t AddRef() { return m_references.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Deletes the object with its last reference.
  uint32_t Release() {
    const uint32_t left = m_references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  CRefCount() = default;
  virtual ~CRefCount() = default;

 private:
  std::atomic<uint32_t> m_references{1};
};

enum EntityKind : uint32_t {
  kEntityRuleSet = 0,
  kEntityProcess = 1,
  kEntityFile = 2,
  kEntityAddress = 4,
};

// States of the condition caches.
enum ConditionState : uint8_t {
  kConditionFalse = 0,
  kConditionTrue = 1,
  kConditionNotEvaluated = 2,
};

// Runs the rules of one entity kind for an entity, and keeps the results of
// conditions that read only event fields of its cacheable set from one event
// of the entity to the next. Every condition has a slot from the start, so a
// store only changes an atomic state: no lock.
class CEvaluator {
 public:
  CEvaluator(std::set<uint32_t> cacheableFields, const std::vector<CompiledRule*>* rules, size_t conditionSlots);
  CEvaluator(const CEvaluator&) = delete;
  CEvaluator& operator=(const CEvaluator&) = delete;
  virtual ~CEvaluator() = default;

  // The rule set's rules of the entity's kind; null when there are none.
  const std::vector<CompiledRule*>* Rules() const { return m_rules; }

  bool IsCacheable(uint32_t fieldCode) const {
    return fieldCode < 64 ? (m_cacheableLow >> fieldCode & 1) != 0 : m_cacheableFields.contains(fieldCode);
  }
  ConditionState CachedState(uint32_t slot) const {
    if (slot >= m_slots) return kConditionNotEvaluated;
    return static_cast<ConditionState>(m_states[slot].load(std::memory_order_relaxed));
  }
  void StoreState(uint32_t slot, ConditionState state);

 private:
  std::set<uint32_t> m_cacheableFields;
  uint64_t m_cacheableLow = 0;  // the cacheable fields below 64, as bits
  const std::vector<CompiledRule*>* m_rules;
  std::unique_ptr<std::atomic<uint8_t>[]> m_states;
  size_t m_slots;
};

// The evaluator of process entities: field 0 (the acting process key) is
// its one cacheable field.
class CProcEvaluator final : public CEvaluator {
 public:
  CProcEvaluator(const std::vector<CompiledRule*>* rules, size_t conditionSlots);
};

class CEntity : public CRefCount {
 public:
  // A process entity of a rule set gets an evaluator of that rule set's
  // process rules; other entities get none.
  CEntity(EntityKind kind, CSystem* owner);

  // The entity's own upkeep for an event that names it.
  virtual void OnEvent(EvalContext& context) = 0;

  EntityKind Kind() const { return m_kind; }
  CSystem* Owner() const { return m_owner; }
  CEvaluator* Evaluator() const { return m_evaluator.get(); }

  uint32_t Flags() const { return m_flags.load(std::memory_order_relaxed); }
  void AddFlags(uint32_t bits) { m_flags.fetch_or(bits, std::memory_order_relaxed); }

  // The tag store as it is (null before the first tag).
  TagSet TagStore();

  // Drops the tag store when every tag in it can have expired by `now`;
  // answers the store that remains (null when dropped or absent).
  TagSet PurgeTags(uint64_t now);

  // Sets a tag, creating the tag store on first use.
  void SetTag(uint32_t tagId, uint64_t expiry, const OriginSet& origins);

  // The counted-tag store (null before the first counted tag), and the same
  // created on first use.
  CountedTagStore* CountedTags() const { return m_countedTags.load(std::memory_order_acquire); }
  CountedTagStore& GetOrCreateCountedTags();

  // Where the owner's periodic purge holds the entity in its index of tag
  // stores by the time they can be dropped (CSystem::IndexForTagPurge).
  // Written under the owner's index lock, except when an entity not held is
  // let go of; read without it by SetTag, which tells the owner only of a
  // time earlier than the one held.
  static constexpr uint64_t kNeverPurged = 0;  // no periodic purge: not in a map, or let go of
  static constexpr uint64_t kNotIndexed = UINT64_MAX;

 protected:
  ~CEntity() override;

  // Called when SetTag left the tag store droppable after `droppableAfter`
  // (not 0), earlier than the time the owner's purge index holds.
  virtual void OnStoreDroppableAfter(uint64_t) {}

 private:
  friend class CSystem;

  CSystem* m_owner;  // not counted; null for the rule set itself
  std::atomic<uint64_t> m_purgeIndexTime{kNeverPurged};
  EntityKind m_kind;
  std::atomic<uint32_t> m_flags{0};
  std::mutex m_storeMutex;  // guards m_tags and the creation of both stores
  TagSet m_tags;
  std::atomic<CountedTagStore*> m_countedTags{nullptr};  // owned
  std::unique_ptr<CEvaluator> m_evaluator;
};

// Sets a tag on an entity (the tag store is created on first use).
inline void SetTag(CEntity& entity, uint32_t tagId, uint64_t expiry, const OriginSet& origins) {
  entity.SetTag(tagId, expiry, origins);
}

class CProcess final : public CEntity {
 public:
  CProcess(CSystem* owner, uint64_t key) : CEntity(kEntityProcess, owner), m_key(key) {}

  // A process creation that names another acting process records it as the
  // parent; a process end marks the process ended.
  void OnEvent(EvalContext& context) override;

  uint64_t Key() const { return m_key; }
  uint64_t ParentKey() const { return m_parentKey.load(std::memory_order_relaxed); }
  bool Ended() const { return m_ended.load(std::memory_order_relaxed); }

 private:
  friend class CSystem;

  void OnStoreDroppableAfter(uint64_t droppableAfter) override;

  uint64_t m_key;
  std::atomic<uint64_t> m_parentKey{0};
  std::atomic<bool> m_ended{false};
  // On the owner's list of ended processes; guarded by the owner's index lock.
  bool m_listedAsEnded = false;
  // Set by the rule set's tag purge, under the process map's exclusive lock,
  // when it first finds the process ended; the next purge releases it.
  bool m_endSeenByPurge = false;
};

class CFile final : public CEntity {
 public:
  CFile(CSystem* owner, FileKey key) : CEntity(kEntityFile, owner), m_key(key) {}
  void OnEvent(EvalContext&) override {}

  FileKey Key() const { return m_key; }

 private:
  void OnStoreDroppableAfter(uint64_t droppableAfter) override;

  FileKey m_key;
};

class CIPAddress final : public CEntity {
 public:
  explicit CIPAddress(CSystem* owner) : CEntity(kEntityAddress, owner) {}
  void OnEvent(EvalContext&) override {}
};

}  // namespace Vexo::Ioa
