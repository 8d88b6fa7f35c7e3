/*
 * Reads each rule action from the compiled rule stream and later runs it against an evaluation.
 * One table row per action kind pairs a reader with a runner, and both ParseAction and
 * ExecuteRuleAction find that row by a linear search on the kind. ParseAction bundles its
 * arguments into an ActionReadState for the reader, which builds the action and records the keys
 * it writes into the caller's RuleExtras. Each runner static_casts to the concrete type that its
 * row's reader built, so a kind's reader and runner must stay paired in the same row.
 */
#include "ioa/engine/rule_action.h"

#include "ioa/engine/engine_trace.h"
#include "ioa/engine/evaluation_context.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {

namespace {

// What the readers of actions need from the rule reader.
struct ActionReadState {
  // Used for the values inside report and trace outputs, always through an OutputTables wrapper.
  IRuleSetTables& tables;
  // May be null, in which case no identity or written keys are recorded.
  RuleExtras* extras;
  uint32_t ruleTypeFlag;
  uint32_t indexValue;
  uint32_t version;

  // Appends in read order and keeps repeats, so a rule that writes the same key twice lists it
  // twice.
  void NoteWrittenKey(uint32_t key) const {
    if (extras != nullptr) extras->writtenKeys.push_back(key);
  }
};

// Report outputs are values, not conditions: one that reads a counted tag
// or a tag does not join that key's readers.
class OutputTables final : public IRuleSetTables {
 public:
  // Copies of named lists still go to the real tables; only reader registrations are dropped.
  explicit OutputTables(IRuleSetTables& tables) : m_tables(tables) {}
  bool CopyNamedList(uint32_t listId, std::vector<std::u16string>& out) override {
    return m_tables.CopyNamedList(listId, out);
  }
  // Deliberately empty, so a value parsed as an output never makes its rule a reader of that key.
  void AddKeyReader(uint32_t, uint32_t) override {}

 private:
  IRuleSetTables& m_tables;
};

// The outputs that every report action carries after its stream outputs.
constexpr std::u16string_view kOutputRuleIndex = u"RuleIndex";
constexpr std::u16string_view kOutputFileVersion = u"FileVersion";
constexpr std::u16string_view kOutputRuleType = u"RuleType";
// A rule whose index value equals this gets no RuleIndex output.
constexpr uint32_t kDefaultIndexValue = 1;

void TraceValueMissing(uint32_t kind) {
  EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceActionValueMissing,
                        "action of kind {}: a value cannot be built", kind);
}

// Byte offset+i lands in bits 8i to 8i+7; bytes 01 02 00 00 00 00 00 00 give 0x0201. Offset must
// be 0 or 8 so that offset+7 stays inside the 16 bytes. ReportAction's constructor splits the
// words back into the same byte order.
uint64_t LittleEndianWord(const RuleId& id, size_t offset) {
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) word |= uint64_t{id[offset + i]} << (8 * i);
  return word;
}

// ---- readers ------------------------------------------------------------------

std::unique_ptr<CAction> ReadText(StreamReader& reader, uint32_t kind, const ActionReadState&) {
  std::u16string text;
  if (!reader.ReadStreamWString(text)) return nullptr;
  return std::make_unique<TextAction>(kind, std::move(text));
}

std::unique_ptr<CAction> ReadTexts(StreamReader& reader, uint32_t kind, const ActionReadState&) {
  std::vector<std::u16string> texts;
  if (!reader.ReadWStringList(texts)) return nullptr;
  return std::make_unique<TextListAction>(kind, std::move(texts));
}

// Reads the 16 id bytes, an output count, then that many values. The reserve of count+3 leaves
// room for the fixed outputs; with count 2 and index value 1 the report ends with 4 outputs: 2
// stream values, FileVersion, RuleType.
std::unique_ptr<CAction> ReadReport(StreamReader& reader, uint32_t kind, const ActionReadState& state) {
  RuleId id{};
  uint32_t count = 0;
  if (!reader.ReadBytes(id) || !reader.ReadUInt32(count)) return nullptr;
  // Each output takes at least one byte: a count beyond what is left cannot
  // be met, and nothing is reserved for it.
  if (count > reader.Remaining()) return nullptr;

  OutputTables outputTables(state.tables);
  ReportOutputs outputs;
  outputs.reserve(count + 3);
  for (uint32_t i = 0; i < count; ++i) {
    // Parsed at depth 0 through OutputTables, so outputs may read tags without registering the
    // rule as a reader.
    std::unique_ptr<CIValue> value = ParseValue(reader, outputTables, 0);
    // The bytes after an output that cannot be read have no known start:
    // the report cannot be built.
    if (!value) {
      TraceValueMissing(kind);
      return nullptr;
    }
    outputs.push_back(std::move(value));
  }
  if (state.indexValue != kDefaultIndexValue) {
    outputs.push_back(std::make_shared<CValueConst>(kOutputRuleIndex, state.indexValue));
  }
  outputs.push_back(std::make_shared<CValueConst>(kOutputFileVersion, state.version));
  outputs.push_back(std::make_shared<CValueConst>(kOutputRuleType, state.ruleTypeFlag));
  // The identity is only written once every output was built, so a refused report leaves extras
  // untouched.
  if (state.extras != nullptr) state.extras->identity = id;
  return std::make_unique<ReportAction>(kind, LittleEndianWord(id, 0), LittleEndianWord(id, 8), std::move(outputs));
}

// The selector is stored as signed: a stream value of 0xFFFFFFFF becomes -1, and TargetOf then
// finds no entity, so the tag is never set.
std::unique_ptr<CAction> ReadTag(StreamReader& reader, uint32_t kind, const ActionReadState& state) {
  uint32_t selector = 0;
  uint32_t tagId = 0;
  uint32_t lifetime = 0;
  if (!reader.ReadUInt32(selector) || !reader.ReadUInt32(tagId) || !reader.ReadUInt32(lifetime)) return nullptr;
  // The tag id counts as a written key only after all three fields were read.
  state.NoteWrittenKey(tagId);
  return std::make_unique<TagAction>(kind, static_cast<int32_t>(selector), tagId, lifetime);
}

// Kinds 3 (flag bits) and 11 (counted-tag id).
std::unique_ptr<CAction> ReadSelectorAction(StreamReader& reader, uint32_t kind, const ActionReadState& state) {
  uint32_t selector = 0;
  uint32_t argument = 0;
  if (!reader.ReadUInt32(selector) || !reader.ReadUInt32(argument)) return nullptr;
  state.NoteWrittenKey(argument);
  return std::make_unique<SelectorAction>(kind, static_cast<int32_t>(selector), argument);
}

std::unique_ptr<CAction> ReadCountedTag(StreamReader& reader, uint32_t kind, const ActionReadState& state) {
  uint32_t selector = 0;
  uint32_t id = 0;
  uint32_t weight = 0;
  uint32_t lifetime = 0;
  if (!reader.ReadUInt32(selector) || !reader.ReadUInt32(id) || !reader.ReadUInt32(weight) ||
      !reader.ReadUInt32(lifetime)) {
    return nullptr;
  }
  state.NoteWrittenKey(id);
  return std::make_unique<CountedTagAction>(kind, static_cast<int32_t>(selector), id, weight, lifetime);
}

std::unique_ptr<CAction> ReadTrace(StreamReader& reader, uint32_t kind, const ActionReadState& state) {
  std::u16string format;
  if (!reader.ReadStreamWString(format)) return nullptr;
  OutputTables outputTables(state.tables);
  std::unique_ptr<CIValue> value = ParseValue(reader, outputTables, 0);
  if (!value) {
    TraceValueMissing(kind);
    return nullptr;
  }
  // The value becomes shared to match TraceAction's second argument type.
  return std::make_unique<TraceAction>(kind, std::move(format), std::shared_ptr<CIValue>(std::move(value)));
}

// Reads nothing from the stream; the plain CAction is never cast by its runner.
std::unique_ptr<CAction> ReadBreakpoint(StreamReader&, uint32_t kind, const ActionReadState&) {
  return std::make_unique<CAction>(kind);
}

// ---- runners ------------------------------------------------------------------

void RunText(EvalContext& context, const CAction& action) {
  context.EvaluationTexts().insert(static_cast<const TextAction&>(action).First());
}

void RunTexts(EvalContext& context, const CAction& action) {
  for (const std::u16string& text : static_cast<const TextListAction&>(action).First()) {
    context.EvaluationTexts().insert(text);
  }
}

// Each output's text is computed now, in this context, so the report holds values as of the match
// rather than references to them.
void RunReport(EvalContext& context, const CAction& action) {
  const auto& report = static_cast<const ReportAction&>(action);
  MatchReport match;
  match.outputs.reserve(report.Third().size());
  for (const std::shared_ptr<CIValue>& output : report.Third()) {
    match.outputs.emplace_back(std::u16string(output->Name()), output->ToText(context));
  }
  // Origins are copied at the moment of the match; later changes to the context do not reach the
  // report.
  match.origins = context.Origins();
  match.ruleId = report.Id();
  context.AddReport(std::move(match));
}

// A negative selector never reaches the context; a non-negative one may still yield null, which
// every runner treats as nothing to do.
CEntity* TargetOf(EvalContext& context, int32_t selector) {
  return selector < 0 ? nullptr : context.GetTargetEntity(static_cast<uint32_t>(selector));
}

void RunTag(EvalContext& context, const CAction& action) {
  const auto& tag = static_cast<const TagAction&>(action);
  if (CEntity* entity = TargetOf(context, tag.First())) {
    SetTag(*entity, tag.Second(), ExpiryFromLifetime(tag.Third(), context.Now()), context.Origins());
  }
}

void RunFlags(EvalContext& context, const CAction& action) {
  const auto& flags = static_cast<const SelectorAction&>(action);
  if (CEntity* entity = TargetOf(context, flags.First())) entity->AddFlags(flags.Second());
}

void RunCountedTag(EvalContext& context, const CAction& action) {
  const auto& counted = static_cast<const CountedTagAction&>(action);
  // Creates the entity's counted-tag store on first use.
  if (CEntity* entity = TargetOf(context, counted.First())) {
    entity->GetOrCreateCountedTags().AddCountedTag(counted.Second(), counted.Third(),
                                                   ExpiryFromLifetime(counted.Fourth(), context.Now()),
                                                   context.Origins());
  }
}

void RunClearCountedTag(EvalContext& context, const CAction& action) {
  const auto& clear = static_cast<const SelectorAction&>(action);
  CEntity* entity = TargetOf(context, clear.First());
  // Clearing never creates a store: an entity without one has nothing to clear.
  CountedTagStore* store = entity != nullptr ? entity->CountedTags() : nullptr;
  if (store != nullptr) store->ClearCountedTag(clear.Second());
}

// The format text comes from the stream: it is never handed to a formatter.
void RunTrace(EvalContext& context, const CAction& action) {
  // Returning early skips computing the value's text when verbose evaluation tracing is off.
  if (!EngineTrace().IsEnabled(kTraceFlagEvaluation, Os::kTraceLevelVerbose)) return;
  const auto& trace = static_cast<const TraceAction&>(action);
  EngineTrace().Message(kTraceFlagEvaluation, Os::kTraceLevelVerbose, kTraceRuleTrace, "{}",
                        FormatRuleTraceText(trace.First(), trace.Second()->ToText(context)));
}

// A break point chosen by the stream could end the host when no debugger is
// attached: it is only traced.
void RunBreakpoint(EvalContext&, const CAction&) {
  EngineTrace().Message(kTraceFlagEvaluation, Os::kTraceLevelVerbose, kTraceRuleBreakpoint,
                        "a rule asked for a debugger break; ignored");
}

using ActionReader = std::unique_ptr<CAction> (*)(StreamReader& reader, uint32_t kind, const ActionReadState& state);
using ActionRunner = void (*)(EvalContext& context, const CAction& action);

struct ActionKindRow {
  uint32_t kind;
  ActionReader read;
  ActionRunner run;
};

// clang-format off
constexpr ActionKindRow kActionKinds[] = {
  {kActionText,            &ReadText,           &RunText},
  {kActionReport,          &ReadReport,         &RunReport},
  {kActionTag,             &ReadTag,            &RunTag},
  {kActionFlags,           &ReadSelectorAction, &RunFlags},
  {kActionTexts,           &ReadTexts,          &RunTexts},
  {kActionTrace,           &ReadTrace,          &RunTrace},
  {kActionBreakpoint,      &ReadBreakpoint,     &RunBreakpoint},
  {kActionCountedTag,      &ReadCountedTag,     &RunCountedTag},
  {kActionClearCountedTag, &ReadSelectorAction, &RunClearCountedTag},
};
// clang-format on

const ActionKindRow* FindActionKind(uint32_t kind) {
  // Kinds in the table are distinct, so the first match is the only one.
  for (const ActionKindRow& row : kActionKinds) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CAction> ParseAction(StreamReader& reader, IRuleSetTables& tables, RuleExtras* extras,
                                     uint32_t ruleTypeFlag, uint32_t indexValue, uint32_t version) {
  uint32_t kind = 0;
  if (!reader.ReadUInt32(kind)) return nullptr;
  const ActionKindRow* row = FindActionKind(kind);
  if (row == nullptr) {
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceUnknownActionKind, "unknown action kind {}",
                          kind);
    return nullptr;
  }
  // The state refers to the caller's tables and extras for the duration of this read only.
  const ActionReadState state{tables, extras, ruleTypeFlag, indexValue, version};
  std::unique_ptr<CAction> action = row->read(reader, kind, state);
  // A reader may hand back an action while the stream reader has recorded a failure; such an
  // action is discarded.
  return reader.Failed() ? nullptr : std::move(action);
}

void ExecuteRuleAction(EvalContext& context, const CAction& action) {
  // An action whose kind has no row does nothing.
  if (const ActionKindRow* row = FindActionKind(action.Kind())) row->run(context, action);
}

// Only the first "%s" is replaced: format "pid %s %s" with argument "42" gives "pid 42 %s".
// Without "%s" the format is used as it stands and the argument is dropped.
std::u16string FormatRuleTraceText(std::u16string_view format, std::u16string_view argument) {
  std::u16string text;
  const size_t place = format.find(u"%s");
  if (place == std::u16string_view::npos) {
    text = format;
  } else {
    text.reserve(format.size() + argument.size());
    // place+2 never passes the end, as find located both units of "%s".
    text.append(format.substr(0, place)).append(argument).append(format.substr(place + 2));
  }
  // A 600-unit text is cut to 510 units; if unit 510 is a high surrogate, the result is 509 units.
  if (text.size() > kRuleTraceTextLimit) {
    text.resize(kRuleTraceTextLimit);
    // Never end on the first half of a surrogate pair.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  return text;
}

}  // namespace Vexo::Ioa
