// Log-line text helpers on their hot path: escaping free text for a log
// field, and forming the stamp texts of one log line. Throughput is in bytes
// of text produced per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "controller/util/time/log_clock.h"
#include "controller/util/text/log_field.h"
#include "controller/util/time/time_text.h"

namespace {

// A command line as lines carry them: mostly plain text, a few characters
// to escape.
const std::string kCommandLine =
    "\"C:\\Program Files\\Vendor App\\updater.exe\" /silent /log=C:\\ProgramData\\Vendor\\update;verbose.log "
    "--proxy=http://10.0.0.1:8080 --retry=3 --progress=100%";

// A path that needs no escaping: the text comes back as it is.
const std::string kPlainPath = "C:\\Users\\alice\\AppData\\Local\\Temp\\setup-4f2a\\installer_x64.msi";

void BM_EscapeLogField_Escaped(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string escaped = Vexo::Controller::EscapeLogField(kCommandLine);
    bytes += escaped.size();
    benchmark::DoNotOptimize(escaped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EscapeLogField_Escaped);

void BM_EscapeLogField_Plain(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string escaped = Vexo::Controller::EscapeLogField(kPlainPath);
    bytes += escaped.size();
    benchmark::DoNotOptimize(escaped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EscapeLogField_Plain);

// One line's two stamp texts from one clock read (local clock: no
// configuration object, so every item read fails at once).
void BM_CurrentLogTimeFields(benchmark::State& state) {
  std::string utc;
  std::string iso;
  size_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Vexo::Controller::GetCurrentLogTimeFields(utc, iso, nullptr));
    bytes += utc.size() + iso.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CurrentLogTimeFields);

// The UTC stamp text alone, for a stamp of the host's clock.
void BM_LogTimeField(benchmark::State& state) {
  const int64_t stamp = 1'385'029'230'123'456'789;
  size_t bytes = 0;
  for (auto _ : state) {
    uint32_t code = Vexo::Controller::kTimeSourceHostClock;
    std::string text = Vexo::Controller::FormatLogTimeField(code, stamp, nullptr);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LogTimeField);

}  // namespace
