/*
 * Runs one file-system callback under a user's token, with 32-bit redirection switched off when
 * the path needs it, and undoes both before answering.
 */
#include "controller/util/files/impersonated_call.h"

#include "platform/maker/kvlutil/kvlutil.h"
#include "platform/os/security.h"

namespace Vexo::Controller {

uint32_t RunImpersonatedNoRedirect(ImpersonatedFileCall function, Os::HANDLE token, const char16_t* path,
                                   void* context) {
  // A failed SetThreadToken is not an error: the call then runs under the thread's own identity,
  // and no RevertToSelf follows.
  const bool impersonating = token != nullptr && Os::SetThreadToken(nullptr, token) != 0;
  void* savedRedirection = nullptr;
  const bool redirectionOff =
      OSUtil_IsFileRedirectedByFs(path, kRedirectionQueryFlags) && OSUtil_DisableWow32FsRedirection(&savedRedirection);
  const uint32_t result = function(path, context);
  if (redirectionOff) {
    OSUtil_RevertWow32FsRedirection(savedRedirection);
  }
  if (impersonating) {
    Os::RevertToSelf();
  }
  return result;
}

}  // namespace Vexo::Controller
