// CSystem: one compiled rule set.
//
// The IOA controller builds an empty rule set, compiles a signature stream
// into it (LoadSignatures, under its exclusive rule-set lock), applies the
// rule switches, and then calls Evaluate for every event it wants judged
// (under its shared lock, from many threads at once). Evaluation keeps the
// entities of processes, files and network addresses up to date, runs every
// active rule against the acting process's entity, executes the actions of
// the rules that match, and hands the match reports to the caller.
//
// The compiled tables are filled by the load and only read afterwards; the
// active byte of each rule is the one thing ApplyRuleSwitches rewrites.
// Entity maps, tag stores and counted-tag stores have locks of their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/vexo_ptr.h"
#include "ioa/engine/condition_tree.h"
#include "ioa/engine/controller_services.h"
#include "ioa/engine/evaluation_plan.h"
#include "ioa/engine/path_component_tree.h"
#include "ioa/engine/rule_action.h"
#include "ioa/engine/rule_entity.h"
#include "framework/sharded_shared_mutex.h"
#include "ioa/engine/rule_operators.h"
#include "ioa/engine/rule_param.h"
#include "ioa/engine/rule_set_tables.h"
#include "ioa/engine/rule_value.h"
#include "ioa/engine/stream_reader.h"

namespace Vexo::Ioa {

class EvalContext;

struct CompiledRule {
  CompiledRule(uint32_t ruleIndex, std::unique_ptr<NodeBase> ruleTree, std::unique_ptr<CAction> ruleAction,
               std::unique_ptr<RuleExtras> ruleExtras)
      : index(ruleIndex), tree(std::move(ruleTree)), action(std::move(ruleAction)), extras(std::move(ruleExtras)) {}

  uint32_t index;
  std::unique_ptr<NodeBase> tree;
  std::unique_ptr<CAction> action;
  std::unique_ptr<RuleExtras> extras;
  std::atomic<uint8_t> active{1};  // rewritten by ApplyRuleSwitches while evaluations read it
};

// One compiled condition: the operator compares the value with the parameter.
struct ConditionEntry {
  OperatorFunction function = &AlwaysFalse;
  std::unique_ptr<CParam> parameter;
  std::unique_ptr<CIValue> value;
  uint32_t conditionId = 0;
  uint32_t operatorCode = 0;  // the operator word less the case bit
  uint32_t slot = 0;          // its place in the condition caches
  // The event field that a plain event-field value reads; none for others.
  std::optional<uint32_t> eventFieldCode;
};

class CSystem final : public CEntity, public IRuleSetTables {
 public:
  // The most that the copies of named lists made by one load's conditions
  // may take together; a condition whose copy would pass it is dropped.
  static constexpr size_t kNamedListCopyBudget = size_t{128} << 20;

  // `services` are the controller's (null: the values that need them read
  // false, 0 or the empty text); they must outlive the rule set. The rule
  // set starts with a reference count of 1.
  explicit CSystem(IControllerServices* services);

  // ---- loading ----

  // Compiles a signature stream of `size` bytes: records {u32 type, u32
  // length, payload}. Conditions, rules and lists that cannot be built are
  // dropped and the load goes on. Answers the stream's version (0 when it
  // carries none) when the stream ended with an end record or a version
  // record that stops the load; none when the stream is truncated (it runs
  // out before either, or a record crosses the end of the bytes) or a
  // version or index record is malformed: the rule set must then be
  // discarded. Called once, on a fresh rule set, with no evaluation running.
  // Throws std::bad_alloc when memory runs out and std::regex_error for an
  // invalid regular expression; the caller discards the half-built set.
  std::optional<uint32_t> LoadSignatures(const uint8_t* bytes, size_t size);

  // Compiles the payload of a rule record; a rule that cannot be built is
  // dropped and takes no rule index.
  void ParseRule(StreamReader& payload, uint32_t ruleTypeFlag, uint32_t indexValue, uint32_t version);

  // ---- evaluation ----

  // Evaluates one event. When rules matched, `matched` is replaced by their
  // reports (in match order) and the answer is true; otherwise `matched` is
  // left as it was. The caller holds a reference on the rule set.
  bool Evaluate(IRuleEvent& event, std::vector<MatchReport>& matched);

  // The per-event step of Evaluate: entity upkeep and the acting process's
  // rules.
  void ProcessEvent(EvalContext& context);
  void OnEvent(EvalContext& context) override { ProcessEvent(context); }

  // Runs the active rules of an entity's evaluator, executing the action of
  // each rule that matches.
  void RunEntityEvaluators(CEntity& entity, EvalContext& context);

  // The result of one condition for the event: from the event's cache, else
  // from the evaluator's own, else computed.
  bool EvaluateCondition(uint32_t conditionId, CEvaluator& evaluator, EvalContext& context);

  // ---- rule switches ----

  // Recomputes every rule's active byte: rules whose identity is in `off` are
  // switched off, and with `ruleSwitch` 0 so are report rules compiled with
  // rule-type flag 1; writers of keys whose readers are all off follow them.
  // May run while evaluations run.
  void ApplyRuleSwitches(std::span<const RuleId> off, uint32_t ruleSwitch);

  // Clears the bit of one rule and of every rule that then writes only keys
  // no active rule reads, until nothing changes.
  void DisableRule(uint32_t ruleIndex, std::vector<bool>& bits) const;

  // ---- entities ----

  // Creates a fresh entity under the key, replacing (and releasing) the one
  // there: a process created again, a file created or modified. Creating
  // processes flags a tag purge when the map reaches a multiple of 500
  // entities; storing a file purges the tag stores of all files when that
  // map does.
  void GetProcessEntity(uint64_t key);
  // A file by its key (FindOrAddPathNode of its path).
  void GetFileEntity(FileKey key, uint64_t now);

  // The entity under the key, with a reference of the caller's; null when
  // missing.
  VexoPtr<CProcess> FindProcessEntity(uint64_t key);
  VexoPtr<CFile> FindFileEntity(std::u16string_view path);
  VexoPtr<CIPAddress> FindIPAddressEntity(std::u16string_view address);

  // The entity under the key, created when missing (a second evaluation that
  // races to create it finds the first one's). Null only for a file of an
  // empty path.
  VexoPtr<CEntity> FindOrCreateProcessEntity(uint64_t key);
  VexoPtr<CEntity> FindOrCreateFileEntity(FileKey key, uint64_t now);
  VexoPtr<CEntity> FindOrCreateIPAddressEntity(std::u16string_view address);

  size_t ProcessEntityCount();
  size_t FileEntityCount();

  // The periodic tag purges drop every tag store of their map that is
  // expired at the purge's time. Rather than walk the map, each finds the
  // stores it may drop in an index by the time after which they can be
  // dropped, and takes out only those whose time has passed: its cost
  // follows the stores that expired, not the entities kept.
  //
  // Holds the entity (a process or file of this rule set's maps) in its
  // map's index by `droppableAfter` when that is earlier than the time it is
  // held by (or it is not held). An entity let go of is never held again.
  void IndexForTagPurge(CEntity& entity, uint64_t droppableAfter);
  // Lists a process that ended, once, for the purges that let it go.
  void ListEndedForPurge(CProcess& process);
  bool TagPurgeDue() const { return m_tagPurgeDue.load(std::memory_order_acquire); }

  // ---- tables ----

  IControllerServices* Services() const { return m_services; }
  const std::vector<CompiledRule*>* RulesOfKind(uint32_t entityKind) const;
  size_t ConditionSlotCount() const { return m_conditions.size(); }
  const std::vector<std::unique_ptr<CompiledRule>>& Rules() const { return m_rules; }
  const ConditionEntry* FindCondition(uint32_t conditionId) const;
  // The form evaluation runs on, built when the load ends.
  const EvaluationPlan& Plan() const { return *m_plan; }
  const std::map<uint32_t, std::vector<std::u16string>>& NamedLists() const { return m_namedLists; }

  // IRuleSetTables
  bool CopyNamedList(uint32_t listId, std::vector<std::u16string>& out) override;
  void AddKeyReader(uint32_t conditionId, uint32_t key) override;

 private:
  ~CSystem() override;

  // The load proper; LoadSignatures then builds the plan.
  std::optional<uint32_t> ReadSignatureStream(const uint8_t* bytes, size_t size);

  struct LoaderState;
  enum class RecordOutcome { Continue, End, Fail };
  using RecordHandler = RecordOutcome (CSystem::*)(StreamReader& payload, LoaderState& state);
  struct RecordRow {
    uint32_t type;
    RecordHandler handler;
  };
  static const RecordRow kRecordHandlers[];

  RecordOutcome LoadConditionRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadRuleRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadNamedListRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadVersionRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadRuleTypeZeroRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadRuleTypeOneRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadIndexRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome LoadEndRecord(StreamReader& payload, LoaderState& state);
  RecordOutcome SkipRecord(StreamReader& payload, LoaderState& state);

  void StoreCondition(uint32_t conditionId, std::unique_ptr<CIValue> value, std::unique_ptr<CParam> parameter,
                      uint32_t operatorCode, uint32_t cost);
  void PropagateDisabledRules(std::vector<bool>& bits) const;

  template <class Entity, class Sync, class Map, class Key>
  VexoPtr<Entity> FindIn(Sync& sync, Map& map, const Key& key);

  // Tag stores by the time after which they can be dropped, then entity.
  using PurgeIndex = std::set<std::pair<uint64_t, CEntity*>>;
  PurgeIndex& PurgeIndexOf(const CEntity& entity);
  // Takes an entity that leaves its map out of the purge index for good.
  void LetGoOfForPurge(CEntity& entity);
  // Drops the stores of the index expired at `now`; the caller holds the
  // map's exclusive lock. Answers how many it looked at.
  size_t PurgeExpiredStoresLocked(PurgeIndex& index, uint64_t now);
  size_t ReleaseEndedProcessesLocked();

  void NoteProcessCreatedLocked();
  void PurgeFileTagsLocked(uint64_t now);
  void PurgeProcessTags(uint64_t now);

  struct KeyDependency {
    std::vector<uint32_t> readerConditions;
    std::vector<uint32_t> writerRules;
  };
  struct ConditionDependency {
    std::vector<uint32_t> keys;
    std::vector<uint32_t> rules;
  };

  IControllerServices* m_services;

  // The entity tables are the engine's own and are looked up for every
  // event: a reader/writer lock each. The process and address tables change
  // rarely (a process created or first seen, an address first seen) and are
  // read by every host thread at once: their shared holds take a reader
  // count of the thread's own. The file table changes with every file
  // created or modified: a standard lock, cheaper to take exclusively. No
  // code holding one takes it again.
  ShardedSharedMutex m_processSync;
  std::unordered_map<uint64_t, VexoPtr<CProcess>> m_processes;
  std::shared_mutex m_fileSync;
  std::unordered_map<FileKey, VexoPtr<CFile>> m_files;
  ShardedSharedMutex m_addressSync;
  // Found by the event's text itself (no copy): a hash that takes views.
  struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::u16string_view address) const { return std::hash<std::u16string_view>()(address); }
  };
  std::unordered_map<std::u16string, VexoPtr<CIPAddress>, AddressHash, std::equal_to<>> m_addresses;

  uint32_t m_nextRuleIndex = 0;
  std::vector<std::unique_ptr<CompiledRule>> m_rules;
  std::map<uint32_t, std::vector<CompiledRule*>> m_rulesByKind;
  std::map<uint32_t, std::vector<std::u16string>> m_namedLists;
  // What one copy of each named list takes (its texts and their units), and
  // what the copies made by conditions took so far.
  std::map<uint32_t, size_t> m_namedListCopyBytes;
  size_t m_namedListCopiedBytes = 0;
  std::map<uint32_t, KeyDependency> m_keyDependencies;
  std::map<uint32_t, ConditionDependency> m_conditionDependencies;
  std::unordered_map<uint32_t, ConditionEntry> m_conditions;
  ConditionCostMap m_conditionCosts;
  std::unique_ptr<EvaluationPlan> m_plan;
  // Each rule's active byte once more, side by side for the evaluation loop.
  std::unique_ptr<std::atomic<uint8_t>[]> m_ruleActive;

  // What the tag purges visit: the stores of each map by time, and the
  // ended processes. An indexed entity is in its map, which keeps it alive:
  // it leaves the index before it leaves the map. The lock is taken after
  // an entity table's, never with a tag store's.
  std::mutex m_purgeIndexMutex;
  PurgeIndex m_processStoresByTime;
  PurgeIndex m_fileStoresByTime;
  std::vector<VexoPtr<CProcess>> m_endedProcesses;

  std::atomic<bool> m_tagPurgeDue{false};
  std::mutex m_switchMutex;  // one switch computation at a time
};

}  // namespace Vexo::Ioa
