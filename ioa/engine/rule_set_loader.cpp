// Compiling a signature stream into a rule set.
//
// The stream is a sequence of records {u32 type; u32 payload length L; L
// payload bytes}. Each record's reader gets exactly its payload, and the next
// record starts after the payload whatever the reader consumed: a payload may
// carry more than its reader knows. Record types:
//   0    condition: u32 id; value reference; u32 operator word; u32 parameter
//        kind; parameter
//   1    rule: string condition text; action
//   2    named list: u32 id; wide string list (replaces a list of that id)
//   3    version: u32 version; u32 flag (1 goes on, anything else ends the
//        load); u32 (not used)
//   10   rule-type flag 0 for the rules that follow
//   11   rule-type flag 1 for the rules that follow
//   20   u32 index value for the rules that follow
//   254  end of stream
//   255  skipped silently; any other type is skipped and traced
#include "ioa/engine/engine_trace.h"
#include "ioa/engine/rule_set.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {

namespace {

template <class T>
bool TakeItemFieldCode(const CIValue& value, std::optional<uint32_t>& code) {
  const auto* item = dynamic_cast<const CValueItem<T>*>(&value);
  if (item != nullptr) code = item->FieldCode();
  return item != nullptr;
}

// The event field that a plain event-field value reads; none for the others.
std::optional<uint32_t> EventFieldCodeOf(const CIValue& value) {
  std::optional<uint32_t> code;
  if (value.Origin() == ValueOrigin::EventField) {
    static_cast<void>(TakeItemFieldCode<std::u16string>(value, code) || TakeItemFieldCode<uint64_t>(value, code) ||
                      TakeItemFieldCode<uint32_t>(value, code) || TakeItemFieldCode<int32_t>(value, code) ||
                      TakeItemFieldCode<uint16_t>(value, code) || TakeItemFieldCode<uint8_t>(value, code) ||
                      TakeItemFieldCode<bool>(value, code));
  }
  return code;
}

void TraceMalformed(uint32_t type) {
  EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceRecordMalformed,
                        "record of type {} ends inside its payload", type);
}

enum RecordType : uint32_t {
  kRecordCondition = 0,
  kRecordRule = 1,
  kRecordNamedList = 2,
  kRecordVersion = 3,
  kRecordRuleTypeZero = 10,
  kRecordRuleTypeOne = 11,
  kRecordIndex = 20,
  kRecordEnd = 254,
  kRecordSkip = 255,
};

constexpr uint32_t kVersionGoesOn = 1;

}  // namespace

// What a load keeps from record to record.
struct CSystem::LoaderState {
  uint32_t version = 0;
  uint32_t ruleTypeFlag = 1;
  uint32_t indexValue = 1;
};

// clang-format off
const CSystem::RecordRow CSystem::kRecordHandlers[] = {
  {kRecordCondition,    &CSystem::LoadConditionRecord},
  {kRecordRule,         &CSystem::LoadRuleRecord},
  {kRecordNamedList,    &CSystem::LoadNamedListRecord},
  {kRecordVersion,      &CSystem::LoadVersionRecord},
  {kRecordRuleTypeZero, &CSystem::LoadRuleTypeZeroRecord},
  {kRecordRuleTypeOne,  &CSystem::LoadRuleTypeOneRecord},
  {kRecordIndex,        &CSystem::LoadIndexRecord},
  {kRecordEnd,          &CSystem::LoadEndRecord},
  {kRecordSkip,         &CSystem::SkipRecord},
};
// clang-format on

std::optional<uint32_t> CSystem::ReadSignatureStream(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) size = 0;
  StreamReader stream(bytes, bytes + size);
  LoaderState state;
  for (;;) {
    uint32_t type = 0;
    uint32_t length = 0;
    StreamReader payload;
    // Running out of bytes before an end record, or a record that crosses
    // the end of the bytes, is a truncated stream.
    if (stream.AtEnd() || !stream.ReadUInt32(type) || !stream.ReadUInt32(length) ||
        !stream.TakeReader(length, payload)) {
      EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelError, kTraceStreamTruncated,
                            "signature stream truncated after {} of {} bytes", size - stream.Remaining(), size);
      return std::nullopt;
    }

    RecordHandler handler = nullptr;
    for (const RecordRow& row : kRecordHandlers) {
      if (row.type == type) handler = row.handler;
    }
    if (handler == nullptr) {
      EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceUnknownRecordType,
                            "record of unknown type {} ({} bytes) skipped", type, length);
      continue;
    }
    switch ((this->*handler)(payload, state)) {
      case RecordOutcome::Continue:
        break;
      case RecordOutcome::End:
        return state.version;
      case RecordOutcome::Fail:
        return std::nullopt;
    }
  }
}

CSystem::RecordOutcome CSystem::LoadConditionRecord(StreamReader& payload, LoaderState&) {
  uint32_t conditionId = 0;
  if (!payload.ReadUInt32(conditionId)) {
    TraceMalformed(kRecordCondition);
    return RecordOutcome::Continue;
  }
  uint32_t cost = 0;
  uint32_t width = 0;
  std::unique_ptr<CIValue> value = ParseValue(payload, *this, conditionId, &cost, &width);
  uint32_t word = 0;
  uint32_t kind = 0;
  if (!value || !payload.ReadUInt32(word) || !payload.ReadUInt32(kind)) {
    if (payload.Failed()) TraceMalformed(kRecordCondition);
    return RecordOutcome::Continue;
  }
  // Bit 0x80 asks for a case-sensitive comparison; without it texts are
  // compared upper-cased.
  const bool caseFlag = (word & kCaseSensitiveBit) == 0;
  std::unique_ptr<CParam> parameter = ParseParam(payload, kind, caseFlag, width, conditionId, *this);
  if (!parameter || payload.Failed()) {
    if (payload.Failed()) TraceMalformed(kRecordCondition);
    return RecordOutcome::Continue;
  }
  StoreCondition(conditionId, std::move(value), std::move(parameter), word & ~kCaseSensitiveBit, cost);
  return RecordOutcome::Continue;
}

void CSystem::StoreCondition(uint32_t conditionId, std::unique_ptr<CIValue> value, std::unique_ptr<CParam> parameter,
                             uint32_t operatorCode, uint32_t cost) {
  const auto slot = static_cast<uint32_t>(m_conditions.size());
  auto [entry, added] = m_conditions.try_emplace(conditionId);
  if (added) {
    entry->second.slot = slot;
    entry->second.conditionId = conditionId;
  }
  // A condition of an id seen before replaces it; the old parameter and value
  // are released here.
  entry->second.function = SelectOperator(operatorCode, *parameter);
  entry->second.operatorCode = operatorCode;
  entry->second.eventFieldCode = EventFieldCodeOf(*value);
  entry->second.parameter = std::move(parameter);
  entry->second.value = std::move(value);
  m_conditionCosts[conditionId] = cost;
}

CSystem::RecordOutcome CSystem::LoadRuleRecord(StreamReader& payload, LoaderState& state) {
  ParseRule(payload, state.ruleTypeFlag, state.indexValue, state.version);
  return RecordOutcome::Continue;
}

void CSystem::ParseRule(StreamReader& payload, uint32_t ruleTypeFlag, uint32_t indexValue, uint32_t version) {
  auto extras = std::make_unique<RuleExtras>();
  std::string text;
  if (!payload.ReadStreamString(text)) {
    TraceMalformed(kRecordRule);
    return;
  }
  std::unique_ptr<CAction> action = ParseAction(payload, *this, extras.get(), ruleTypeFlag, indexValue, version);
  if (!action || payload.Failed()) {
    if (payload.Failed()) TraceMalformed(kRecordRule);
    return;
  }
  std::unique_ptr<NodeBase> tree = ParseConditionExpression(text, m_conditionCosts, &extras->usedConditions);
  if (!tree) return;

  const uint32_t ruleIndex = m_nextRuleIndex;
  for (uint32_t conditionId : extras->usedConditions) m_conditionDependencies[conditionId].rules.push_back(ruleIndex);
  for (uint32_t key : extras->writtenKeys) m_keyDependencies[key].writerRules.push_back(ruleIndex);
  extras->ruleTypeFlag = ruleTypeFlag;

  auto rule = std::make_unique<CompiledRule>(ruleIndex, std::move(tree), std::move(action), std::move(extras));
  CompiledRule* compiled = rule.get();
  m_rules.push_back(std::move(rule));
  // Every rule runs on the acting process's entity.
  m_rulesByKind[kEntityProcess].push_back(compiled);
  ++m_nextRuleIndex;
}

CSystem::RecordOutcome CSystem::LoadNamedListRecord(StreamReader& payload, LoaderState&) {
  uint32_t listId = 0;
  std::vector<std::u16string> list;
  if (!payload.ReadUInt32(listId) || !payload.ReadWStringList(list)) {
    TraceMalformed(kRecordNamedList);
    return RecordOutcome::Continue;
  }
  size_t bytes = list.size() * sizeof(std::u16string);
  for (const std::u16string& text : list) bytes += text.size() * sizeof(char16_t);
  m_namedListCopyBytes[listId] = bytes;
  m_namedLists[listId] = std::move(list);
  return RecordOutcome::Continue;
}

// A version or index record that cannot be read leaves the rules after it
// without their settings: the load fails.
CSystem::RecordOutcome CSystem::LoadVersionRecord(StreamReader& payload, LoaderState& state) {
  uint32_t version = 0;
  uint32_t flag = 0;
  uint32_t unused = 0;
  if (!payload.ReadUInt32(version) || !payload.ReadUInt32(flag) || !payload.ReadUInt32(unused)) {
    TraceMalformed(kRecordVersion);
    return RecordOutcome::Fail;
  }
  state.version = version;
  return flag == kVersionGoesOn ? RecordOutcome::Continue : RecordOutcome::End;
}

CSystem::RecordOutcome CSystem::LoadRuleTypeZeroRecord(StreamReader&, LoaderState& state) {
  state.ruleTypeFlag = 0;
  return RecordOutcome::Continue;
}

CSystem::RecordOutcome CSystem::LoadRuleTypeOneRecord(StreamReader&, LoaderState& state) {
  state.ruleTypeFlag = 1;
  return RecordOutcome::Continue;
}

CSystem::RecordOutcome CSystem::LoadIndexRecord(StreamReader& payload, LoaderState& state) {
  if (!payload.ReadUInt32(state.indexValue)) {
    TraceMalformed(kRecordIndex);
    return RecordOutcome::Fail;
  }
  return RecordOutcome::Continue;
}

CSystem::RecordOutcome CSystem::LoadEndRecord(StreamReader&, LoaderState&) { return RecordOutcome::End; }

CSystem::RecordOutcome CSystem::SkipRecord(StreamReader&, LoaderState&) { return RecordOutcome::Continue; }

}  // namespace Vexo::Ioa
