/*
 * Default hook behaviour and the slot for installed hooks. The default registration forwards to
 * the hash knowledge cache when one exists and otherwise traces. The default folder refresh only
 * traces. TheCanonizerHooks answers the installed object, or the static default when none is
 * installed.
 */
#include "controller/util/paths/canonizer_hooks.h"

#include <atomic>

#include "controller/util/common/util_trace.h"
#include "controller/util/files/hash_knowledge_cache.h"

namespace Vexo::Controller {
namespace {

CanonizerHooks CanonizerHooksG_default;
// Null means the default is in use; the exchange hands back the replaced pointer so that an
// installer can put it back later.
std::atomic<CanonizerHooks*> CanonizerHooksG_installed{nullptr};

}  // namespace

void CanonizerHooks::RegisterHashKnowledgeUser(std::u16string_view user, Os::HANDLE token) {
  if (HashKnowledgeCache* cache = TheHashKnowledgeCache()) {
    cache->RegisterUser(user, token);
    return;
  }
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "Canonizer.RegisterHashKnowledgeUser: no hash knowledge cache is installed");
}

void CanonizerHooks::RefreshStartupFolderRules(std::u16string_view /*folders*/, std::u16string_view /*tokenText*/,
                                               Os::HANDLE /*token*/) {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "Canonizer.RefreshStartupFolderRules: no monitoring rules are installed");
}

CanonizerHooks* InstallCanonizerHooks(CanonizerHooks* hooks) {
  return CanonizerHooksG_installed.exchange(hooks, std::memory_order_acq_rel);
}

CanonizerHooks& TheCanonizerHooks() {
  CanonizerHooks* hooks = CanonizerHooksG_installed.load(std::memory_order_acquire);
  return hooks != nullptr ? *hooks : CanonizerHooksG_default;
}

}  // namespace Vexo::Controller
