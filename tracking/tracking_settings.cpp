/*
 * Holds the tracking server host in a global guarded by a mutex, so it can be set and read from
 * different threads; readers get a copy.
 */
#include "tracking/tracking_settings.h"

#include <mutex>

namespace Vexo::Tracking {
namespace {

std::mutex g_lock;
std::optional<std::u16string> g_host;

}  // namespace

void SetTrackingServerHost(std::optional<std::u16string> host) {
  std::lock_guard guard(g_lock);
  g_host = std::move(host);
}

std::optional<std::u16string> TrackingServerHost() {
  std::lock_guard guard(g_lock);
  return g_host;
}

}  // namespace Vexo::Tracking
