#include "ioa/engine/evaluation_plan.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "ioa/engine/computed_values.h"
#include "ioa/engine/data_access.h"
#include "ioa/engine/operation_class.h"
#include "ioa/engine/rule_set.h"

namespace Vexo::Ioa {

namespace {

// ---- operation classes ----------------------------------------------------------

// A condition on the operation class alone: its value is the class and its
// parameter a number or a number list, so its operator reads nothing but the
// operation type.
bool IsClassCondition(const ConditionEntry& entry) {
  const auto* value = dynamic_cast<const CValueFunc<uint32_t>*>(entry.value.get());
  if (value == nullptr || value->Accessor() != &ReadOperationClass) return false;
  switch (entry.parameter->Class()) {
    case ParamClass::Bool:
    case ParamClass::UInt16:
    case ParamClass::UInt32:
    case ParamClass::UInt64:
    case ParamClass::UInt16List:
    case ParamClass::UInt32List:
    case ParamClass::UInt64List:
      return true;
    default:
      return false;
  }
}

// The context in which a class condition is decided for a class: it knows
// the operation type and nothing else (anything else it is asked throws).
class ClassProbe final : public IEvalContext {
 public:
  explicit ClassProbe(uint32_t operationType) : m_operationType(operationType) {}

  uint32_t OperationType() override { return m_operationType; }
  IRuleEvent& Event() override { Refuse(); }
  IControllerServices* Services() override { Refuse(); }
  const std::u16string& GetText(uint32_t, bool) override { Refuse(); }
  uint64_t GetUInt64Value(uint32_t) override { Refuse(); }
  uint64_t GetFieldNumber(uint32_t, ValueType) override { Refuse(); }
  const std::u16string& GetFileName(uint32_t, bool) override { Refuse(); }
  const std::u16string& GetExtension(uint32_t, bool) override { Refuse(); }
  bool InternalNameMatches() override { Refuse(); }
  bool InternalExtensionMatches() override { Refuse(); }
  const std::u16string& GetImageMd5Text(uint32_t, bool) override { Refuse(); }
  uint32_t GetEntityFlags(int32_t) override { Refuse(); }
  TagSet GetTags(int32_t) override { Refuse(); }
  bool HasTag(int32_t, uint32_t) override { Refuse(); }
  uint32_t CountTags(int32_t, uint32_t) override { Refuse(); }
  bool TagSetHolds(CTags&, uint32_t) override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() { throw std::logic_error("a class condition read more than its class"); }

  uint32_t m_operationType;
};

// Some operation type of each class (none for a class no type has).
std::array<std::optional<uint32_t>, EvaluationPlan::kClassCount> TypesOfClasses() {
  std::array<std::optional<uint32_t>, EvaluationPlan::kClassCount> types{};
  for (uint32_t type = 0; type < kOperationLast; ++type) {
    const int32_t operationClass = GetOperationClass(type);
    if (operationClass >= 0 && operationClass < EvaluationPlan::kClassCount && !types[operationClass]) {
      types[operationClass] = type;
    }
  }
  return types;
}

// ---- conditions without side effects ---------------------------------------------

template <class T>
bool IsItem(const CIValue& value) {
  const auto* item = dynamic_cast<const CValueItem<T>*>(&value);
  // Results on field 0 are kept in the process evaluator across events.
  return item != nullptr && item->FieldCode() != kFieldActingProcessKey;
}

template <class T>
bool IsFuncOf(const CIValue& value, std::initializer_list<ValueAccessor<T>> accessors) {
  const auto* func = dynamic_cast<const CValueFunc<T>*>(&value);
  return func != nullptr && std::find(accessors.begin(), accessors.end(), func->Accessor()) != accessors.end();
}

// Whether reading a value only reads the event: no entity created, no
// service asked, no origin added, nothing kept beyond the event.
bool IsPure(const CIValue& value) {
  if (IsItem<bool>(value) || IsItem<uint8_t>(value) || IsItem<uint16_t>(value) || IsItem<int32_t>(value) ||
      IsItem<uint32_t>(value) || IsItem<uint64_t>(value) || IsItem<std::u16string>(value)) {
    return true;
  }
  if (dynamic_cast<const CValueConst*>(&value) != nullptr) return true;
  if (const auto* count = dynamic_cast<const CFunc_Count*>(&value)) return IsPure(count->Inner());
  if (const auto* like = dynamic_cast<const CFunc_IsLike*>(&value)) return IsPure(like->Inner());
  return IsFuncOf<std::u16string>(value, {&ReadSideFileName, &ReadSideExtension, &ReadBufferOperation, &ReadWmiQuery,
                                          &ReadRuleId}) ||
         IsFuncOf<bool>(value, {&ReadIsExePacker, &ReadHasMacros, &ReadIsDriveRemote, &ReadProtocolsMatch,
                                &ReadInternalNameMatch, &ReadInternalExtensionMatch, &ReadIsPublicAddress}) ||
         IsFuncOf<uint32_t>(value, {&ReadZero, &ReadRegistryAction, &ReadOperationClass, &ReadDetectionId}) ||
         IsFuncOf<uint64_t>(value, {&ReadProcessKey});
}

bool IsPureCondition(const ConditionEntry& entry) {
  if (!IsPure(*entry.value)) return false;
  if (entry.parameter->Class() == ParamClass::SecondValue) {
    return IsPure(*static_cast<const CTParam<std::unique_ptr<CIValue>>&>(*entry.parameter).Parameter());
  }
  return entry.parameter->Class() != ParamClass::TagId && entry.parameter->Class() != ParamClass::TagIdList;
}

// A number condition that can guard a rule: a pure comparison of an event
// field with a number or a number list for equality, answered from the
// field's value of the event alone (results of the field the process
// evaluator keeps across events come from its cache instead, and that
// field is not pure).
bool IsNumberGuard(const PlanCondition& condition) {
  return condition.kind == PlanConditionKind::Number &&
         (condition.test == NumberTest::Equal || condition.test == NumberTest::InList) &&
         condition.fieldCode != kFieldActingProcessKey && IsPureCondition(*condition.entry);
}

// The field a guarding number condition reads, as it reads it.
auto NumberGuardFieldKey(const PlanCondition& condition) {
  return std::tuple(condition.fieldCode, condition.fieldType, condition.widthMask);
}

// What a pure condition tests, as bytes: two conditions of the same key give
// the same answer for every event. Empty for conditions that are not keyed.
template <class T>
void AppendBytes(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void AppendText(std::string& key, std::u16string_view text) {
  AppendBytes(key, text.size());
  key.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

template <class T>
bool AppendItemKey(std::string& key, const CIValue& value) {
  const auto* item = dynamic_cast<const CValueItem<T>*>(&value);
  if (item == nullptr) return false;
  key += 'I';
  AppendBytes(key, value.Type());
  AppendBytes(key, item->FieldCode());
  return true;
}

template <class T>
bool AppendFuncKey(std::string& key, const CIValue& value) {
  const auto* func = dynamic_cast<const CValueFunc<T>*>(&value);
  if (func == nullptr) return false;
  key += 'F';
  AppendBytes(key, value.Type());
  AppendBytes(key, reinterpret_cast<uintptr_t>(func->Accessor()));
  AppendBytes(key, func->Argument().side);
  AppendBytes(key, func->Argument().key);
  return true;
}

template <class T>
bool AppendParamKey(std::string& key, const CParam& parameter) {
  if (parameter.Class() != ParamClassOf<T>::kClass) return false;
  const T& held = static_cast<const CTParam<T>&>(parameter).Parameter();
  if constexpr (std::is_same_v<T, std::u16string>) {
    AppendText(key, held);
  } else if constexpr (std::is_same_v<T, std::vector<std::u16string>>) {
    AppendBytes(key, held.size());
    for (const std::u16string& text : held) AppendText(key, text);
  } else if constexpr (std::is_same_v<T, std::vector<uint16_t>> || std::is_same_v<T, std::vector<uint32_t>> ||
                       std::is_same_v<T, std::vector<uint64_t>>) {
    AppendBytes(key, held.size());
    for (const auto number : held) AppendBytes(key, number);
  } else {
    AppendBytes(key, held);
  }
  return true;
}

std::string ConditionKey(const ConditionEntry& entry) {
  std::string key;
  AppendBytes(key, entry.operatorCode);
  const CIValue& value = *entry.value;
  const bool valueKeyed = AppendItemKey<bool>(key, value) || AppendItemKey<uint8_t>(key, value) ||
                          AppendItemKey<uint16_t>(key, value) || AppendItemKey<int32_t>(key, value) ||
                          AppendItemKey<uint32_t>(key, value) || AppendItemKey<uint64_t>(key, value) ||
                          AppendItemKey<std::u16string>(key, value) || AppendFuncKey<std::u16string>(key, value) ||
                          AppendFuncKey<bool>(key, value) || AppendFuncKey<uint32_t>(key, value) ||
                          AppendFuncKey<uint64_t>(key, value);
  if (!valueKeyed) return {};
  const CParam& parameter = *entry.parameter;
  key += static_cast<char>(parameter.Class());
  key += parameter.UpperCase() ? 'U' : 'u';
  const bool parameterKeyed =
      AppendParamKey<bool>(key, parameter) || AppendParamKey<uint16_t>(key, parameter) ||
      AppendParamKey<uint32_t>(key, parameter) || AppendParamKey<uint64_t>(key, parameter) ||
      AppendParamKey<std::vector<uint16_t>>(key, parameter) || AppendParamKey<std::vector<uint32_t>>(key, parameter) ||
      AppendParamKey<std::vector<uint64_t>>(key, parameter) || AppendParamKey<std::u16string>(key, parameter) ||
      AppendParamKey<std::vector<std::u16string>>(key, parameter);
  return parameterKeyed ? key : std::string();
}

// What the class conditions of a tree tell before it is evaluated: False or
// True; Unknown when it depends on conditions without side effects; Open
// when evaluating it may have effects (it must then be evaluated).
enum class Decision { False, True, Unknown, Open };

// ---- text conditions ----------------------------------------------------------------

// Which event text a value reads: the same key, the same text in one event.
struct SourceKey {
  bool computed = false;
  uint32_t fieldCode = 0;
  uintptr_t accessor = 0;
  int32_t side = 0;
  uint32_t key = 0;
  bool upper = false;

  auto Tie() const { return std::tie(computed, fieldCode, accessor, side, key, upper); }
  bool operator<(const SourceKey& other) const { return Tie() < other.Tie(); }
};

std::optional<SourceKey> SourceKeyOf(const CIValue& value, bool upper) {
  if (const auto* item = dynamic_cast<const CValueItem<std::u16string>*>(&value)) {
    return SourceKey{false, item->FieldCode(), 0, 0, 0, upper};
  }
  if (const auto* func = dynamic_cast<const CValueFunc<std::u16string>*>(&value)) {
    return SourceKey{
        true, 0, reinterpret_cast<uintptr_t>(func->Accessor()), func->Argument().side, func->Argument().key, upper};
  }
  return std::nullopt;
}

// The occurrence that makes a pattern of each text operator match.
std::optional<uint8_t> OccurrenceOf(uint32_t operatorCode) {
  switch (operatorCode) {
    case kOperatorEquals:
      return TextPatternSet::kWhole;
    case kOperatorEndsWith:
      return TextPatternSet::kAtEnd;
    case kOperatorStartsWith:
      return TextPatternSet::kAtStart;
    case kOperatorContains:
      return TextPatternSet::kFound;
    default:
      return std::nullopt;
  }
}

// The literal texts a condition compares its value with, when the pattern
// scan answers it exactly: non-empty texts without a NUL (the operators end
// some comparisons at a NUL, and the empty text has answers of its own).
std::optional<std::vector<std::u16string_view>> PatternsOf(const CParam& parameter) {
  std::vector<std::u16string_view> patterns;
  if (parameter.Class() == ParamClass::Text) {
    patterns.push_back(static_cast<const CTParam<std::u16string>&>(parameter).Parameter());
  } else if (parameter.Class() == ParamClass::TextList) {
    for (const std::u16string& element :
         static_cast<const CTParam<std::vector<std::u16string>>&>(parameter).Parameter()) {
      patterns.push_back(element);
    }
  } else {
    return std::nullopt;
  }
  for (std::u16string_view pattern : patterns) {
    if (pattern.empty() || pattern.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  }
  return patterns;
}

}  // namespace

EvaluationPlan::EvaluationPlan(const std::vector<CompiledRule*>* rules,
                               const std::unordered_map<uint32_t, ConditionEntry>& conditions, size_t slotCount)
    : m_conditions(slotCount), m_sharedSlot(slotCount) {
  for (const auto& [id, entry] : conditions) {
    if (entry.slot >= m_conditions.size()) continue;
    PlanCondition& condition = m_conditions[entry.slot];
    condition.entry = &entry;
    condition.kind = PlanConditionKind::Generic;
    condition.readsField = entry.eventFieldCode.has_value();
    condition.fieldCode = entry.eventFieldCode.value_or(0);
  }
  ShareEqualConditions();
  if (rules != nullptr) {
    m_rules.reserve(rules->size());
    for (CompiledRule* rule : *rules) m_rules.push_back({rule, Flatten(*rule->tree, conditions)});
  }
  PlanTextConditions();
  PlanNumberConditions();
  PlanLikenessConditions();
  CountGuardNumbers();
  IndexByClass();
}

// A condition without side effects needs no result of its own for the event:
// the first condition that tests the same thing answers for it. (Conditions
// with effects keep their own: each adds its origins once per event.)
void EvaluationPlan::ShareEqualConditions() {
  std::map<std::string, uint32_t> firstOfKey;
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    m_sharedSlot[slot] = static_cast<uint32_t>(slot);
    const ConditionEntry* entry = m_conditions[slot].entry;
    if (entry == nullptr || !IsPureCondition(*entry)) continue;
    const std::string key = ConditionKey(*entry);
    if (key.empty()) continue;
    m_sharedSlot[slot] = firstOfKey.try_emplace(key, static_cast<uint32_t>(slot)).first->second;
  }
}

uint32_t EvaluationPlan::AddNode(PlanNode node) {
  m_nodes.push_back(node);
  return static_cast<uint32_t>(m_nodes.size() - 1);
}

// The second child's program is laid down first so that the first child's
// steps know where to go on.
uint32_t EvaluationPlan::AddSteps(uint32_t index, uint32_t onTrue, uint32_t onFalse) {
  const PlanNode node = m_nodes[index];
  switch (node.kind) {
    case PlanNode::kLeaf:
      m_steps.push_back({node.first, onTrue, onFalse});
      return static_cast<uint32_t>(m_steps.size() - 1);
    case PlanNode::kNot:
      return AddSteps(node.first, onFalse, onTrue);
    case PlanNode::kAnd:
      return AddSteps(node.first, AddSteps(node.second, onTrue, onFalse), onFalse);
    case PlanNode::kOr:
      return AddSteps(node.first, onTrue, AddSteps(node.second, onTrue, onFalse));
    case PlanNode::kFalse:
      return onFalse;
    case PlanNode::kTrue:
      return onTrue;
  }
  return onFalse;
}

uint32_t EvaluationPlan::Flatten(const NodeBase& node, const std::unordered_map<uint32_t, ConditionEntry>& conditions) {
  PlanNode flat;
  if (const auto* leaf = dynamic_cast<const NodeRule*>(&node)) {
    // A leaf whose condition is missing answers false.
    const auto found = conditions.find(leaf->ConditionId());
    if (found != conditions.end() && found->second.slot < m_conditions.size()) {
      flat.kind = PlanNode::kLeaf;
      flat.first = m_sharedSlot[found->second.slot];
    }
  } else if (const auto* oper = dynamic_cast<const NodeOper*>(&node)) {
    const uint32_t first = Flatten(oper->First(), conditions);
    const uint32_t second = oper->Second() != nullptr ? Flatten(*oper->Second(), conditions) : 0;
    switch (oper->Operator()) {
      case '!':
        flat = {PlanNode::kNot, first, 0};
        break;
      case '&':
        flat = {PlanNode::kAnd, first, second};
        break;
      case '|':
        flat = {PlanNode::kOr, first, second};
        break;
      default:
        break;
    }
  }
  return AddNode(flat);
}

void EvaluationPlan::PlanTextConditions() {
  std::map<SourceKey, uint32_t> sourceOf;
  std::vector<std::vector<uint32_t>> localPatterns(m_conditions.size());
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    PlanCondition& condition = m_conditions[slot];
    // Shared conditions are computed in their first one's slot.
    if (condition.entry == nullptr || m_sharedSlot[slot] != slot) continue;
    const ConditionEntry& entry = *condition.entry;
    const std::optional<uint8_t> occurrence = OccurrenceOf(entry.operatorCode);
    if (!occurrence) continue;
    const std::optional<std::vector<std::u16string_view>> patterns = PatternsOf(*entry.parameter);
    if (!patterns) continue;
    const std::optional<SourceKey> key = SourceKeyOf(*entry.value, entry.parameter->UpperCase());
    if (!key) continue;

    auto [found, added] = sourceOf.try_emplace(*key, static_cast<uint32_t>(m_sources.size()));
    if (added) {
      auto source = std::make_unique<PlanTextSource>();
      source->reader = &entry;
      source->upper = key->upper;
      source->pure = IsPure(*entry.value);
      m_sources.push_back(std::move(source));
    }
    condition.kind = PlanConditionKind::TextPatterns;
    condition.occurrence = *occurrence;
    condition.source = found->second;
    for (std::u16string_view pattern : *patterns) {
      localPatterns[slot].push_back(m_sources[condition.source]->patterns.Add(pattern));
    }
  }

  // Global pattern ids: each source's patterns follow the previous source's.
  uint32_t base = 0;
  std::vector<bool> built(m_sources.size(), false);
  for (size_t index = 0; index < m_sources.size(); ++index) {
    PlanTextSource& source = *m_sources[index];
    source.patternBase = base;
    base += static_cast<uint32_t>(source.patterns.PatternCount());
    built[index] = source.patterns.Build();
  }
  m_patternCount = base;
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    PlanCondition& condition = m_conditions[slot];
    if (condition.kind != PlanConditionKind::TextPatterns) continue;
    // A text whose patterns make too large a table: its conditions compare
    // on their own.
    if (!built[condition.source]) {
      condition.kind = PlanConditionKind::Generic;
      continue;
    }
    condition.firstPattern = static_cast<uint32_t>(m_patternIds.size());
    condition.patternCount = static_cast<uint32_t>(localPatterns[slot].size());
    for (uint32_t local : localPatterns[slot]) m_patternIds.push_back(m_sources[condition.source]->patternBase + local);
  }
}

// The parameter of a Number condition at its width: the scalar, or the list
// into m_numbers.
template <class P>
bool TakeNumberParameter(const CParam& parameter, PlanCondition& condition, std::vector<uint64_t>& numbers) {
  if (parameter.Class() == ParamClassOf<P>::kClass) {
    condition.number = static_cast<const CTParam<P>&>(parameter).Parameter();
    return true;
  }
  if (parameter.Class() == ParamClassOf<std::vector<P>>::kClass) {
    condition.firstNumber = static_cast<uint32_t>(numbers.size());
    for (P element : static_cast<const CTParam<std::vector<P>>&>(parameter).Parameter()) numbers.push_back(element);
    condition.numberCount = static_cast<uint32_t>(numbers.size() - condition.firstNumber);
    condition.test = NumberTest::InList;
    return true;
  }
  return false;
}

// Conditions of an event number field against a number or a number list,
// with the operators the parameter class has: compiled to a comparison on
// the field's value, read once per event.
void EvaluationPlan::PlanNumberConditions() {
  static constexpr NumberTest kTests[] = {NumberTest::Equal,        NumberTest::Equal,   NumberTest::Equal,
                                          NumberTest::AnyBit,       NumberTest::AllBits, NumberTest::Greater,
                                          NumberTest::GreaterEqual, NumberTest::Less,    NumberTest::LessEqual};
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    PlanCondition& condition = m_conditions[slot];
    if (condition.kind != PlanConditionKind::Generic || m_sharedSlot[slot] != slot || !condition.readsField) continue;
    const ConditionEntry& entry = *condition.entry;
    const ValueType type = entry.value->Type();
    if (type == ValueType::Text || type == ValueType::TagSet) continue;
    // Only the pairs that have an operator (the others answer false).
    if (entry.function == &AlwaysFalse) continue;
    const CParam& parameter = *entry.parameter;
    const uint32_t code = entry.operatorCode;
    PlanCondition planned = condition;
    planned.fieldType = type;
    if (code >= std::size(kTests)) continue;
    planned.test = kTests[code];
    bool taken = false;
    if (parameter.Class() == ParamClass::Bool) {
      planned.number = static_cast<const CTParam<bool>&>(parameter).Parameter() ? 1 : 0;
      planned.widthMask = 0xFF;
      taken = true;
    } else if (TakeNumberParameter<uint16_t>(parameter, planned, m_numbers)) {
      planned.widthMask = 0xFFFF;
      taken = true;
    } else if (TakeNumberParameter<uint32_t>(parameter, planned, m_numbers)) {
      planned.widthMask = 0xFFFFFFFF;
      taken = true;
    } else if (TakeNumberParameter<uint64_t>(parameter, planned, m_numbers)) {
      planned.widthMask = ~uint64_t{0};
      taken = true;
    }
    if (!taken) continue;
    planned.kind = PlanConditionKind::Number;
    condition = planned;
  }
}

// The share of a guarding number condition: how many of the distinct
// numbers its field is compared with (by all such conditions of the rule
// set) it lets through. A rule with several guards to choose from takes
// the one of the smallest share: a port before a direction.
void EvaluationPlan::CountGuardNumbers() {
  m_numberGuardShare.assign(m_conditions.size(), -1.0);
  std::map<std::tuple<uint32_t, ValueType, uint64_t>, std::set<uint64_t>> numbersOfField;
  const auto numbersOf = [this](const PlanCondition& condition) {
    return condition.test == NumberTest::InList
               ? std::vector<uint64_t>(NumberList(condition).begin(), NumberList(condition).end())
               : std::vector<uint64_t>{condition.number};
  };
  for (const PlanCondition& condition : m_conditions) {
    if (!IsNumberGuard(condition)) continue;
    const std::vector<uint64_t> numbers = numbersOf(condition);
    numbersOfField[NumberGuardFieldKey(condition)].insert(numbers.begin(), numbers.end());
  }
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    const PlanCondition& condition = m_conditions[slot];
    if (!IsNumberGuard(condition)) continue;
    const std::vector<uint64_t> numbers = numbersOf(condition);
    const size_t distinct = std::set<uint64_t>(numbers.begin(), numbers.end()).size();
    const size_t ofField = numbersOfField[NumberGuardFieldKey(condition)].size();
    m_numberGuardShare[slot] = ofField == 0 ? 0.0 : static_cast<double>(distinct) / static_cast<double>(ofField);
  }
}

// A rule's guard: patterns one of which must occur, or field numbers one of
// which the event must carry, for its tree to be true, where everything the
// tree evaluates before it is found false is without side effects (so that
// not trying it changes nothing): a text condition without effects on a
// text read without any, or a guarding number condition; the guard of the
// first child of an AND or (after a first without effects) of its second,
// patterns before numbers and numbers of the smaller share first, and
// between guards of equal share the one fewer rules of the class test (a
// list of shells that every rule names lets them all through at once; a
// rule's own tokens only that rule); both children's of an OR.
void EvaluationPlan::GuardClass(int32_t operationClass) {
  const std::vector<ClassRule>& list = m_rulesOfClass[static_cast<size_t>(operationClass)];
  ClassGuards& guards = m_guardsOfClass[static_cast<size_t>(operationClass)];
  std::map<uint32_t, std::vector<uint32_t>> placesOfSource;

  // How many rules of the class test each condition slot.
  std::vector<uint32_t> rulesOfSlot(m_conditions.size(), 0);
  std::vector<uint32_t> lastPlaceOfSlot(m_conditions.size(), UINT32_MAX);
  const auto countSlots = [&](const auto& self, uint32_t index, uint32_t position) -> void {
    const PlanNode& node = m_nodes[index];
    switch (node.kind) {
      case PlanNode::kLeaf:
        if (lastPlaceOfSlot[node.first] != position) {
          lastPlaceOfSlot[node.first] = position;
          ++rulesOfSlot[node.first];
        }
        break;
      case PlanNode::kNot:
        self(self, node.first, position);
        break;
      case PlanNode::kAnd:
      case PlanNode::kOr:
        self(self, node.first, position);
        self(self, node.second, position);
        break;
      default:
        break;
    }
  };
  for (uint32_t position = 0; position < list.size(); ++position) countSlots(countSlots, list[position].root, position);

  const auto pureTree = [this](const auto& self, uint32_t index) -> bool {
    const PlanNode& node = m_nodes[index];
    switch (node.kind) {
      case PlanNode::kLeaf:
        return m_conditions[node.first].entry != nullptr && IsPureCondition(*m_conditions[node.first].entry);
      case PlanNode::kNot:
        return self(self, node.first);
      case PlanNode::kAnd:
      case PlanNode::kOr:
        return self(self, node.first) && self(self, node.second);
      case PlanNode::kFalse:
      case PlanNode::kTrue:
        return true;
    }
    return false;
  };
  // A guard's conditions, the share of the field numbers among them
  // (patterns count 0: they stay the preferred guards), and how many rules
  // of the class test them (summed over the conditions).
  struct Guard {
    std::vector<const PlanCondition*> conditions;
    double share = 0;
    size_t reach = 0;
  };
  // Adds the tree's guard to `guard`; false when the tree has none.
  const auto collect = [&](const auto& self, uint32_t index, Guard& guard) -> bool {
    const PlanNode& node = m_nodes[index];
    switch (node.kind) {
      case PlanNode::kLeaf: {
        const PlanCondition& condition = m_conditions[node.first];
        if (condition.kind == PlanConditionKind::TextPatterns && m_sources[condition.source]->pure &&
            IsPureCondition(*condition.entry)) {
          guard.conditions.push_back(&condition);
          guard.reach += rulesOfSlot[node.first];
          return true;
        }
        if (m_numberGuardShare[node.first] >= 0) {
          guard.conditions.push_back(&condition);
          guard.share += m_numberGuardShare[node.first];
          guard.reach += rulesOfSlot[node.first];
          return true;
        }
        return false;
      }
      case PlanNode::kAnd: {
        Guard first;
        Guard second;
        const bool hasFirst = self(self, node.first, first);
        const bool hasSecond = pureTree(pureTree, node.first) && self(self, node.second, second);
        if (!hasFirst && !hasSecond) return false;
        const bool takeFirst = hasFirst && (!hasSecond || first.share < second.share ||
                                            (first.share == second.share && first.reach <= second.reach));
        const Guard& taken = takeFirst ? first : second;
        guard.conditions.insert(guard.conditions.end(), taken.conditions.begin(), taken.conditions.end());
        guard.share += taken.share;
        guard.reach += taken.reach;
        return true;
      }
      case PlanNode::kOr:
        return self(self, node.first, guard) && self(self, node.second, guard);
      case PlanNode::kFalse:
        return true;  // never true: nothing lets it through
      default:
        return false;
    }
  };
  const auto numberFieldOf = [&guards](const PlanCondition& condition) -> ClassGuards::NumberField& {
    for (ClassGuards::NumberField& field : guards.numberFields) {
      if (std::tuple(field.fieldCode, field.fieldType, field.widthMask) == NumberGuardFieldKey(condition)) return field;
    }
    ClassGuards::NumberField& field = guards.numberFields.emplace_back();
    field.fieldCode = condition.fieldCode;
    field.fieldType = condition.fieldType;
    field.widthMask = condition.widthMask;
    return field;
  };
  Guard found;
  for (uint32_t position = 0; position < list.size(); ++position) {
    found = Guard{};
    if (!collect(collect, list[position].root, found)) {
      guards.unguarded.push_back(position);
      continue;
    }
    for (const PlanCondition* guard : found.conditions) {
      const auto slot = static_cast<uint32_t>(guard - m_conditions.data());
      if (guard->kind == PlanConditionKind::Number) {
        std::vector<ClassGuards::NumberField::Entry>& byNumber = numberFieldOf(*guard).byNumber;
        if (guard->test == NumberTest::InList) {
          for (uint64_t number : NumberList(*guard)) byNumber.push_back({number, position, slot});
        } else {
          byNumber.push_back({guard->number, position, slot});
        }
        continue;
      }
      for (uint32_t pattern : PatternIds(*guard)) {
        guards.byPattern.push_back({pattern, guard->occurrence, position, slot});
      }
      std::vector<uint32_t>& places = placesOfSource[guard->source];
      if (places.empty() || places.back() != position) places.push_back(position);
    }
  }
  if (guards.unguarded.size() == list.size()) {
    guards = ClassGuards{};
    return;
  }
  guards.unguardedBits.assign((list.size() + 63) / 64, 0);
  for (uint32_t position : guards.unguarded) guards.unguardedBits[position / 64] |= uint64_t{1} << (position % 64);
  std::sort(guards.byPattern.begin(), guards.byPattern.end(),
            [](const ClassGuards::Entry& a, const ClassGuards::Entry& b) {
              return a.pattern != b.pattern ? a.pattern < b.pattern : a.position < b.position;
            });
  for (ClassGuards::NumberField& field : guards.numberFields) {
    std::sort(field.byNumber.begin(), field.byNumber.end(),
              [](const ClassGuards::NumberField::Entry& a, const ClassGuards::NumberField::Entry& b) {
                return a.number != b.number ? a.number < b.number : a.position < b.position;
              });
    field.BuildTable();
  }
  guards.sources.assign(placesOfSource.begin(), placesOfSource.end());
}

void ClassGuards::NumberField::BuildTable() {
  size_t distinct = 0;
  for (size_t i = 0; i < byNumber.size(); ++i) {
    if (i == 0 || byNumber[i].number != byNumber[i - 1].number) ++distinct;
  }
  size_t slots = 2;
  uint32_t shift = 63;
  while (slots < 2 * distinct) {
    slots *= 2;
    --shift;
  }
  table.assign(slots, Run{});
  tableShift = shift;
  for (size_t first = 0; first < byNumber.size();) {
    size_t end = first;
    while (end < byNumber.size() && byNumber[end].number == byNumber[first].number) ++end;
    size_t slot = TableSlot(byNumber[first].number);
    while (table[slot].count != 0) slot = (slot + 1) & (slots - 1);
    table[slot] = Run{byNumber[first].number, static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)};
    first = end;
  }
}

// IsLike conditions compared with 0 or 1 whose tested text is read without
// side effects: the tested text made ready once per event for all of them.
void EvaluationPlan::PlanLikenessConditions() {
  std::map<SourceKey, uint32_t> sourceOf;
  std::map<std::pair<uint32_t, size_t>, uint32_t> rowOf;  // (threshold, length) -> needed row
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    PlanCondition& condition = m_conditions[slot];
    if (condition.kind != PlanConditionKind::Generic || m_sharedSlot[slot] != slot) continue;
    const ConditionEntry& entry = *condition.entry;
    const auto* like = dynamic_cast<const CFunc_IsLike*>(entry.value.get());
    if (like == nullptr || !like->HasReferences() || !IsPure(like->Inner())) continue;
    if (entry.parameter->Class() != ParamClass::Bool || entry.operatorCode != kOperatorEquals) continue;
    const std::optional<SourceKey> key = SourceKeyOf(like->Inner(), false);
    if (!key) continue;
    const auto [found, added] = sourceOf.try_emplace(*key, static_cast<uint32_t>(m_likenessSources.size()));
    if (added) m_likenessSources.push_back(&like->Inner());
    condition.kind = PlanConditionKind::LookAlike;
    condition.likeness = like;
    condition.likenessSource = found->second;
    condition.likenessLengths = like->ReachableLengths();
    condition.firstReference = static_cast<uint32_t>(m_likenessReferences.size());
    for (const LikenessReference& reference : like->PreparedReferences()) {
      const auto [row, addedRow] =
          rowOf.try_emplace({like->Threshold(), reference.text.size()}, static_cast<uint32_t>(m_neededRows.size()));
      if (addedRow) {
        std::array<uint8_t, 64>& needed = m_neededRows.emplace_back();
        std::copy_n(reference.needed.begin(), needed.size(), needed.begin());
      }
      m_likenessReferences.push_back({static_cast<uint32_t>(reference.text.size()), row->second, reference.buckets});
    }
    condition.referenceCount = static_cast<uint32_t>(m_likenessReferences.size() - condition.firstReference);
    condition.likenessWanted = static_cast<const CTParam<bool>&>(*entry.parameter).Parameter();
  }
}

void EvaluationPlan::IndexByClass() {
  const auto types = TypesOfClasses();
  std::vector<bool> pure(m_conditions.size(), false);
  for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
    pure[slot] = m_conditions[slot].entry != nullptr && IsPureCondition(*m_conditions[slot].entry);
  }
  for (int32_t operationClass = 0; operationClass < kClassCount; ++operationClass) {
    std::vector<ClassRule>& list = m_rulesOfClass[static_cast<size_t>(operationClass)];
    const std::optional<uint32_t> type = types[static_cast<size_t>(operationClass)];
    // Each condition decided once for the class.
    std::vector<Decision> decided(m_conditions.size(), Decision::Open);
    if (type) {
      ClassProbe probe(*type);
      for (size_t slot = 0; slot < m_conditions.size(); ++slot) {
        const ConditionEntry* entry = m_conditions[slot].entry;
        if (entry == nullptr) continue;
        if (pure[slot]) decided[slot] = Decision::Unknown;
        if (!IsClassCondition(*entry)) continue;
        try {
          decided[slot] = entry->function(probe, *entry->parameter, *entry->value) ? Decision::True : Decision::False;
        } catch (const std::logic_error&) {
          // Read more than the class: decided at evaluation like the others.
        }
      }
    }
    // The tree walked in its evaluation order: a rule whose tree is False
    // whatever its conditions without effects say, before it reaches one
    // with effects, cannot match and leaves no trace.
    const auto decide = [&](const auto& self, uint32_t index) -> Decision {
      const PlanNode& node = m_nodes[index];
      switch (node.kind) {
        case PlanNode::kLeaf:
          return decided[node.first];
        case PlanNode::kNot: {
          const Decision inner = self(self, node.first);
          if (inner == Decision::True) return Decision::False;
          if (inner == Decision::False) return Decision::True;
          return inner;
        }
        case PlanNode::kAnd:
        case PlanNode::kOr: {
          // The value that ends the evaluation after the first child.
          const Decision ends = node.kind == PlanNode::kAnd ? Decision::False : Decision::True;
          const Decision first = self(self, node.first);
          if (first == ends || first == Decision::Open) return first;
          const Decision second = self(self, node.second);
          if (first != Decision::Unknown || second == Decision::Open) return second;
          // Unknown first: the second decides only when it ends the
          // evaluation the same way.
          return second == ends ? ends : Decision::Unknown;
        }
        case PlanNode::kFalse:
          return Decision::False;
        case PlanNode::kTrue:
          return Decision::True;
      }
      return Decision::Open;
    };
    // The tree with its class conditions replaced by their answers; a
    // constant child is dropped only when dropping it keeps the order and
    // the effects of the others.
    const auto fold = [&](const auto& self, uint32_t index) -> uint32_t {
      const PlanNode node = m_nodes[index];
      switch (node.kind) {
        case PlanNode::kLeaf:
          if (decided[node.first] == Decision::True) return AddNode({PlanNode::kTrue, 0, 0});
          if (decided[node.first] == Decision::False) return AddNode({PlanNode::kFalse, 0, 0});
          return index;
        case PlanNode::kNot: {
          const uint32_t inner = self(self, node.first);
          const PlanNode::Kind kind = m_nodes[inner].kind;
          if (kind == PlanNode::kTrue || kind == PlanNode::kFalse) {
            return AddNode({kind == PlanNode::kTrue ? PlanNode::kFalse : PlanNode::kTrue, 0, 0});
          }
          return inner == node.first ? index : AddNode({PlanNode::kNot, inner, 0});
        }
        case PlanNode::kAnd:
        case PlanNode::kOr: {
          const PlanNode::Kind ends = node.kind == PlanNode::kAnd ? PlanNode::kFalse : PlanNode::kTrue;
          const PlanNode::Kind passes = node.kind == PlanNode::kAnd ? PlanNode::kTrue : PlanNode::kFalse;
          const uint32_t first = self(self, node.first);
          if (m_nodes[first].kind == ends) return first;
          if (m_nodes[first].kind == passes) return self(self, node.second);
          const uint32_t second = self(self, node.second);
          // The first child's answer is the node's when the second passes.
          if (m_nodes[second].kind == passes) return first;
          if (first == node.first && second == node.second) return index;
          return AddNode({node.kind, first, second});
        }
        case PlanNode::kFalse:
        case PlanNode::kTrue:
          return index;
      }
      return index;
    };
    for (const PlannedRule& rule : m_rules) {
      if (!type) {
        list.push_back({rule.rule, rule.rule->index, rule.root, 0});
        continue;
      }
      if (decide(decide, rule.root) == Decision::False) continue;
      list.push_back({rule.rule, rule.rule->index, fold(fold, rule.root), 0});
    }
    for (ClassRule& planned : list) planned.entry = AddSteps(planned.root, kStepAccept, kStepReject);
    GuardClass(operationClass);
  }
}

}  // namespace Vexo::Ioa
