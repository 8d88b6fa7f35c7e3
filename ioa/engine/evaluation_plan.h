// EvaluationPlan: the form in which a loaded rule set evaluates its rules.
//
// Built once, after the load, from the compiled rules and conditions, and
// read only afterwards (by many evaluations at once):
// - every condition has a slot; the plan's condition table is indexed by it,
//   so a tree leaf reaches its condition without a lookup; conditions without
//   side effects that test the same thing in the same way share the slot of
//   the first of them, so that rules repeating a test compute it once;
// - every condition tree is flattened into one node array (leaves hold the
//   condition's slot);
// - rules are listed per operation class, leaving out a rule for a class when
//   its tree is false by its operation class conditions whatever its other
//   conditions without side effects answer, before it reaches one with
//   effects (skipping it then changes nothing an evaluation could observe);
//   each listed rule's tree is folded for the class (its class conditions
//   replaced by their answers); a rule whose first condition (one it cannot
//   match without) is a text condition without side effects is guarded by
//   its patterns: it is tried only when one of them occurred; likewise a
//   rule that cannot match unless an event number field (a port, say)
//   equals one of a few numbers is tried only for events that carry one of
//   them, found in an index of the field's numbers;
// - the literal texts of the "equals", "starts with", "ends with" and
//   "contains" conditions are gathered per event text into one pattern set,
//   which an event scans once for all of them.
// The rule set keeps the per-event state (condition results, scanned texts)
// in the evaluation context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "ioa/engine/text_pattern_set.h"
#include "ioa/engine/value_type.h"

namespace Vexo::Ioa {

struct CompiledRule;
struct ConditionEntry;
class CFunc_IsLike;
class CIValue;
class NodeBase;

// One node of a flattened condition tree.
struct PlanNode {
  enum Kind : uint8_t { kLeaf, kNot, kAnd, kOr, kFalse, kTrue };
  Kind kind = kFalse;
  uint32_t first = 0;   // a leaf's condition slot; an operator's first child
  uint32_t second = 0;  // an operator's second child
};

// How a condition's result is computed.
enum class PlanConditionKind : uint8_t {
  Missing,       // no condition in the slot: false
  Generic,       // the condition's operator function
  TextPatterns,  // from the scan of its event text, when that text holds no NUL
  Number,        // an event number field against a number or a number list
  LookAlike,     // IsLike of a text without side effects, equal to 0 or 1
};

// The comparisons of Number conditions (v the field, p the parameter, both
// at the parameter's width).
enum class NumberTest : uint8_t { Equal, AnyBit, AllBits, Greater, GreaterEqual, Less, LessEqual, InList };

struct PlanCondition {
  const ConditionEntry* entry = nullptr;
  PlanConditionKind kind = PlanConditionKind::Missing;
  uint8_t occurrence = 0;     // TextPatternSet::Occurrence bit that makes a pattern match
  uint32_t source = 0;        // its event text
  uint32_t firstPattern = 0;  // its patterns in PatternIds(): global pattern ids
  uint32_t patternCount = 0;
  bool readsField = false;  // its value reads event field `fieldCode` alone
  uint32_t fieldCode = 0;
  // Number conditions: the field's type, the comparison, the parameter's
  // width mask and the parameter (a list: its elements in NumberList()).
  ValueType fieldType = ValueType::UInt32;
  NumberTest test = NumberTest::Equal;
  uint64_t widthMask = 0;
  uint64_t number = 0;
  uint32_t firstNumber = 0;
  uint32_t numberCount = 0;
  // LookAlike conditions: the value, its tested text (in LikenessSources())
  // and the answer that makes the condition true.
  const CFunc_IsLike* likeness = nullptr;
  uint32_t likenessSource = 0;
  bool likenessWanted = true;
  uint64_t likenessLengths = 0;  // CFunc_IsLike::ReachableLengths
  uint32_t firstReference = 0;   // its references in LikenessReferences()
  uint32_t referenceCount = 0;
};

// What the first look-alike bounds need of a reference, side by side for all
// references of the rule set: its length, the buckets it fills, and the row
// of units needed in common by tested length (shared by references of one
// length and threshold).
struct PlanLikenessReference {
  uint32_t length = 0;
  uint32_t neededRow = 0;
  uint64_t buckets = 0;
};

// One event text that text conditions read, and their patterns.
struct PlanTextSource {
  const ConditionEntry* reader = nullptr;  // a condition whose value reads the text
  bool upper = false;
  bool pure = false;         // reading it has no side effects
  uint32_t patternBase = 0;  // global id of the set's pattern 0
  TextPatternSet patterns;
};

struct PlannedRule {
  CompiledRule* rule = nullptr;
  uint32_t root = 0;  // its tree's root node
};

// One leaf of a rule's tree as a step of its flat program: the condition to
// answer, and where to go on when it is true and when false (a step, or
// the end of the program with the tree's answer). A program visits the
// leaves in the order, and with the short cuts, of the tree's evaluation.
struct PlanStep {
  uint32_t slot = 0;
  uint32_t onTrue = 0;
  uint32_t onFalse = 0;
};
inline constexpr uint32_t kStepAccept = UINT32_MAX;
inline constexpr uint32_t kStepReject = UINT32_MAX - 1;

// A rule as an event of one operation class evaluates it.
struct ClassRule {
  CompiledRule* rule = nullptr;
  uint32_t index = 0;  // the rule's index
  uint32_t root = 0;   // its tree folded for the class
  uint32_t entry = 0;  // the first step of that tree's program
};

// The guarded rules of one class: by the patterns or the field numbers
// that let them through.
struct ClassGuards {
  // A guard found true for the event is true as its condition: the slot of
  // that condition is known with it.
  struct Entry {
    uint32_t pattern;    // global pattern id
    uint8_t occurrence;  // the occurrence it needs
    uint32_t position;   // the rule's place in the class list
    uint32_t slot;       // the guarding condition
  };
  // An event number field, read as its conditions read it (at their type
  // and width), and the places of the rules each of its numbers lets
  // through.
  struct NumberField {
    struct Entry {
      uint64_t number;
      uint32_t position;
      uint32_t slot;
    };
    uint32_t fieldCode = 0;
    ValueType fieldType = ValueType::UInt32;
    uint64_t widthMask = 0;
    std::vector<Entry> byNumber;  // sorted by number, then place

    // The entries of one number, found in an open-addressed table of the
    // distinct numbers (one probe or two, where a search of byNumber takes
    // a dozen steps through memory).
    std::span<const Entry> EntriesOf(uint64_t number) const {
      if (table.empty()) return {};
      for (size_t slot = TableSlot(number);; slot = (slot + 1) & (table.size() - 1)) {
        const Run& run = table[slot];
        if (run.count == 0) return {};
        if (run.number == number) return std::span<const Entry>(byNumber).subspan(run.first, run.count);
      }
    }
    // Builds the table once byNumber is sorted.
    void BuildTable();

   private:
    struct Run {
      uint64_t number = 0;
      uint32_t first = 0;
      uint32_t count = 0;  // 0: an empty slot
    };
    size_t TableSlot(uint64_t number) const {
      return static_cast<size_t>((number * 0x9E3779B97F4A7C15ull) >> tableShift);
    }
    std::vector<Run> table;  // a power of two of slots, at most half full
    uint32_t tableShift = 64;
  };
  std::vector<Entry> byPattern;         // sorted by pattern
  std::vector<uint32_t> unguarded;      // places of the other rules, ascending
  std::vector<uint64_t> unguardedBits;  // the same as bits by place, 64 a word
  // The sources the guards read, each with the places it guards (all of
  // them tried when the event's text cannot be scanned).
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sources;
  std::vector<NumberField> numberFields;

  bool empty() const { return sources.empty() && numberFields.empty(); }
};

class EvaluationPlan {
 public:
  // The highest operation class that runs rules, plus one.
  static constexpr int32_t kClassCount = 36;

  // An empty plan: no rules.
  EvaluationPlan() = default;

  // `rules`: the process rules in evaluation order (null: none);
  // `conditions`: every compiled condition by id; `slotCount`: the number of
  // condition slots.
  EvaluationPlan(const std::vector<CompiledRule*>* rules,
                 const std::unordered_map<uint32_t, ConditionEntry>& conditions, size_t slotCount);

  // The rules to try for an event of the class, in order.
  std::span<const ClassRule> RulesOfClass(int32_t operationClass) const {
    if (operationClass < 0 || operationClass >= kClassCount) return {};
    return m_rulesOfClass[static_cast<size_t>(operationClass)];
  }
  const ClassGuards& GuardsOfClass(int32_t operationClass) const {
    return m_guardsOfClass[static_cast<size_t>(operationClass)];
  }
  const PlannedRule& Rule(uint32_t index) const { return m_rules[index]; }
  const PlanNode& Node(uint32_t index) const { return m_nodes[index]; }
  const PlanStep& Step(uint32_t index) const { return m_steps[index]; }
  const PlanStep* Steps() const { return m_steps.data(); }
  const PlanCondition& Condition(uint32_t slot) const { return m_conditions[slot]; }
  const PlanTextSource& Source(uint32_t source) const { return *m_sources[source]; }
  std::span<const uint64_t> NumberList(const PlanCondition& condition) const {
    return std::span<const uint64_t>(m_numbers).subspan(condition.firstNumber, condition.numberCount);
  }
  std::span<const uint32_t> PatternIds(const PlanCondition& condition) const {
    return std::span<const uint32_t>(m_patternIds).subspan(condition.firstPattern, condition.patternCount);
  }

  size_t SlotCount() const { return m_conditions.size(); }
  size_t SourceCount() const { return m_sources.size(); }
  // The texts look-alike conditions test (each read with Get).
  const std::vector<const CIValue*>& LikenessSources() const { return m_likenessSources; }
  std::span<const PlanLikenessReference> LikenessReferences(const PlanCondition& condition) const {
    return std::span<const PlanLikenessReference>(m_likenessReferences)
        .subspan(condition.firstReference, condition.referenceCount);
  }
  const std::array<uint8_t, 64>& NeededRow(uint32_t row) const { return m_neededRows[row]; }
  size_t PatternCount() const { return m_patternCount; }

 private:
  void ShareEqualConditions();
  uint32_t Flatten(const NodeBase& node, const std::unordered_map<uint32_t, ConditionEntry>& conditions);
  uint32_t AddNode(PlanNode node);
  // Appends the program of a tree that goes on to `onTrue` or `onFalse`
  // when done; answers its first step (or the end a constant tree goes to).
  uint32_t AddSteps(uint32_t node, uint32_t onTrue, uint32_t onFalse);
  void PlanTextConditions();
  void PlanNumberConditions();
  void PlanLikenessConditions();
  void CountGuardNumbers();
  void IndexByClass();
  void GuardClass(int32_t operationClass);

  std::vector<PlannedRule> m_rules;
  std::vector<PlanNode> m_nodes;
  std::vector<PlanStep> m_steps;
  std::vector<PlanCondition> m_conditions;
  std::vector<std::unique_ptr<PlanTextSource>> m_sources;
  std::vector<uint32_t> m_patternIds;
  std::vector<uint64_t> m_numbers;
  std::vector<const CIValue*> m_likenessSources;
  std::vector<PlanLikenessReference> m_likenessReferences;
  std::vector<std::array<uint8_t, 64>> m_neededRows;
  size_t m_patternCount = 0;
  std::vector<uint32_t> m_sharedSlot;  // slot -> the slot whose result it shares
  // Number conditions that can guard a rule: slot -> the share of the
  // distinct numbers their field is compared with that they let through
  // (negative for the other slots).
  std::vector<double> m_numberGuardShare;
  std::array<std::vector<ClassRule>, kClassCount> m_rulesOfClass;
  std::array<ClassGuards, kClassCount> m_guardsOfClass;
};

}  // namespace Vexo::Ioa
