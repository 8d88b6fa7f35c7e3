/*
 * Forwards each framework hook to the controller's own function. These are the hash knowledge
 * cache reload when a cache exists, the log clock read, and the filter-variable channel's clear
 * and extension set. TheUtilityLayerHooks hands out one function-local static instance.
 */
#include "controller/util/channels/utility_hooks.h"

#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/files/hash_knowledge_cache.h"
#include "controller/util/time/log_clock.h"

namespace Vexo::Controller {

void UtilityLayerHooks::ReloadHashKnowledge(uint32_t item) {
  if (HashKnowledgeCache* cache = TheHashKnowledgeCache()) cache->Reload(item);
}

uint64_t UtilityLayerHooks::GetLogTimestamp(IConfigurable* configuration) {
  int64_t stamp = 0;
  uint64_t fileTime = 0;
  uint32_t code = 0;
  // Only the stamp is answered; the file time and code this call fills are dropped.
  Controller::GetLogTimestamp(stamp, fileTime, configuration, code);
  return static_cast<uint64_t>(stamp);
}

void UtilityLayerHooks::ClearFilterVariable(std::u16string_view name, uint32_t type) {
  Controller::ClearFilterVariable(name, type);
}

void UtilityLayerHooks::SetFilterVariableExtensions(std::u16string_view name,
                                                    const std::vector<std::u16string>& items) {
  Controller::SetFilterVariableExtensions(name, items);
}

UtilityLayerHooks& TheUtilityLayerHooks() {
  static UtilityLayerHooks hooks;
  return hooks;
}

}  // namespace Vexo::Controller
