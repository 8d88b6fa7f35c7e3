// The log clock: the moment of each behaviour log line and where it came
// from. The host's clock item is preferred once the configured base time is
// known and the clock is not behind it, then the fixed stamp item, then the
// local clock. A sequence number (0 to 99) is added to every stamp so that
// lines written in the same tick stay apart.
#pragma once

#include <cstdint>
#include <string>

class IConfigurable;

namespace Vexo::Controller {

inline constexpr uint32_t kLogClockBaseItem = 0x0400971A;  // i64 seconds since 1970
inline constexpr uint32_t kHostClockItem = 0x0400972A;     // i64 ns since 1970
inline constexpr uint32_t kStampItem = 0x0400972B;         // u64 ns since 1970

// Reads the clock: `stamp` in ns since 1970, `fileTime` the current precise
// file time, `code` the time-source code (time_text.h). Every read advances
// the sequence. A null configuration object makes every item read fail.
void GetLogTimestamp(int64_t& stamp, uint64_t& fileTime, IConfigurable* configuration, uint32_t& code);

// The two stamp texts of one log line (UTC with its fraction, local ISO with
// milliseconds) from one clock read; answers the time-source code.
uint32_t GetCurrentLogTimeFields(std::string& utcText, std::string& isoText, IConfigurable* configuration);

// The UTC text of a given time in whole seconds since 1970, with the
// sub-second digits of a fresh clock read when asked. Empty for a null time,
// one too large to hold in ns, or one without calendar time.
std::string FormatLogTimestamp(const int64_t* seconds, IConfigurable* configuration, bool withFraction);

// Forgets the base time and puts the sequence back to its start, as at
// library load.
void ResetLogClockForTesting();

}  // namespace Vexo::Controller
