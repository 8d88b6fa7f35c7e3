/*
 * Keeps one SentEventMaps per process in a mutex-guarded registry with a user count.
 * OpenSentEventMaps makes the maps for the first caller and hands every caller the same counted
 * pointer. CloseSentEventMaps drops the registry's reference when the count returns to zero, and a
 * close with no users counted in does nothing.
 */
#include "controller/log/sent_event_section.h"

#include <mutex>

namespace Vexo::Controller {

namespace {

struct SentEventRegistry {
  std::mutex lock;
  std::shared_ptr<SentEventMaps> maps;
  uint32_t users = 0;
};

SentEventRegistry& Registry() {
  static SentEventRegistry registry;
  return registry;
}

}  // namespace

const std::string& SentEventSectionName() {
  // Built on the first call only.
  static const std::string name = std::string("Local\\SentEV_") + std::to_string(1);
  return name;
}

std::shared_ptr<SentEventMaps> OpenSentEventMaps() {
  SentEventRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  if (registry.maps == nullptr) registry.maps = std::make_shared<SentEventMaps>();
  ++registry.users;
  return registry.maps;
}

void CloseSentEventMaps() {
  SentEventRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  if (registry.users == 0) return;
  // Only the registry's pointer is reset here; a caller still holding its copy keeps the maps
  // alive.
  if (--registry.users == 0) registry.maps = nullptr;
}

uint32_t SentEventUsers() {
  SentEventRegistry& registry = Registry();
  std::lock_guard hold(registry.lock);
  return registry.users;
}

}  // namespace Vexo::Controller
