/*
 * Keeps VersionFlagCache's answer in one atomic byte for the whole process. Get fills it on its
 * first call from the agent version item, and later calls only read it, so their configuration
 * argument is never looked at.
 */
#include "controller/util/time/version_flag_cache.h"

#include <atomic>

#include "controller/util/config/agent_version.h"

namespace Vexo::Controller {
namespace {

enum Decision : uint8_t { kUndecided = 0, kShortFraction = 1, kLongFraction = 2 };

// Two threads may decide at once; both store the same answer.
std::atomic<uint8_t> g_decision{kUndecided};

}  // namespace

bool VersionFlagCache::Get(IConfigurable* configuration) {
  uint8_t decision = g_decision.load(std::memory_order_acquire);
  if (decision == kUndecided) {
    decision =
        IsAgentVersionAtLeast(kLongFractionVersion, configuration, kAgentVersionItem) ? kLongFraction : kShortFraction;
    g_decision.store(decision, std::memory_order_release);
  }
  // A stored kShortFraction is nonzero, so an agent below the threshold also counts as decided and
  // is not queried again.
  return decision == kLongFraction;
}

bool VersionFlagCache::IsDecided() { return g_decision.load(std::memory_order_acquire) != kUndecided; }

void VersionFlagCache::ResetForTesting() { g_decision.store(kUndecided, std::memory_order_release); }

}  // namespace Vexo::Controller
