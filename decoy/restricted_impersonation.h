// Runs a file operation of the decoy plug-in under a restricted copy of its
// own identity: a new-credentials logon of the service itself whose Local
// System and Administrators SIDs are deny-only, at medium integrity. The
// host's file filter then sees an ordinary, unprivileged caller touching the
// decoys.
//
// The scope impersonates on construction and reverts on destruction (or on
// End); a step that fails leaves the thread on its own token and the guarded
// operation runs as the service.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Decoy {

class ImpersonateRestrictedUser {
 public:
  ImpersonateRestrictedUser();
  ~ImpersonateRestrictedUser() { End(); }
  ImpersonateRestrictedUser(const ImpersonateRestrictedUser&) = delete;
  ImpersonateRestrictedUser& operator=(const ImpersonateRestrictedUser&) = delete;

  // True while the thread impersonates the restricted token.
  bool IsImpersonating() const { return m_token != nullptr; }

  // Reverts the thread and closes the token; nothing after the first call.
  void End();

 private:
  Os::HANDLE m_token = nullptr;
};

}  // namespace Vexo::Decoy
