#include "ioa/engine/rule_entity.h"

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/evaluation_context.h"
#include "ioa/engine/operation_class.h"
#include "ioa/engine/rule_set.h"

namespace Vexo::Ioa {

// ---- evaluators -----------------------------------------------------------------

CEvaluator::CEvaluator(std::set<uint32_t> cacheableFields, const std::vector<CompiledRule*>* rules,
                       size_t conditionSlots)
    : m_cacheableFields(std::move(cacheableFields)),
      m_rules(rules),
      m_states(std::make_unique<std::atomic<uint8_t>[]>(conditionSlots)),
      m_slots(conditionSlots) {
  for (size_t slot = 0; slot < m_slots; ++slot) m_states[slot].store(kConditionNotEvaluated, std::memory_order_relaxed);
  for (uint32_t field : m_cacheableFields) {
    if (field < 64) m_cacheableLow |= uint64_t{1} << field;
  }
}

void CEvaluator::StoreState(uint32_t slot, ConditionState state) {
  if (slot < m_slots) m_states[slot].store(state, std::memory_order_relaxed);
}

CProcEvaluator::CProcEvaluator(const std::vector<CompiledRule*>* rules, size_t conditionSlots)
    : CEvaluator({kFieldActingProcessKey}, rules, conditionSlots) {}

// ---- entities ----------------------------------------------------------------------

CEntity::CEntity(EntityKind kind, CSystem* owner) : m_owner(owner), m_kind(kind) {
  if (owner != nullptr && kind == kEntityProcess) {
    m_evaluator = std::make_unique<CProcEvaluator>(owner->RulesOfKind(kEntityProcess), owner->ConditionSlotCount());
  }
  // Processes and files of a rule set are purged periodically.
  if (owner != nullptr && (kind == kEntityProcess || kind == kEntityFile)) {
    m_purgeIndexTime.store(kNotIndexed, std::memory_order_relaxed);
  }
}

CEntity::~CEntity() { delete m_countedTags.load(std::memory_order_acquire); }

TagSet CEntity::TagStore() {
  std::lock_guard lock(m_storeMutex);
  return m_tags;
}

TagSet CEntity::PurgeTags(uint64_t now) {
  TagSet store = TagStore();
  if (!store || !store->DropIfExpired(now)) return store;
  std::lock_guard lock(m_storeMutex);
  // Another thread may already have put a fresh store in its place.
  if (m_tags == store) m_tags.reset();
  return nullptr;
}

void CEntity::SetTag(uint32_t tagId, uint64_t expiry, const OriginSet& origins) {
  for (;;) {
    TagSet store;
    {
      std::lock_guard lock(m_storeMutex);
      if (!m_tags) m_tags = std::make_shared<CTags>();
      store = m_tags;
    }
    uint64_t droppableAfter = 0;
    if (store->Set(tagId, expiry, origins, &droppableAfter)) {
      // The purge index must hold the entity by a time no later than the
      // store's: mostly it does already (a refreshed tag only moves the
      // store's time on). Read after the store was written: a purge that
      // took the entity out of its index before reading the store either
      // saw this write or is seen here to hold no time.
      if (droppableAfter != 0 && droppableAfter < m_purgeIndexTime.load()) OnStoreDroppableAfter(droppableAfter);
      return;
    }
    // A purge dropped the store between our read and our write: take it
    // away (unless someone did already) and write into a fresh one.
    std::lock_guard lock(m_storeMutex);
    if (m_tags == store) m_tags.reset();
  }
}

CountedTagStore& CEntity::GetOrCreateCountedTags() {
  if (CountedTagStore* store = m_countedTags.load(std::memory_order_acquire)) return *store;
  std::lock_guard lock(m_storeMutex);
  CountedTagStore* store = m_countedTags.load(std::memory_order_relaxed);
  if (store == nullptr) {
    store = new CountedTagStore;
    m_countedTags.store(store, std::memory_order_release);
  }
  return *store;
}

void CProcess::OnEvent(EvalContext& context) {
  if (context.OperationClass() == kClassCreateProcess) {
    const uint64_t acting = context.GetUInt64Value(kFieldActingProcessKey);
    if (acting != m_key) m_parentKey.store(acting, std::memory_order_relaxed);
  }
  if (context.OperationType() == kOperationTypeEndProcess && !m_ended.exchange(true, std::memory_order_relaxed) &&
      Owner() != nullptr) {
    Owner()->ListEndedForPurge(*this);
  }
}

void CProcess::OnStoreDroppableAfter(uint64_t droppableAfter) {
  if (Owner() != nullptr) Owner()->IndexForTagPurge(*this, droppableAfter);
}

void CFile::OnStoreDroppableAfter(uint64_t droppableAfter) {
  if (Owner() != nullptr) Owner()->IndexForTagPurge(*this, droppableAfter);
}

}  // namespace Vexo::Ioa
