// Behaviour log line composition (field escaping, numbers, the two time
// texts) beside a plain copy of the same bytes, and the hand-over of the
// composed line through validation to the agent's log sink.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/comparator_timing.h"
#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_line_writer.h"
#include "controller/log/log_object.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace {

using namespace Vexo::Controller;
using Vexo::Bench::NanosecondsPerCall;
using Vexo::Bench::RatioTo;

constexpr int64_t kLogStamp = 1700000000123456789;
constexpr uint64_t kEventFileTime = (1700000000ull + 11644473600ull) * 10000000ull + 1230000;

GenericLineValues ScriptHostStart() {
  GenericLineValues v;
  v.processStatus = 1;
  v.objectStatus = 2;
  v.processMd5 = "0123456789abcdef0123456789abcdef";
  v.processPath = u"3|WINDOWS|\\explorer.exe";
  v.objectMd5 = "ffeeddccbbaa99887766554433221100";
  v.targetText = u"3|SYSTEM|\\wscript.exe";
  v.lineFlags = 0x8000;
  v.commandLine = u"wscript.exe //B C:\\Users\\bob\\Documents\\report;v2.vbs";
  v.extraCodeText.assign(1, '0');
  v.recordState = 1;
  v.monitoringSwitch = 1;
  v.versionText = u"  ";
  v.integrityLevel = std::to_string(8192);
  v.user = u"WS-0107\\bob";
  v.remoteUser = u"NT_AUTHORITY\\SYSTEM";
  return v;
}

// The composed line split back into its fields (the last-sent text keeps
// its separators with the time-source code before it).
std::vector<std::string> FieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end = line.find(';'); end != std::string::npos; end = line.find(';', start)) {
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// One line of the script host's start composed into `line`, its time texts
// made as the writer makes them.
void ComposeScriptHostLine(GenericLineValues& values, std::string& line) {
  const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
  values.logTime = times.logTime;
  values.isoTime = times.isoTime;
  line.clear();
  ComposeGenericLineHead(values, line);
  AppendGenericLineTail(values, line);
  benchmark::DoNotOptimize(line.data());
  benchmark::ClobberMemory();
}

// Composition with the time texts made for every line, as the writer does,
// and in the same run the comparators over as many lines: the finished
// line's bytes copied into a reserved buffer in one piece, and the same
// bytes copied field by field with their separators.
void BM_ComposeGenericLine(benchmark::State& state) {
  GenericLineValues values = ScriptHostStart();
  std::string line;
  line.reserve(1024);
  for (auto _ : state) ComposeScriptHostLine(values, line);
  const std::string composed = line;
  const std::vector<std::string> fields = FieldsOf(composed);
  const size_t count = std::max<size_t>(state.iterations(), 100000);
  std::string copy;
  copy.reserve(1024);
  const double plainNs = NanosecondsPerCall(count, [&] {
    copy.assign(composed.data(), composed.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  });
  const double fieldNs = NanosecondsPerCall(count, [&] {
    copy.clear();
    copy.append(fields[0]);
    for (size_t index = 1; index < fields.size(); ++index) {
      copy.push_back(';');
      copy.append(fields[index]);
    }
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  });
  if (copy != composed) state.SkipWithError("the field copy differs from the composed line");

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["ns_per_line"] =
      benchmark::Counter(1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["copy_ns_per_line"] = benchmark::Counter(plainNs);
  state.counters["field_copy_ns_per_line"] = benchmark::Counter(fieldNs);
  // Composition / comparator: the composition's time per line is only known
  // as a rate here, so the ratio is finished by the reporter's inversion.
  state.counters["compose_per_copy"] = RatioTo(plainNs);
  state.counters["compose_per_field_copy"] = RatioTo(fieldNs);
}
BENCHMARK(BM_ComposeGenericLine);

// The same line composed with the line texts on one path (0 the portable
// path, a unit at a time; 1 AVX-512), and in the same run on the portable
// path: path_per_portable is the path's time over the portable path's on
// the whole line (below 1 where the path gains).
void BM_ComposeGenericLineOnPath(benchmark::State& state) {
  const auto path = static_cast<TextPath>(state.range(0));
  if (!IsTextPathAvailable(path)) {
    state.SkipWithError("the processor does not offer this path");
    return;
  }
  GenericLineValues values = ScriptHostStart();
  std::string line;
  line.reserve(1024);
  const auto compose = [&] { ComposeScriptHostLine(values, line); };
  const TextPath before = UseTextPath(path);
  for (auto _ : state) compose();
  const std::string onPath = line;
  UseTextPath(TextPath::kScalar);
  const double portableNs = NanosecondsPerCall(std::max<size_t>(state.iterations(), 100000), compose);
  UseTextPath(before);
  if (line != onPath) state.SkipWithError("the portable path composes another line");
  state.counters["portable_ns_per_line"] = benchmark::Counter(portableNs);
  // This path's time / the portable path's: below 1 where the path gains.
  state.counters["path_per_portable"] = RatioTo(portableNs);
}
BENCHMARK(BM_ComposeGenericLineOnPath)->ArgName("path")->DenseRange(0, 1);

// The fields alone, with the time texts made once.
void BM_ComposeGenericLineFields(benchmark::State& state) {
  GenericLineValues values = ScriptHostStart();
  const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
  values.logTime = times.logTime;
  values.isoTime = times.isoTime;
  std::string line;
  line.reserve(1024);
  for (auto _ : state) {
    line.clear();
    ComposeGenericLineHead(values, line);
    AppendGenericLineTail(values, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ComposeGenericLineFields);

// The two time texts alone.
void BM_EventTimeTexts(benchmark::State& state) {
  for (auto _ : state) {
    const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
    benchmark::DoNotOptimize(times.logTime.data());
    benchmark::DoNotOptimize(times.isoTime.data());
  }
}
BENCHMARK(BM_EventTimeTexts);

// The comparator: the same bytes copied into a line buffer.
void BM_PlainCopyOfTheLine(benchmark::State& state) {
  GenericLineValues values = ScriptHostStart();
  const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
  values.logTime = times.logTime;
  values.isoTime = times.isoTime;
  std::string composed;
  ComposeGenericLineHead(values, composed);
  AppendGenericLineTail(values, composed);
  std::string line;
  line.reserve(1024);
  for (auto _ : state) {
    line.assign(composed.data(), composed.size());
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PlainCopyOfTheLine);

// One text field escaped and narrowed into a line's room, as the composers
// write it, beside a plain copy of the same output bytes in the same run.
// Texts: a 260-unit path and a 2,000-unit command line, each without and
// with characters that need escaping.
std::u16string FieldTextOfLength(size_t length, bool withEscapes) {
  const std::u16string_view piece = withEscapes ? std::u16string_view(u"\\Data\\report;v2 -level=5 %TEMP% -x ")
                                                : std::u16string_view(u"\\Data\\report-v2 -level 5 TEMP -x ");
  std::u16string text = u"C:\\Users\\bob\\AppData\\Local";
  while (text.size() < length) text.append(piece);
  text.resize(length);
  return text;
}

void BM_EscapeTextField(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const bool withEscapes = state.range(1) != 0;
  const std::u16string text = FieldTextOfLength(length, withEscapes);
  // The line's room, made once as a composer makes it for a whole line.
  std::vector<char> room(LogLineWriter::Bound(text));
  char* end = room.data();
  for (auto _ : state) {
    end = PutEscaped(room.data(), text);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  const std::string escaped(room.data(), end);
  const size_t count = std::max<size_t>(state.iterations(), 100000);
  const double plainNs = NanosecondsPerCall(count, [&] {
    std::memcpy(room.data(), escaped.data(), escaped.size());
    benchmark::DoNotOptimize(room.data());
    benchmark::ClobberMemory();
  });
  if (withEscapes == (escaped.rfind("[ESC]", 0) != 0)) state.SkipWithError("the text was not escaped as expected");

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * escaped.size()));
  state.counters["output_bytes"] = benchmark::Counter(static_cast<double>(escaped.size()));
  state.counters["copy_ns_per_text"] = benchmark::Counter(plainNs);
  state.counters["compose_per_copy"] = RatioTo(plainNs);
}
BENCHMARK(BM_EscapeTextField)
    ->ArgNames({"units", "escapes"})
    ->Args({260, 0})
    ->Args({260, 1})
    ->Args({2000, 0})
    ->Args({2000, 1});

// The same on each path the processor offers (0 a unit at a time, 1
// AVX-512), also for the short texts most fields of a line are.
void BM_EscapeTextFieldOnPath(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const bool withEscapes = state.range(1) != 0;
  const auto path = static_cast<TextPath>(state.range(2));
  if (!IsTextPathAvailable(path)) {
    state.SkipWithError("the processor does not offer this path");
    return;
  }
  const std::u16string text = FieldTextOfLength(length, withEscapes);
  std::vector<char> room(LogLineWriter::Bound(text));
  char* end = room.data();
  for (auto _ : state) {
    end = PutEscapedOn(path, room.data(), text);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  const std::string escaped(room.data(), end);
  const size_t count = std::max<size_t>(state.iterations(), 100000);
  const double plainNs = NanosecondsPerCall(count, [&] {
    std::memcpy(room.data(), escaped.data(), escaped.size());
    benchmark::DoNotOptimize(room.data());
    benchmark::ClobberMemory();
  });
  state.counters["output_bytes"] = benchmark::Counter(static_cast<double>(escaped.size()));
  state.counters["copy_ns_per_text"] = benchmark::Counter(plainNs);
  state.counters["compose_per_copy"] = RatioTo(plainNs);
}
BENCHMARK(BM_EscapeTextFieldOnPath)
    ->ArgNames({"units", "escapes", "path"})
    ->ArgsProduct({{20, 54, 260, 2000}, {0, 1}, {0, 1}});

// Copying two finished time texts, the comparator of the time texts: ns a
// copy over `count` copies.
double TimeTextsCopyNs(const EventDateTime& finished, size_t count) {
  EventDateTime copy;
  return NanosecondsPerCall(count, [&] {
    copy.logTime.Assign(finished.logTime.view());
    copy.isoTime.Assign(finished.isoTime.view());
    copy.code = finished.code;
    benchmark::DoNotOptimize(copy.logTime.data());
    benchmark::DoNotOptimize(copy.isoTime.data());
    benchmark::ClobberMemory();
  });
}

void ReportTimeTexts(benchmark::State& state, const EventDateTime& finished) {
  const double plainNs = TimeTextsCopyNs(finished, std::max<size_t>(state.iterations(), 100000));
  state.counters["copy_ns"] = benchmark::Counter(plainNs);
  state.counters["compose_per_copy"] = RatioTo(plainNs);
}

// The two time texts of a line made from their times, beside copying the
// finished texts in the same run. Lines come many to a second: the same
// second every line here.
void BM_TimeTexts(benchmark::State& state) {
  EventDateTime times;
  for (auto _ : state) {
    times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
    benchmark::DoNotOptimize(times.logTime.data());
    benchmark::DoNotOptimize(times.isoTime.data());
    benchmark::ClobberMemory();
  }
  ReportTimeTexts(state, times);
}
BENCHMARK(BM_TimeTexts);

// The same with another second on every line (and another day every 86,400
// lines), so that the date and clock are made afresh each time.
void BM_TimeTextsEverySecond(benchmark::State& state) {
  EventDateTime times;
  int64_t line = 0;
  for (auto _ : state) {
    ++line;
    times = FormatEventDateTime(kLogStamp + line * 1'000'000'000,
                                kEventFileTime + static_cast<uint64_t>(line) * 10'000'000, 3, nullptr);
    benchmark::DoNotOptimize(times.logTime.data());
    benchmark::DoNotOptimize(times.isoTime.data());
    benchmark::ClobberMemory();
  }
  ReportTimeTexts(state, times);
}
BENCHMARK(BM_TimeTextsEverySecond);

// A composed line through validation to the agent's log sink.
void BM_SendLineToTheSink(benchmark::State& state) {
  void* iface = nullptr;
  uint32_t version = 0;
  GetOLInterface(Vexo::Agent::kLogInterface, &iface, &version);
  auto log = CreateLogObject(true, static_cast<AgentLogInterface*>(iface));
  GenericLineValues values = ScriptHostStart();
  const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
  values.logTime = times.logTime;
  values.isoTime = times.isoTime;
  std::string composed;
  ComposeGenericLineHead(values, composed);
  AppendGenericLineTail(values, composed);
  int64_t sent = 0;
  for (auto _ : state) {
    std::string line = composed;
    sent += log->WriteLogLine(kRecordTypeEvent, line, false, kFilterAllow, 1) ? 1 : 0;
    if ((sent & 0xFFFF) == 0) {
      state.PauseTiming();
      Vexo::Agent::ResetAgentForTesting();
      state.ResumeTiming();
    }
  }
  Vexo::Agent::ResetAgentForTesting();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_SendLineToTheSink);

}  // namespace
