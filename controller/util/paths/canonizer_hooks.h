// Seam between the canonizer and the layers built on it: the hash knowledge
// cache, which learns every user context the canonizer meets, and the
// monitoring rules, which follow every folder registered for a user. Those
// layers implement their part and install it when the controller
// initialises; until then the defaults do nothing and say so in a trace. The
// default registration reaches the hash knowledge cache when it exists.
#pragma once

#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

class CanonizerHooks {
 public:
  virtual ~CanonizerHooks() = default;

  // HashKnowledgeCache::RegisterUser, when the cache exists (the default
  // registers with the process's cache, or traces that there is none).
  virtual void RegisterHashKnowledgeUser(std::u16string_view user, Os::HANDLE token);

  // RefreshStartupFolderRules of the monitoring rules, when they exist: the
  // rules naming the folder token are applied to the folders text.
  virtual void RefreshStartupFolderRules(std::u16string_view folders, std::u16string_view tokenText, Os::HANDLE token);
};

// Installs `hooks` (null: the default) and answers the hooks it replaces
// (null for the default). The installed object must outlive every use.
CanonizerHooks* InstallCanonizerHooks(CanonizerHooks* hooks);

// The installed hooks, or the default.
CanonizerHooks& TheCanonizerHooks();

}  // namespace Vexo::Controller
