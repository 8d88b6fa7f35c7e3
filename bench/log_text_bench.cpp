// Log-line text helpers on their hot path: escaping free text for a log
// field, and forming the stamp texts of one log line. Throughput is in bytes
// of text produced per second. Beside the escaping of a command line and the
// UTC stamp text, a plain writer of the same text, written here, is timed in
// the same run over as many calls ("per_plain_writer": the helper's time
// over the plain writer's); each plain writer is checked to give the same
// text before measuring.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench/comparator_timing.h"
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

// A straightforward one-pass escaper of a lent text: room for the worst
// case, every unit written in turn, the text itself when nothing was
// replaced.
std::string PlainEscape(const std::string& text) {
  std::string out;
  out.reserve(5 + 3 * text.size());
  out += "[ESC]";
  bool replaced = false;
  for (const char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        replaced = true;
        break;
      case ';':
        out += "%3B";
        replaced = true;
        break;
      case '=':
        out += "%3D";
        replaced = true;
        break;
      default:
        out += c;
        break;
    }
  }
  return replaced ? out : text;
}

void BM_EscapeLogField_Escaped(benchmark::State& state) {
  if (PlainEscape(kCommandLine) != Vexo::Controller::EscapeLogField(kCommandLine)) {
    state.SkipWithError("the plain escaper writes another text");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string escaped = Vexo::Controller::EscapeLogField(kCommandLine);
    bytes += escaped.size();
    benchmark::DoNotOptimize(escaped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["per_plain_writer"] = Vexo::Bench::RatioTo(Vexo::Bench::NanosecondsPerCall(
      static_cast<size_t>(state.iterations()), [] { benchmark::DoNotOptimize(PlainEscape(kCommandLine)); }));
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

// A plain formatter of the same text: "MM/DD/YYYY hh:mm:ss.fffffff" of a
// nanosecond stamp in UTC (the civil date by era arithmetic), written digit
// by digit into a buffer and made a string once.
std::string PlainLogTimeText(int64_t stamp) {
  const int64_t seconds = stamp / 1'000'000'000;
  const int64_t fraction = stamp % 1'000'000'000;
  const int64_t days = seconds / 86'400;
  const int64_t secondOfDay = seconds % 86'400;
  const int64_t z = days + 719'468;
  const int64_t era = z / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[27];
  const auto put = [&text](size_t at, int64_t value, size_t digits) {
    for (size_t i = digits; i != 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
  };
  put(0, month, 2);
  text[2] = '/';
  put(3, day, 2);
  text[5] = '/';
  put(6, year, 4);
  text[10] = ' ';
  put(11, secondOfDay / 3600, 2);
  text[13] = ':';
  put(14, secondOfDay / 60 % 60, 2);
  text[16] = ':';
  put(17, secondOfDay % 60, 2);
  text[19] = '.';
  put(20, fraction / 100, 7);
  return std::string(text, sizeof text);
}

// The UTC stamp text alone, for a stamp of the host's clock (no
// configuration: 7 fraction digits, in 100-ns units).
void BM_LogTimeField(benchmark::State& state) {
  constexpr int64_t stamp = 1'385'029'230'123'456'789;
  uint32_t checked = Vexo::Controller::kTimeSourceHostClock;
  if (PlainLogTimeText(stamp) != Vexo::Controller::FormatLogTimeField(checked, stamp, nullptr)) {
    state.SkipWithError("the plain formatter writes another text");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    uint32_t code = Vexo::Controller::kTimeSourceHostClock;
    std::string text = Vexo::Controller::FormatLogTimeField(code, stamp, nullptr);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["per_plain_writer"] =
      Vexo::Bench::RatioTo(Vexo::Bench::NanosecondsPerCall(static_cast<size_t>(state.iterations()),
                                                           [] { benchmark::DoNotOptimize(PlainLogTimeText(stamp)); }));
}
BENCHMARK(BM_LogTimeField);

}  // namespace
