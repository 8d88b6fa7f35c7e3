// The IOA rule engine's hot paths: condition trees, compiled conditions,
// look-alike similarity and regular expressions.
#include <benchmark/benchmark.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ioa/engine/condition_tree.h"
#include "ioa/engine/likeness.h"
#include "ioa/engine/rule_operators.h"
#include "ioa/engine/rule_regex.h"
#include "ioa/engine/tests/stream_writer.h"
#include "ioa/engine/tests/test_eval_context.h"
#include "ioa/engine/tests/test_fakes.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {
namespace {

using Testing::FakeRuleSetTables;
using Testing::StreamWriter;
using Testing::TestEvalContext;
using Testing::TestEvent;

// Reports time per item as "ns_per_condition" and the like.
void PerItem(benchmark::State& state, const char* name, double itemsPerIteration) {
  state.counters[name] = benchmark::Counter(itemsPerIteration, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

// ---- condition trees -----------------------------------------------------------

class TableResults final : public IConditionResults {
 public:
  explicit TableResults(std::vector<bool> results) : m_results(std::move(results)) {}
  bool EvaluateCondition(uint32_t conditionId) override { return m_results[conditionId]; }

 private:
  std::vector<bool> m_results;
};

// A tree of n conditions joined by one operator, all of them evaluated:
// every condition true under '&', every one false under '|'.
void BM_ConditionTree(benchmark::State& state, char joiner) {
  const auto count = static_cast<uint32_t>(state.range(0));
  ConditionCostMap costs;
  std::string text;
  for (uint32_t id = 1; id <= count; ++id) {
    costs[id] = 1 + id % 7;
    if (id > 1) text += joiner;
    text += std::to_string(id);
  }
  const std::unique_ptr<NodeBase> tree = ParseConditionExpression(text, costs);
  TableResults results(std::vector<bool>(count + 1, joiner == '&'));
  for (auto _ : state) benchmark::DoNotOptimize(tree->Evaluate(results));
  PerItem(state, "per_condition", count);
}
BENCHMARK_CAPTURE(BM_ConditionTree, and, '&')->Arg(4)->Arg(32)->Arg(256);
BENCHMARK_CAPTURE(BM_ConditionTree, or, '|')->Arg(4)->Arg(32)->Arg(256);

// ---- compiled conditions ----------------------------------------------------------

// One condition {value, operator, parameter} read from a stream, evaluated
// against an event whose texts the context has cached (as it has after the
// first condition of an event read them).
struct CompiledCondition {
  std::unique_ptr<CIValue> value;
  std::unique_ptr<CParam> parameter;
  OperatorFunction function;
};

CompiledCondition Compile(const StreamWriter& stream) {
  FakeRuleSetTables tables;
  StreamReader reader = stream.Reader();
  CompiledCondition condition;
  uint32_t width = 0;
  uint32_t word = 0;
  uint32_t kind = 0;
  condition.value = ParseValue(reader, tables, 1, nullptr, &width);
  reader.ReadUInt32(word);
  reader.ReadUInt32(kind);
  condition.parameter = ParseParam(reader, kind, (word & kCaseSensitiveBit) == 0, width, 1, tables);
  condition.function = SelectOperator(word & ~kCaseSensitiveBit, *condition.parameter);
  return condition;
}

const std::u16string kCommandLine =
    u"\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -ExecutionPolicy Bypass "
    u"-WindowStyle Hidden -EncodedCommand SQBFAFgAIAAoAE4AZQB3AC0ATwBiAGoAZQBjAHQAIABOAGUAdAAuAFcAZQBiAEMAbABpAGUAbgB0ACkA";

void BM_Condition(benchmark::State& state, StreamWriter stream) {
  TestEvent event;
  event.Set(10, kCommandLine)
      .Set(156, uint32_t{2})
      .Set(7, u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  TestEvalContext context(event);
  const CompiledCondition condition = Compile(stream);
  for (auto _ : state) benchmark::DoNotOptimize(condition.function(context, *condition.parameter, *condition.value));
  PerItem(state, "per_condition", 1);
}
// CommandLine contains "-enc", case-insensitive.
BENCHMARK_CAPTURE(BM_Condition, text_contains, StreamWriter().Field(1).Varint(0x03).Varint(4).WString(u"-enc"));
// CommandLine contains any of ten texts.
BENCHMARK_CAPTURE(BM_Condition, text_list_any,
                  StreamWriter().Field(1).Varint(0x03).Varint(5).WStringList(
                      {u"mimikatz", u"-nop", u"invoke-", u"downloadstring", u"bypass", u"frombase64", u"-w hidden",
                       u"iex", u"rundll32", u"regsvr32"}));
// Direction equals 2.
BENCHMARK_CAPTURE(BM_Condition, number_equals, StreamWriter().Field(11).Varint(0x00).Varint(0).Varint(2));
// The acting image's file name ends with "powershell.exe" (a computed value).
BENCHMARK_CAPTURE(BM_Condition, file_name_ends_with,
                  StreamWriter().SideField(4, 0).Varint(0x01).Varint(4).WString(u"powershell.exe"));
// CommandLine matches a regular expression somewhere, case-insensitive.
BENCHMARK_CAPTURE(BM_Condition, regex_search,
                  StreamWriter().Field(1).Varint(0x03).Varint(7).WString(u"-e(nc(odedcommand)?)?\\s+[a-z0-9+/=]{20}"));

// ---- look-alike similarity --------------------------------------------------------

std::u16string RandomName(std::mt19937& random, size_t length) {
  std::uniform_int_distribution<int> letter(0, 25);
  std::u16string name(length, u'a');
  for (char16_t& unit : name) unit = static_cast<char16_t>(u'a' + letter(random));
  return name;
}

// A reference name against a tested name of the same length that differs in
// every eighth unit.
void BM_ComputeLikeness(benchmark::State& state) {
  std::mt19937 random(7);
  const auto length = static_cast<size_t>(state.range(0));
  const std::u16string reference = RandomName(random, length);
  std::u16string tested = reference;
  for (size_t i = 0; i < tested.size(); i += 8) tested[i] = u'0';
  for (auto _ : state) benchmark::DoNotOptimize(ComputeLikeness(reference, tested));
}
BENCHMARK(BM_ComputeLikeness)->Arg(8)->Arg(64)->Arg(1024);

// ---- regular expressions: the engine's Boost.Regex against std::wregex -------------

const char16_t kPattern[] = u"powershell.*-e(nc(odedcommand)?)?\\s+[a-z0-9+/=]{16}";

// A command line of `length` units, the match at its end.
std::u16string CommandLineOf(size_t length) {
  std::u16string text = u"cmd.exe /c ";
  while (text.size() + 40 < length) text += u"echo some harmless words here; ";
  text += u"powershell -enc SQBFAFgAIAAoAE4AZQB3AC0A";
  return text;
}

void BM_RegexEngine(benchmark::State& state) {
  const MyRegEx expression(kPattern, true);
  const std::u16string text = CommandLineOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(expression.Search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_RegexEngine)->Arg(64)->Arg(1024)->Arg(16384);

// The standard library's wide regular expressions, measured for comparison
// only. wchar_t is UTF-32 here, so each UTF-16 text is widened per call, as
// the engine turns it into code points. Kept below 16k units: libstdc++'s
// matcher recurses per character and overflows an 8 MB stack near 30k.
std::wstring WidenForStandardRegex(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

void BM_RegexStandardWide(benchmark::State& state) {
  const std::wregex expression(WidenForStandardRegex(kPattern), std::regex::ECMAScript | std::regex::icase);
  const std::u16string text = CommandLineOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const std::wstring wide = WidenForStandardRegex(text);
    benchmark::DoNotOptimize(std::regex_search(wide, expression));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * sizeof(char16_t)));
}
BENCHMARK(BM_RegexStandardWide)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
}  // namespace Vexo::Ioa
