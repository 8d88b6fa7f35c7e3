// The tracking program's trace provider ("KVTracking") and the entry and
// exit messages of its public operations. Nothing secret is ever traced:
// no key, signature, Authorization value or proxy password, and no header
// buffer (they may carry all of these).
#pragma once

#include <cstdint>

#include "platform/os/trace.h"

namespace Vexo::Tracking {

inline constexpr uint32_t kTraceFlagGeneral = 0x1;

Os::TraceProvider& Trace();

// Message numbers, one per kind of message.
enum TraceNumber : uint32_t {
  kTraceEntry = 1,
  kTraceExit = 2,
  kTraceError = 3,
  kTraceInformation = 4,
  kTraceWarning = 5,
};

template <typename... Args>
void TraceError(std::string_view format, const Args&... args) {
  Trace().Message(kTraceFlagGeneral, Os::kTraceLevelError, kTraceError, format, args...);
}

template <typename... Args>
void TraceInformation(std::string_view format, const Args&... args) {
  Trace().Message(kTraceFlagGeneral, Os::kTraceLevelInformation, kTraceInformation, format, args...);
}

template <typename... Args>
void TraceWarning(std::string_view format, const Args&... args) {
  Trace().Message(kTraceFlagGeneral, Os::kTraceLevelWarning, kTraceWarning, format, args...);
}

// Traces "<name> entry" when made and "<name> exit" when destroyed, at the
// verbose level.
class TraceScope {
 public:
  explicit TraceScope(const char* name) : m_name(name) {
    Trace().Message(kTraceFlagGeneral, Os::kTraceLevelVerbose, kTraceEntry, "{} entry", m_name);
  }
  ~TraceScope() { Trace().Message(kTraceFlagGeneral, Os::kTraceLevelVerbose, kTraceExit, "{} exit", m_name); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* m_name;
};

}  // namespace Vexo::Tracking
