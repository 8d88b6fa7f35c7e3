#include "controller/util/channels/data_control_line_keys.h"

#include <algorithm>
#include <atomic>

#include "controller/util/text/text_encoding.h"
#include "controller/util/common/util_trace.h"

namespace Vexo::Controller {
namespace {

// The canonical image path of the Windows shell, as it appears in a line.
constexpr std::string_view kShellPath = "3|WINDOWS|\\explorer.exe";

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool ContainsNoCaseAscii(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return FoldAscii(a) == FoldAscii(b); }) != text.end();
}

// The one set of the log object, and whether the log object has started it.
// The set lives as long as the library, so a writer racing the stop never
// reaches freed memory.
struct ProcessLineKeys {
  DataControlLineKeySet set;
  std::atomic<bool> started{false};
};

ProcessLineKeys& TheLineKeys() {
  static ProcessLineKeys keys;
  return keys;
}

}  // namespace

std::optional<std::string> DataControlLineKey(std::string_view line) {
  // Shell lines keep the stamp up to the hour (before the first ':'); other
  // lines up to the tens of seconds (one before the first '.').
  size_t length = 0;
  if (ContainsNoCaseAscii(line, kShellPath)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    length = colon;
  } else {
    const size_t dot = line.find('.');
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    length = dot == 0 ? 0 : dot - 1;
  }
  std::string key(line.substr(0, length));
  if (length + 1 < line.size()) {
    const size_t fieldEnd = line.find(';', length + 1);
    if (fieldEnd != std::string_view::npos) {
      key.append(line.substr(fieldEnd + 1));
    }
  }
  return key;
}

bool DataControlLineKeySet::InsertIfNew(std::string_view line) {
  const std::optional<std::string> key = DataControlLineKey(line);
  if (!key) {
    return false;
  }
  const uint64_t hash = HashUpperA(*key);
  std::lock_guard lock(m_lock);
  return m_keys.Insert(hash);
}

void DataControlLineKeySet::Clear() {
  std::lock_guard lock(m_lock);
  m_keys.Clear();
}

void StartDataControlLineKeys() {
  ProcessLineKeys& keys = TheLineKeys();
  keys.set.Clear();
  keys.started.store(true, std::memory_order_release);
}

void StopDataControlLineKeys() {
  ProcessLineKeys& keys = TheLineKeys();
  keys.started.store(false, std::memory_order_release);
  keys.set.Clear();
}

bool InsertRecordLineKeyIfNew(std::string_view line) {
  ProcessLineKeys& keys = TheLineKeys();
  if (!keys.started.load(std::memory_order_acquire)) {
    UtilTrace().Message(kTraceFlagLogLines, Os::kTraceLevelWarning, kTraceLineKeysNotStarted,
                        "data-control line keys not started: line passes unchecked");
    return DataControlLineKey(line).has_value();
  }
  return keys.set.InsertIfNew(line);
}

}  // namespace Vexo::Controller
