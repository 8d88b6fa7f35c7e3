/*
 * Sends provider messages to one process-wide sink. A provider keeps its level and flags packed in
 * one atomic word, set from VEXO_TRACE when it is constructed and by Enable afterwards. Send
 * formats the text, builds a record, and under a single mutex hands it to the installed sink. When
 * no sink is installed, it writes a line to the file named by VEXO_TRACE_FILE, or to stderr.
 * Setting text is parsed here, and record lines are formatted here.
 */
#include "platform/os/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Vexo::Os {
namespace {

struct LevelLetter {
  uint32_t level;
  char letter;
};

// Maps a level to its letter in a line; a level not listed shows as '?'.
constexpr LevelLetter kLevelLetters[] = {
    {1, 'C'},
    {kTraceLevelError, 'E'},
    {kTraceLevelWarning, 'W'},
    {kTraceLevelInformation, 'I'},
    {kTraceLevelVerbose, 'V'},
};

struct SinkState {
  std::mutex mutex;  // serialises sink calls so that lines never interleave
  TraceSink sink;    // empty: WriteStandardLine
};

// Made on first use and never destroyed, so that modules may trace from their
// static constructors and destructors.
SinkState& Sink() {
  static SinkState* state = new SinkState;
  return *state;
}

// Called under the sink mutex.
std::FILE* StandardOutput() {
  // Opened on the first write and kept open. When the variable is unset or empty, or the file
  // cannot be opened for appending, lines go to stderr.
  static std::FILE* output = nullptr;
  if (output == nullptr) {
    const char* path = std::getenv("VEXO_TRACE_FILE");
    if (path != nullptr && *path != '\0') {
      output = std::fopen(path, "a");
    }
    if (output == nullptr) {
      output = stderr;
    }
  }
  return output;
}

void WriteStandardLine(const TraceRecord& record) {
  std::string line = FormatTraceLine(record);
  line += '\n';
  std::FILE* output = StandardOutput();
  std::fwrite(line.data(), 1, line.size(), output);
  // Flushed after every line, so each one reaches the file before Send returns.
  std::fflush(output);
}

bool ParseDecimal(std::string_view text, uint32_t limit, uint32_t& value) {
  // At most three digits keeps the value at or below 999, so it cannot overflow before the limit
  // check; "256" is parsed and then rejected.
  if (text.empty() || text.size() > 3) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= limit;
}

bool ParseHex(std::string_view text, uint32_t& value) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // Eight hex digits fill exactly 32 bits, so the shift never loses a digit.
  if (text.empty() || text.size() > 8) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  return true;
}

// The level goes in the high half and the flags in the low half, so one store changes both
// together. A reader never sees the level of one Enable paired with the flags of another.
constexpr uint64_t Pack(uint32_t level, uint32_t flags) { return uint64_t{level} << 32 | flags; }

}  // namespace

std::optional<TraceSetting> ParseTraceSetting(std::string_view text) {
  TraceSetting setting;
  // With no colon, substr(0, npos) is the whole text. A trailing colon leaves empty flags text,
  // which ParseHex rejects.
  const size_t colon = text.find(':');
  if (!ParseDecimal(text.substr(0, colon), 255, setting.level)) {
    return std::nullopt;
  }
  setting.flags = kTraceAllFlags;
  if (colon != std::string_view::npos && !ParseHex(text.substr(colon + 1), setting.flags)) {
    return std::nullopt;
  }
  return setting;
}

TraceSetting TraceSettingFromEnvironment() {
  const char* text = std::getenv("VEXO_TRACE");
  if (text == nullptr) {
    return {};
  }
  // A malformed value falls back to the default setting, which leaves a provider off.
  return ParseTraceSetting(text).value_or(TraceSetting{});
}

// Send holds this mutex while calling the sink, and std::mutex is not recursive. A sink therefore
// must not replace the sink or send a trace itself.
TraceSink SetTraceSink(TraceSink sink) {
  SinkState& state = Sink();
  std::lock_guard lock(state.mutex);
  TraceSink previous = std::move(state.sink);
  state.sink = std::move(sink);
  return previous;
}

std::string FormatTraceLine(const TraceRecord& record) {
  char letter = '?';
  for (const LevelLetter& row : kLevelLetters) {
    if (row.level == record.level) {
      letter = row.letter;
    }
  }
  std::string line(record.module);
  line += " #";
  line += std::to_string(record.number);
  line += ' ';
  line += letter;
  line += ": ";
  line += record.text;
  return line;
}

// The setting starts at 0 and is then replaced by the environment's setting.
TraceProvider::TraceProvider(std::string_view module) : m_module(module), m_setting(0) {
  const TraceSetting setting = TraceSettingFromEnvironment();
  Enable(setting.level, setting.flags);
}

void TraceProvider::Enable(uint32_t level, uint32_t flags) {
  m_setting.store(Pack(level, flags), std::memory_order_relaxed);
}

void TraceProvider::Send(uint32_t flag, uint32_t level, uint32_t number, std::string_view format,
                         std::span<const TraceArg> args) const {
  // The text is formatted before the lock is taken, so threads format in parallel and only the
  // sink call runs one at a time. The record's views stay valid only for the length of that call.
  const std::string text = FormatTraceMessage(format, args);
  const TraceRecord record{m_module, number, flag, level, text};
  SinkState& state = Sink();
  std::lock_guard lock(state.mutex);
  if (state.sink) {
    state.sink(record);
  } else {
    WriteStandardLine(record);
  }
}

}  // namespace Vexo::Os
