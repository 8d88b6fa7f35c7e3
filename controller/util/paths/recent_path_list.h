// The process-wide list of recently written paths with its two time windows:
// paths written within 10 s of the oldest one are kept together (at most
// three, each once), and the newest of at least two is answered while the
// oldest is at most 60 s old. The spooler's driver-install detection keeps
// the driver staging files here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

// Paths kept together when written within this of the oldest entry.
inline constexpr uint64_t kRecentPathJoinWindowMs = 10'000;
// The newest path is answered while the oldest entry is at most this old.
inline constexpr uint64_t kRecentPathAnswerWindowMs = 60'000;

// Remembers the path under the window rules (paths compare ignoring case).
void RememberRecentPath(std::u16string_view path);
// The newest remembered path of at least two within the answer window;
// otherwise the list is emptied and the answer is empty.
std::u16string GetRecentPath();
// Empties the list.
void ForgetRecentPaths();
size_t RecentPathCountForTesting();

}  // namespace Vexo::Controller
