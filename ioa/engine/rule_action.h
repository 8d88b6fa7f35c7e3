// Rule actions: what a rule does each time its condition holds for an event.
//
// Every compiled rule has exactly one action, read from the stream right
// after the rule's condition text:
//   0   remember a text for the evaluation          (wide string)
//   1   report a match                              (16-byte rule id, outputs)
//   2   tag an entity for a time                    (selector, tag id, lifetime s)
//   3   OR flag bits into an entity's flag word     (selector, flag bits)
//   4   remember texts for the evaluation           (wide string list)
//   8   write a diagnostic trace                    (format text, value)
//   9   debugger break point (traced only)          (none)
//   10  add a counted tag                           (selector, id, weight, lifetime s)
//   11  clear a counted tag                         (selector, id)
// Kinds 5, 6 and 7 do not exist and are refused like any other kind.
//
// Selectors: 0 acting process, 1 object of the event, 2 the rule set,
// 3 file of the acting image, 4 file of the target path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ioa/engine/origin.h"
#include "ioa/engine/rule_set_tables.h"
#include "ioa/engine/rule_value.h"
#include "ioa/engine/stream_reader.h"

namespace Vexo::Ioa {

class EvalContext;

// A rule's identity: 16 bytes in stored order.
using RuleId = std::array<uint8_t, 16>;

enum ActionKind : uint32_t {
  kActionText = 0,
  kActionReport = 1,
  kActionTag = 2,
  kActionFlags = 3,
  kActionTexts = 4,
  kActionTrace = 8,
  kActionBreakpoint = 9,
  kActionCountedTag = 10,
  kActionClearCountedTag = 11,
};

// What the loader keeps of every rule besides its tree and action.
struct RuleExtras {
  RuleId identity{};                     // copied from a report action
  uint32_t ruleTypeFlag = 1;             // of the rule-type records before the rule
  std::vector<uint32_t> writtenKeys;     // tag ids, flag bits and counter ids the action writes
  std::vector<uint32_t> usedConditions;  // every condition id of the text, in order, repeats included
};

class CAction {
 public:
  explicit CAction(uint32_t kind) : m_kind(kind) {}
  CAction(const CAction&) = delete;
  CAction& operator=(const CAction&) = delete;
  virtual ~CAction() = default;

  uint32_t Kind() const { return m_kind; }

 private:
  uint32_t m_kind;
};

// Each level adds one argument to its base.
template <class A>
class CAction1 : public CAction {
 public:
  CAction1(uint32_t kind, A first) : CAction(kind), m_first(std::move(first)) {}
  const A& First() const { return m_first; }

 private:
  A m_first;
};

template <class A, class B>
class CAction2 : public CAction1<A> {
 public:
  CAction2(uint32_t kind, A first, B second) : CAction1<A>(kind, std::move(first)), m_second(std::move(second)) {}
  const B& Second() const { return m_second; }

 private:
  B m_second;
};

template <class A, class B, class C>
class CAction3 : public CAction2<A, B> {
 public:
  CAction3(uint32_t kind, A first, B second, C third)
      : CAction2<A, B>(kind, std::move(first), std::move(second)), m_third(std::move(third)) {}
  const C& Third() const { return m_third; }

 private:
  C m_third;
};

template <class A, class B, class C, class D>
class CAction4 : public CAction3<A, B, C> {
 public:
  CAction4(uint32_t kind, A first, B second, C third, D fourth)
      : CAction3<A, B, C>(kind, std::move(first), std::move(second), std::move(third)), m_fourth(std::move(fourth)) {}
  const D& Fourth() const { return m_fourth; }

 private:
  D m_fourth;
};

using ReportOutputs = std::vector<std::shared_ptr<CIValue>>;

using TextAction = CAction1<std::u16string>;                               // 0
using TagAction = CAction3<int32_t, uint32_t, uint32_t>;                   // 2: selector, tag id, lifetime
using SelectorAction = CAction2<int32_t, uint32_t>;                        // 3, 11: selector, bits or id
using TextListAction = CAction1<std::vector<std::u16string>>;              // 4
using TraceAction = CAction2<std::u16string, std::shared_ptr<CIValue>>;    // 8: format, value
using CountedTagAction = CAction4<int32_t, uint32_t, uint32_t, uint32_t>;  // 10: selector, id, weight, lifetime

// 1: id bytes 0-7 and 8-15 (little-endian words), outputs. The id's bytes
// are kept as well, as every report of the rule carries them.
class ReportAction final : public CAction3<uint64_t, uint64_t, ReportOutputs> {
 public:
  ReportAction(uint32_t kind, uint64_t low, uint64_t high, ReportOutputs outputs)
      : CAction3(kind, low, high, std::move(outputs)) {
    for (size_t i = 0; i < 8; ++i) {
      m_id[i] = static_cast<uint8_t>(low >> (8 * i));
      m_id[8 + i] = static_cast<uint8_t>(high >> (8 * i));
    }
  }
  const RuleId& Id() const { return m_id; }

 private:
  RuleId m_id{};
};

// One matched rule, as the report action makes it.
struct MatchReport {
  std::vector<std::pair<std::u16string, std::u16string>> outputs;  // (name, value text), in output order
  OriginSet origins;                                               // the evaluation's origins at the match
  RuleId ruleId{};
};

// Reads one action. `extras` (when given) receives the report's identity
// and the keys that tag, flag and counter actions write. Report actions get
// the outputs "RuleIndex" (only when `indexValue` is not 1), "FileVersion"
// and "RuleType" after their stream outputs. Null for an unknown kind, an
// output or value that cannot be built, or a stream that ends inside the
// action (the reader is then failed).
std::unique_ptr<CAction> ParseAction(StreamReader& reader, IRuleSetTables& tables, RuleExtras* extras,
                                     uint32_t ruleTypeFlag, uint32_t indexValue, uint32_t version);

// Runs an action for the context's event.
void ExecuteRuleAction(EvalContext& context, const CAction& action);

// The text of a trace action: the first "%s" of the format replaced by the
// value's text, nothing else interpreted, at most kRuleTraceTextLimit units.
inline constexpr size_t kRuleTraceTextLimit = 510;
std::u16string FormatRuleTraceText(std::u16string_view format, std::u16string_view argument);

}  // namespace Vexo::Ioa
