#include "ioa/engine/rule_set.h"

#include <algorithm>
#include <bit>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/engine_trace.h"
#include "ioa/engine/evaluation_context.h"
#include "ioa/engine/operation_class.h"

namespace Vexo::Ioa {

namespace {

// Entity maps purge (files) or flag a purge of (processes) their tag stores
// each time they reach a multiple of this many entities.
constexpr size_t kTagPurgeInterval = 500;

// One event's walk over the plan, with the plan's arrays and the event's
// condition cells at hand.
class PlanRun {
 public:
  PlanRun(const EvaluationPlan& plan, CEvaluator& evaluator, EvalContext& context)
      : m_plan(plan),
        m_evaluator(evaluator),
        m_context(context),
        m_steps(plan.Steps()),
        m_cells(context.Scratch().conditions.data()),
        m_generation(context.Generation()) {}

  // A rule's tree through its flat program: short-circuit evaluation, the
  // cheaper child first (as the tree was built). The arrays and the
  // generation are held in locals: stores made on the way (cells, origins)
  // would otherwise have them read again from memory at every step.
  bool Program(uint32_t step) {
    const PlanStep* const steps = m_steps;
    const uint32_t* const cells = m_cells;
    const uint32_t generation = m_generation;
    while (step < kStepReject) {
      const PlanStep& leaf = steps[step];
      const uint32_t cell = cells[leaf.slot];
      const bool holds = (cell >> 2) == generation ? (cell & 3) == kConditionTrue : Compute(leaf.slot);
      step = holds ? leaf.onTrue : leaf.onFalse;
    }
    return step == kStepAccept;
  }

  // Scans a text of the plan for the event when not done yet; false when it
  // holds a NUL (its conditions then compare on their own).
  bool Scan(uint32_t source) {
    SourceScan scan = m_context.SourceState(source);
    if (scan == kSourceNotScanned) {
      const PlanTextSource& text = m_plan.Source(source);
      const std::u16string& value =
          static_cast<CValue<std::u16string>&>(*text.reader->value).GetValue(m_context, text.upper);
      const uint32_t base = text.patternBase;
      const bool scanned = text.patterns.Scan(value, [this, base](uint32_t pattern, uint8_t bits) {
        m_context.AddPatternBits(base + pattern, bits);
      });
      scan = scanned ? kSourceScanned : kSourceUnscannable;
      m_context.SetSourceState(source, scan);
    }
    return scan == kSourceScanned;
  }

  // A condition known true for the event (a guard that let its rule through).
  void KnowTrue(uint32_t slot) { m_cells[slot] = m_generation << 2 | kConditionTrue; }

  // The result of one condition for the event: from the event's cells, else
  // from the evaluator's own cache, else computed.
  bool Slot(uint32_t slot) {
    const uint32_t cell = m_cells[slot];
    if ((cell >> 2) == m_generation) return (cell & 3) == kConditionTrue;
    return Compute(slot);
  }

 private:
  [[gnu::noinline]] bool Compute(uint32_t slot) {
    const PlanCondition& condition = m_plan.Condition(slot);
    if (condition.kind == PlanConditionKind::Missing) return false;
    // Only results of fields the entity keeps are ever in its cache.
    const bool cacheable = condition.readsField && m_evaluator.IsCacheable(condition.fieldCode);
    ConditionState result = cacheable ? m_evaluator.CachedState(slot) : kConditionNotEvaluated;
    if (result == kConditionNotEvaluated) {
      bool holds = false;
      switch (condition.kind) {
        case PlanConditionKind::Number:
          holds = Number(condition);
          break;
        case PlanConditionKind::TextPatterns:
          holds = TextPatterns(condition);
          break;
        case PlanConditionKind::LookAlike:
          holds = LookAlike(condition);
          break;
        default:
          holds = Generic(condition);
          break;
      }
      result = holds ? kConditionTrue : kConditionFalse;
      // A condition that reads only a field the entity keeps stays decided
      // for the entity's later events.
      if (cacheable) m_evaluator.StoreState(slot, result);
    }
    m_cells[slot] = m_generation << 2 | result;
    return result == kConditionTrue;
  }

  bool Generic(const PlanCondition& condition) {
    const ConditionEntry& entry = *condition.entry;
    return entry.function(m_context, *entry.parameter, *entry.value);
  }

  // The field at the parameter's width against the parameter, as the number
  // operators compare.
  bool Number(const PlanCondition& condition) {
    const uint64_t value = m_context.GetFieldNumber(condition.fieldCode, condition.fieldType) & condition.widthMask;
    const uint64_t parameter = condition.number;
    switch (condition.test) {
      case NumberTest::Equal:
        return value == parameter;
      case NumberTest::AnyBit:
        return (value & parameter) != 0;
      case NumberTest::AllBits:
        return (value & parameter) == parameter;
      case NumberTest::Greater:
        return value > parameter;
      case NumberTest::GreaterEqual:
        return value >= parameter;
      case NumberTest::Less:
        return value < parameter;
      case NumberTest::LessEqual:
        return value <= parameter;
      case NumberTest::InList: {
        const std::span<const uint64_t> list = m_plan.NumberList(condition);
        return std::find(list.begin(), list.end(), value) != list.end();
      }
    }
    return false;
  }

  // The tested text is made ready once per event for every IsLike on it.
  bool LookAlike(const PlanCondition& condition) {
    EvaluationScratch& scratch = m_context.Scratch();
    LikenessSubject& subject = scratch.likenessSubjects[condition.likenessSource];
    uint32_t& cell = scratch.likenessCells[condition.likenessSource];
    if (cell != m_generation) {
      const CIValue& inner = *m_plan.LikenessSources()[condition.likenessSource];
      PrepareLikenessSubject(static_cast<CValue<std::u16string>&>(const_cast<CIValue&>(inner)).Get(m_context), subject);
      cell = m_generation;
    }
    // Tested texts of lengths no reference can be imitated at are answered
    // without the references.
    const size_t length = subject.prepared.size();
    if (length < 64 && (condition.likenessLengths >> length & 1) == 0) return !condition.likenessWanted;
    // The references' first bounds from the plan's side-by-side table; the
    // full test (the same bounds, then the score) for those that pass.
    const std::span<const PlanLikenessReference> references = m_plan.LikenessReferences(condition);
    const std::vector<LikenessReference>& prepared = condition.likeness->PreparedReferences();
    bool imitates = false;
    for (size_t i = 0; i < references.size() && !imitates; ++i) {
      const PlanLikenessReference& reference = references[i];
      if (length != 0 && length < 64 && reference.length != 0) {
        const uint32_t needed = m_plan.NeededRow(reference.neededRow)[length];
        if (needed == kLikenessUnreachable) continue;
        const size_t onlyReference = LikenessBitCount(reference.buckets & ~subject.buckets);
        const size_t onlySubject = LikenessBitCount(subject.buckets & ~reference.buckets);
        if (std::min(reference.length - std::min<size_t>(reference.length, onlyReference),
                     length - std::min(length, onlySubject)) < needed) {
          continue;
        }
      }
      imitates = LikenessMayReach(prepared[i], subject) &&
                 ComputeLikeness(prepared[i], subject) >= condition.likeness->Threshold();
    }
    return imitates == condition.likenessWanted;
  }

  // The condition's event text is scanned for every pattern of its source
  // the first time one of them is asked for in the event; a text holding a
  // NUL is left to each condition's own operator.
  bool TextPatterns(const PlanCondition& condition) {
    if (!Scan(condition.source)) return Generic(condition);
    const uint32_t* cells = m_context.Scratch().patterns.data();
    const uint32_t generation = m_generation;
    for (uint32_t pattern : m_plan.PatternIds(condition)) {
      const uint32_t cell = cells[pattern];
      if ((cell >> 4) == generation && (cell & condition.occurrence) != 0) return true;
    }
    return false;
  }

  const EvaluationPlan& m_plan;
  CEvaluator& m_evaluator;
  EvalContext& m_context;
  const PlanStep* m_steps;
  uint32_t* m_cells;
  uint32_t m_generation;
};

}  // namespace

CSystem::CSystem(IControllerServices* services)
    : CEntity(kEntityRuleSet, nullptr), m_services(services), m_plan(std::make_unique<EvaluationPlan>()) {}

CSystem::~CSystem() {
  // Rules first, then the entities (whose evaluators point into the rule
  // tables), then the tables.
  m_rulesByKind.clear();
  m_rules.clear();
  m_processStoresByTime.clear();
  m_fileStoresByTime.clear();
  m_endedProcesses.clear();
  m_processes.clear();
  m_files.clear();
  m_addresses.clear();
}

// ---- loading ---------------------------------------------------------------------

std::optional<uint32_t> CSystem::LoadSignatures(const uint8_t* bytes, size_t size) {
  const std::optional<uint32_t> version = ReadSignatureStream(bytes, size);
  m_plan = std::make_unique<EvaluationPlan>(RulesOfKind(kEntityProcess), m_conditions, m_conditions.size());
  m_ruleActive = std::make_unique<std::atomic<uint8_t>[]>(m_rules.size());
  for (const std::unique_ptr<CompiledRule>& rule : m_rules) {
    m_ruleActive[rule->index].store(rule->active.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return version;
}

// ---- evaluation ------------------------------------------------------------------

bool CSystem::Evaluate(IRuleEvent& event, std::vector<MatchReport>& matched) {
  EvalContext context(*this, event, &matched);
  ProcessEvent(context);
  return context.AnyReport();
}

void CSystem::ProcessEvent(EvalContext& context) {
  const int32_t operationClass = context.OperationClass();
  if (operationClass == kClassNone) return;
  const uint64_t now = context.Now();

  if (context.OperationType() == kOperationTypeOnCreateProcess) {
    GetProcessEntity(context.GetUInt64Value(kFieldTargetProcessKey));
  } else if (context.OperationType() == kOperationTypeCreateProcess && TagPurgeDue()) {
    PurgeProcessTags(now);
  }

  // A file created or modified starts over: its flags, tags and counted tags
  // begin empty.
  if (operationClass == kClassFileCreateModify) GetFileEntity(context.PathFileKey(kPathTarget), now);

  if (CEntity* acting = context.GetTargetEntity(kSelectActingProcess)) {
    acting->OnEvent(context);
    RunEntityEvaluators(*acting, context);
  }
  if (CEntity* object = context.GetTargetEntity(kSelectEventObject)) object->OnEvent(context);
}

void CSystem::RunEntityEvaluators(CEntity& entity, EvalContext& context) {
  const int32_t operationClass = context.OperationClass();
  if (operationClass == kClassNone || operationClass == kClassEntityUpkeep) return;
  CEvaluator* evaluator = entity.Evaluator();
  if (evaluator == nullptr || evaluator->Rules() == nullptr) return;

  // The evaluator runs the rule set's process rules; the plan lists those
  // that can match an event of the class, in the same order.
  const std::span<const ClassRule> rules = m_plan->RulesOfClass(operationClass);
  if (rules.empty()) return;

  // Every rule starts from the event's own origin: its event key and the
  // process it is attributed to.
  const bool targetActs = operationClass == kClassCreateProcess || operationClass == kClassWmiMonitor;
  const Origin eventOrigin{context.GetUInt64Value(kFieldEventKey),
                           context.GetUInt64Value(targetActs ? kFieldTargetProcessKey : kFieldActingProcessKey)};
  PlanRun run(*m_plan, *evaluator, context);
  // Held in locals for the same reason as in Program.
  const std::atomic<uint8_t>* const active = m_ruleActive.get();
  OriginSet& origins = context.Origins();
  const auto evaluate = [&](const ClassRule& planned) {
    if (active[planned.index].load(std::memory_order_relaxed) == 0) return;
    origins.Reset(eventOrigin);
    if (run.Program(planned.entry)) ExecuteRuleAction(context, *planned.rule->action);
  };
  const ClassGuards& guards = m_plan->GuardsOfClass(operationClass);
  if (guards.empty()) {
    for (const ClassRule& planned : rules) evaluate(planned);
    return;
  }
  // Every rule of the class guarded by numbers of one field (sockets by
  // their port, say): the rules the event's number lets through are tried
  // straight from its entries, which are in place order. A rule with two
  // guards naming the number is listed twice, side by side: tried once.
  if (guards.sources.empty() && guards.unguarded.empty() && guards.numberFields.size() == 1) {
    const ClassGuards::NumberField& field = guards.numberFields.front();
    const uint64_t number = context.GetFieldNumber(field.fieldCode, field.fieldType) & field.widthMask;
    const std::span<const ClassGuards::NumberField::Entry> entries = field.EntriesOf(number);
    for (const ClassGuards::NumberField::Entry& entry : entries) run.KnowTrue(entry.slot);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i == 0 || entries[i].position != entries[i - 1].position) evaluate(rules[entries[i].position]);
    }
    return;
  }

  // Guarded rules are tried only when a pattern of their guard occurred
  // (all of a text's when it cannot be scanned) or the event carries a
  // number of their guard; the others always. Marked by place, then tried
  // in place order, which is rule order: actions of earlier rules change
  // nothing the guards read (they read only texts and numbers of the event).
  // A guard that lets its rule through is true: its condition (without
  // effects, and answered from the event alone) needs no computing.
  std::vector<uint64_t>& tried = context.Scratch().triedRules;
  tried.assign(guards.unguardedBits.begin(), guards.unguardedBits.end());
  const auto letThrough = [&tried](uint32_t place) { tried[place / 64] |= uint64_t{1} << (place % 64); };
  for (const auto& [source, places] : guards.sources) {
    if (!run.Scan(source)) {
      for (uint32_t place : places) letThrough(place);
    }
  }
  for (uint32_t pattern : context.Scratch().hits) {
    const uint8_t bits = context.PatternBits(pattern);
    auto entry = std::lower_bound(guards.byPattern.begin(), guards.byPattern.end(), pattern,
                                  [](const ClassGuards::Entry& e, uint32_t p) { return e.pattern < p; });
    for (; entry != guards.byPattern.end() && entry->pattern == pattern; ++entry) {
      if ((bits & entry->occurrence) != 0) {
        letThrough(entry->position);
        run.KnowTrue(entry->slot);
      }
    }
  }
  for (const ClassGuards::NumberField& field : guards.numberFields) {
    // Read as the field's Number conditions read it.
    const uint64_t number = context.GetFieldNumber(field.fieldCode, field.fieldType) & field.widthMask;
    for (const ClassGuards::NumberField::Entry& entry : field.EntriesOf(number)) {
      letThrough(entry.position);
      run.KnowTrue(entry.slot);
    }
  }
  for (size_t word = 0; word < tried.size(); ++word) {
    for (uint64_t bits = tried[word]; bits != 0; bits &= bits - 1) {
      evaluate(rules[word * 64 + static_cast<size_t>(std::countr_zero(bits))]);
    }
  }
}

bool CSystem::EvaluateCondition(uint32_t conditionId, CEvaluator& evaluator, EvalContext& context) {
  const ConditionEntry* entry = FindCondition(conditionId);
  if (entry == nullptr || entry->slot >= m_plan->SlotCount()) return false;
  return PlanRun(*m_plan, evaluator, context).Slot(entry->slot);
}

// ---- rule switches ---------------------------------------------------------------

void CSystem::ApplyRuleSwitches(std::span<const RuleId> off, uint32_t ruleSwitch) {
  std::lock_guard lock(m_switchMutex);
  std::vector<bool> bits(m_rules.size(), true);
  bool anyOff = false;
  for (const std::unique_ptr<CompiledRule>& rule : m_rules) {
    if (!rule->extras) continue;
    const bool listed = std::find(off.begin(), off.end(), rule->extras->identity) != off.end();
    const bool switchedReport =
        rule->action->Kind() == kActionReport && ruleSwitch == 0 && rule->extras->ruleTypeFlag != 0;
    if (listed || switchedReport) {
      bits[rule->index] = false;
      anyOff = true;
    }
  }
  // Propagating once after all clears reaches the same rules as propagating
  // after each: clearing only ever makes more writers unread.
  if (anyOff) PropagateDisabledRules(bits);
  for (const std::unique_ptr<CompiledRule>& rule : m_rules) {
    rule->active.store(bits[rule->index] ? 1 : 0, std::memory_order_relaxed);
    if (m_ruleActive) m_ruleActive[rule->index].store(bits[rule->index] ? 1 : 0, std::memory_order_relaxed);
  }
}

void CSystem::DisableRule(uint32_t ruleIndex, std::vector<bool>& bits) const {
  if (ruleIndex < bits.size()) bits[ruleIndex] = false;
  PropagateDisabledRules(bits);
}

void CSystem::PropagateDisabledRules(std::vector<bool>& bits) const {
  const auto isOn = [&bits](uint32_t ruleIndex) { return ruleIndex < bits.size() && bits[ruleIndex]; };
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [key, dependency] : m_keyDependencies) {
      // A key that an active rule still reads keeps its writers.
      const bool read = std::any_of(dependency.readerConditions.begin(), dependency.readerConditions.end(),
                                    [&](uint32_t conditionId) {
                                      const auto users = m_conditionDependencies.find(conditionId);
                                      return users != m_conditionDependencies.end() &&
                                             std::any_of(users->second.rules.begin(), users->second.rules.end(), isOn);
                                    });
      if (read) continue;
      for (uint32_t writer : dependency.writerRules) {
        if (isOn(writer)) {
          bits[writer] = false;
          changed = true;
        }
      }
    }
  }
}

// ---- entities ------------------------------------------------------------------------

template <class Entity, class Sync, class Map, class Key>
VexoPtr<Entity> CSystem::FindIn(Sync& sync, Map& map, const Key& key) {
  std::shared_lock lock(sync);
  const auto found = map.find(key);
  return found == map.end() ? VexoPtr<Entity>() : found->second;
}

void CSystem::NoteProcessCreatedLocked() {
  if (!TagPurgeDue() && m_processes.size() % kTagPurgeInterval == 0) {
    m_tagPurgeDue.store(true, std::memory_order_release);
  }
}

CSystem::PurgeIndex& CSystem::PurgeIndexOf(const CEntity& entity) {
  return entity.Kind() == kEntityProcess ? m_processStoresByTime : m_fileStoresByTime;
}

void CSystem::IndexForTagPurge(CEntity& entity, uint64_t droppableAfter) {
  std::lock_guard guard(m_purgeIndexMutex);
  uint64_t held = entity.m_purgeIndexTime.load();
  // Held by an earlier time already, or let go of (kNeverPurged is 0). An
  // entity not held may be let go of without the lock (LetGoOfForPurge):
  // the exchange fails then, and it stays out.
  if (droppableAfter >= held || !entity.m_purgeIndexTime.compare_exchange_strong(held, droppableAfter)) return;
  PurgeIndex& index = PurgeIndexOf(entity);
  if (held != CEntity::kNotIndexed) index.erase({held, &entity});
  index.emplace(droppableAfter, &entity);
}

void CSystem::LetGoOfForPurge(CEntity& entity) {
  // Most entities replaced were never held (no tag store, or none that can
  // expire): no lock for them.
  uint64_t held = CEntity::kNotIndexed;
  if (entity.m_purgeIndexTime.compare_exchange_strong(held, CEntity::kNeverPurged)) return;
  std::lock_guard guard(m_purgeIndexMutex);
  held = entity.m_purgeIndexTime.exchange(CEntity::kNeverPurged);
  if (held != CEntity::kNotIndexed && held != CEntity::kNeverPurged) PurgeIndexOf(entity).erase({held, &entity});
}

void CSystem::ListEndedForPurge(CProcess& process) {
  std::lock_guard guard(m_purgeIndexMutex);
  if (process.m_listedAsEnded) return;
  process.m_listedAsEnded = true;
  m_endedProcesses.emplace_back(&process);
}

// A store is dropped when it is expired at `now`, that is when the time
// after which it can be dropped is before `now`: the index hands out exactly
// the entities held by such times. A store held by a time earlier than its
// own (its tags were refreshed since, or it holds a never-expiring tag now)
// is not dropped and is held again by its present time, if it has one.
size_t CSystem::PurgeExpiredStoresLocked(PurgeIndex& index, uint64_t now) {
  std::vector<CEntity*> due;
  {
    std::lock_guard guard(m_purgeIndexMutex);
    const auto dueEnd = index.lower_bound({now, nullptr});
    for (auto held = index.begin(); held != dueEnd; ++held) {
      held->second->m_purgeIndexTime.store(CEntity::kNotIndexed);
      due.push_back(held->second);
    }
    index.erase(index.begin(), dueEnd);
  }
  // The entities stay in their map (whose lock the caller holds) while
  // they are looked at. A tag set meanwhile finds them not held and holds
  // them again itself; reading the store after that is safe either way.
  for (CEntity* entity : due) {
    const std::shared_ptr<CTags> kept = entity->PurgeTags(now);
    const uint64_t droppableAfter = kept ? kept->DroppableAfter() : 0;
    if (droppableAfter != 0) IndexForTagPurge(*entity, droppableAfter);
  }
  return due.size();
}

// An ended process keeps its entity for the events that still name it
// until the purge after the one that first finds it ended, then the map
// lets it go: without that the map holds every process ever created.
size_t CSystem::ReleaseEndedProcessesLocked() {
  std::vector<VexoPtr<CProcess>> listed;
  {
    std::lock_guard guard(m_purgeIndexMutex);
    listed.swap(m_endedProcesses);
  }
  size_t released = 0;
  std::vector<VexoPtr<CProcess>> kept;
  for (VexoPtr<CProcess>& process : listed) {
    const auto current = m_processes.find(process->Key());
    // Replaced by a later creation: that one starts afresh.
    if (current == m_processes.end() || current->second.get() != process.get()) continue;
    if (process->m_endSeenByPurge) {
      LetGoOfForPurge(*process);
      m_processes.erase(current);
      ++released;
      continue;
    }
    process->m_endSeenByPurge = true;
    kept.push_back(std::move(process));
  }
  std::lock_guard guard(m_purgeIndexMutex);
  m_endedProcesses.insert(m_endedProcesses.end(), std::make_move_iterator(kept.begin()),
                          std::make_move_iterator(kept.end()));
  return released;
}

void CSystem::PurgeFileTagsLocked(uint64_t now) {
  if (m_files.size() % kTagPurgeInterval != 0) return;
  const size_t looked = PurgeExpiredStoresLocked(m_fileStoresByTime, now);
  EngineTrace().Message(kTraceFlagEvaluation, Os::kTraceLevelVerbose, kTraceTagsPurged,
                        "tag stores of {} files looked at", looked);
}

void CSystem::PurgeProcessTags(uint64_t now) {
  std::unique_lock lock(m_processSync);
  if (!TagPurgeDue()) return;
  // Released first: a process let go of is not purged.
  const size_t released = ReleaseEndedProcessesLocked();
  const size_t looked = PurgeExpiredStoresLocked(m_processStoresByTime, now);
  m_tagPurgeDue.store(false, std::memory_order_release);
  EngineTrace().Message(kTraceFlagEvaluation, Os::kTraceLevelVerbose, kTraceTagsPurged,
                        "tag stores of {} processes looked at, {} ended processes released", looked, released);
}

void CSystem::GetProcessEntity(uint64_t key) {
  auto process = VexoPtr<CProcess>::Adopt(new CProcess(this, key));
  std::unique_lock lock(m_processSync);
  VexoPtr<CProcess>& slot = m_processes[key];
  if (slot) LetGoOfForPurge(*slot);
  slot = std::move(process);
  NoteProcessCreatedLocked();
}

void CSystem::GetFileEntity(FileKey key, uint64_t now) {
  if (key == nullptr) return;
  auto file = VexoPtr<CFile>::Adopt(new CFile(this, key));
  std::unique_lock lock(m_fileSync);
  VexoPtr<CFile>& slot = m_files[key];
  if (slot) LetGoOfForPurge(*slot);
  slot = std::move(file);
  PurgeFileTagsLocked(now);
}

VexoPtr<CProcess> CSystem::FindProcessEntity(uint64_t key) { return FindIn<CProcess>(m_processSync, m_processes, key); }

VexoPtr<CFile> CSystem::FindFileEntity(std::u16string_view path) {
  const FileKey key = FindOrAddPathNode(path);
  if (key == nullptr) return nullptr;
  return FindIn<CFile>(m_fileSync, m_files, key);
}

VexoPtr<CIPAddress> CSystem::FindIPAddressEntity(std::u16string_view address) {
  return FindIn<CIPAddress>(m_addressSync, m_addresses, address);
}

VexoPtr<CEntity> CSystem::FindOrCreateProcessEntity(uint64_t key) {
  if (VexoPtr<CProcess> found = FindProcessEntity(key)) return VexoPtr<CEntity>::Adopt(found.Detach());
  auto created = VexoPtr<CProcess>::Adopt(new CProcess(this, key));
  std::unique_lock lock(m_processSync);
  auto [slot, added] = m_processes.try_emplace(key, created);
  if (added) NoteProcessCreatedLocked();
  return VexoPtr<CEntity>(slot->second.get());
}

VexoPtr<CEntity> CSystem::FindOrCreateFileEntity(FileKey key, uint64_t now) {
  if (key == nullptr) return nullptr;
  if (VexoPtr<CFile> found = FindIn<CFile>(m_fileSync, m_files, key)) return VexoPtr<CEntity>::Adopt(found.Detach());
  auto created = VexoPtr<CFile>::Adopt(new CFile(this, key));
  std::unique_lock lock(m_fileSync);
  auto [slot, added] = m_files.try_emplace(key, created);
  if (added) PurgeFileTagsLocked(now);
  return VexoPtr<CEntity>(slot->second.get());
}

VexoPtr<CEntity> CSystem::FindOrCreateIPAddressEntity(std::u16string_view address) {
  if (VexoPtr<CIPAddress> found = FindIPAddressEntity(address)) return VexoPtr<CEntity>::Adopt(found.Detach());
  auto created = VexoPtr<CIPAddress>::Adopt(new CIPAddress(this));
  std::unique_lock lock(m_addressSync);
  auto found = m_addresses.find(address);
  if (found == m_addresses.end()) found = m_addresses.emplace(std::u16string(address), created).first;
  return VexoPtr<CEntity>(found->second.get());
}

size_t CSystem::ProcessEntityCount() {
  std::shared_lock lock(m_processSync);
  return m_processes.size();
}

size_t CSystem::FileEntityCount() {
  std::shared_lock lock(m_fileSync);
  return m_files.size();
}

// ---- tables ----------------------------------------------------------------------------

const std::vector<CompiledRule*>* CSystem::RulesOfKind(uint32_t entityKind) const {
  const auto found = m_rulesByKind.find(entityKind);
  return found == m_rulesByKind.end() ? nullptr : &found->second;
}

const ConditionEntry* CSystem::FindCondition(uint32_t conditionId) const {
  const auto found = m_conditions.find(conditionId);
  return found == m_conditions.end() ? nullptr : &found->second;
}

bool CSystem::CopyNamedList(uint32_t listId, std::vector<std::u16string>& out) {
  out.clear();
  const std::vector<std::u16string>& list = m_namedLists[listId];
  const size_t bytes = m_namedListCopyBytes[listId];
  if (bytes > kNamedListCopyBudget - m_namedListCopiedBytes) {
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceNamedListBudgetSpent,
                          "named list {} ({} texts) not copied again: the copies of named lists already take {} bytes",
                          listId, list.size(), m_namedListCopiedBytes);
    return false;
  }
  m_namedListCopiedBytes += bytes;
  out = list;
  return true;
}

void CSystem::AddKeyReader(uint32_t conditionId, uint32_t key) {
  m_conditionDependencies[conditionId].keys.push_back(key);
  m_keyDependencies[key].readerConditions.push_back(conditionId);
}

}  // namespace Vexo::Ioa
