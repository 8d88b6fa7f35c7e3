// Behaviour log line composition (field escaping, numbers, the two time
// texts) beside a plain copy of the same bytes, and the hand-over of the
// composed line through validation to the agent's log sink.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace {

using namespace Vexo::Controller;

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
  v.extraCodeText = "0";
  v.recordState = 1;
  v.monitoringSwitch = 1;
  v.versionText = u"  ";
  v.integrityLevel = "8192";
  v.user = u"WS-0107\\bob";
  v.remoteUser = u"NT_AUTHORITY\\SYSTEM";
  return v;
}

// Composition with the time texts made for every line, as the writer does.
void BM_ComposeGenericLine(benchmark::State& state) {
  GenericLineValues values = ScriptHostStart();
  std::string line;
  for (auto _ : state) {
    const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
    values.logTime = times.logTime;
    values.isoTime = times.isoTime;
    line.clear();
    ComposeGenericLineHead(values, line);
    AppendGenericLineTail(values, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ComposeGenericLine);

// The fields alone, with the time texts made once.
void BM_ComposeGenericLineFields(benchmark::State& state) {
  GenericLineValues values = ScriptHostStart();
  const EventDateTime times = FormatEventDateTime(kLogStamp, kEventFileTime, 3, nullptr);
  values.logTime = times.logTime;
  values.isoTime = times.isoTime;
  std::string line;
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
  for (auto _ : state) {
    line.assign(composed.data(), composed.size());
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PlainCopyOfTheLine);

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
