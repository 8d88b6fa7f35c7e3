// Trace messages. Each module has one TraceProvider named after it and sends
// numbered messages through it: a message goes out only when its provider is
// enabled for the message's flag bit and at a level at least the message's
// (level L is sent when L <= the enabled level). Providers are off unless the
// environment turns them on:
//   VEXO_TRACE=<level>[:<flags in hex>]   e.g. "4" or "5:0x3" (flags: all)
//   VEXO_TRACE_FILE=<path>                append there instead of stderr
//
// Never trace a secret: no keys, signatures, passwords, authorization headers
// or deciphered data, whatever the level.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/trace_arg.h"

namespace Vexo::Os {

inline constexpr uint32_t kTraceLevelError = 2;
inline constexpr uint32_t kTraceLevelWarning = 3;
inline constexpr uint32_t kTraceLevelInformation = 4;
inline constexpr uint32_t kTraceLevelVerbose = 5;

inline constexpr uint32_t kTraceAllFlags = 0xFFFFFFFF;

// Level 0 means off.
struct TraceSetting {
  uint32_t level = 0;
  uint32_t flags = 0;
  bool operator==(const TraceSetting&) const = default;
};

// "<level>[:<flags>]": level in decimal (0 to 255), flags in hexadecimal with
// or without "0x" (all flags when absent). Nothing for any other text.
std::optional<TraceSetting> ParseTraceSetting(std::string_view text);

// The setting VEXO_TRACE asks for; off when it is absent or malformed.
TraceSetting TraceSettingFromEnvironment();

// A message as it leaves its provider.
struct TraceRecord {
  std::string_view module;
  uint32_t number;
  uint32_t flag;
  uint32_t level;
  std::string_view text;
};

// Receives every message sent, one at a time (calls are serialised). A sink
// must not send trace messages itself.
using TraceSink = std::function<void(const TraceRecord&)>;

// Puts `sink` in place (empty: the standard output to stderr or
// VEXO_TRACE_FILE) and answers the sink it replaces (empty for the standard).
TraceSink SetTraceSink(TraceSink sink);

// The line the standard output writes for a record, without its line end:
// "<module> #<number> <level letter>: <text>".
std::string FormatTraceLine(const TraceRecord& record);

class TraceProvider {
 public:
  // Enabled as VEXO_TRACE says.
  explicit TraceProvider(std::string_view module);
  TraceProvider(const TraceProvider&) = delete;
  TraceProvider& operator=(const TraceProvider&) = delete;

  const std::string& Module() const { return m_module; }

  void Enable(uint32_t level, uint32_t flags);
  void Disable() { Enable(0, 0); }

  // True when a message of `level` under `flag` would be sent. Inline: every
  // message asks it first, and most are off.
  bool IsEnabled(uint32_t flag, uint32_t level) const {
    const uint64_t setting = m_setting.load(std::memory_order_relaxed);
    const auto enabledLevel = static_cast<uint32_t>(setting >> 32);
    const auto enabledFlags = static_cast<uint32_t>(setting);
    return (enabledFlags & flag) != 0 && level <= enabledLevel && enabledLevel != 0;
  }

  // Sends message `number`: `format` with its "{}" places filled by `args`
  // (see trace_arg.h). Nothing is formatted when the message is not enabled.
  template <typename... Args>
  void Message(uint32_t flag, uint32_t level, uint32_t number, std::string_view format, const Args&... args) const {
    if (!IsEnabled(flag, level)) {
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      Send(flag, level, number, format, {});
    } else {
      const TraceArg list[] = {TraceArg(args)...};
      Send(flag, level, number, format, list);
    }
  }

 private:
  void Send(uint32_t flag, uint32_t level, uint32_t number, std::string_view format,
            std::span<const TraceArg> args) const;

  const std::string m_module;
  std::atomic<uint64_t> m_setting;  // level in the high half, flags in the low half
};

}  // namespace Vexo::Os
