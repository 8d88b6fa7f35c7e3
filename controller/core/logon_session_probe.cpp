/*
 * Tells whether a token belongs to an interactive or remote-interactive logon session by looking
 * up the session behind the token's authentication id. The two session functions are resolved from
 * Secur32.dll on first use and cached under a mutex, and the test reset clears that cache.
 */
#include "controller/core/logon_session_probe.h"

#include <mutex>

#include "platform/os/logon_sessions.h"
#include "platform/os/modules.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

using GetLogonSessionDataFunction = Os::NTSTATUS (*)(Os::LUID*, Os::PSECURITY_LOGON_SESSION_DATA*);
using FreeReturnBufferFunction = Os::NTSTATUS (*)(Os::PVOID);

// Either pointer stays null when the library or its export cannot be found; callers require both
// before using the binding.
struct Secur32Binding {
  GetLogonSessionDataFunction getSessionData = nullptr;
  FreeReturnBufferFunction freeBuffer = nullptr;
};

// The lock guards both g_bound and g_binding; Binding() returns a copy, so calls made through it
// run without the lock held.
std::mutex g_bindingLock;
bool g_bound = false;
Secur32Binding g_binding;

// Bound once, whether or not the binding succeeds.
Secur32Binding Binding() {
  std::lock_guard hold(g_bindingLock);
  if (!g_bound) {
    g_bound = true;
    if (Os::HMODULE secur32 = Os::LoadLibraryExA("Secur32.dll", nullptr, 0); secur32 != nullptr) {
      g_binding.getSessionData =
          reinterpret_cast<GetLogonSessionDataFunction>(Os::GetProcAddress(secur32, "LsaGetLogonSessionData"));
      g_binding.freeBuffer = reinterpret_cast<FreeReturnBufferFunction>(Os::GetProcAddress(secur32, "LsaFreeReturnBuffer"));
    }
  }
  return g_binding;
}

constexpr Os::ULONG kLogonInteractive = 2;
constexpr Os::ULONG kLogonRemoteInteractive = 10;

}  // namespace

// False covers a null token, a missing binding, a failed statistics query and a failed session
// lookup, as well as a genuinely non-interactive session.
bool IsInteractiveLogonToken(Os::HANDLE token) {
  if (token == nullptr) return false;
  const Secur32Binding binding = Binding();
  if (binding.getSessionData == nullptr || binding.freeBuffer == nullptr) return false;
  Os::TOKEN_STATISTICS statistics{};
  Os::DWORD length = 0;
  if (Os::GetTokenInformation(token, Os::TokenStatistics, &statistics, sizeof(statistics), &length) == 0) return false;
  Os::PSECURITY_LOGON_SESSION_DATA data = nullptr;
  // A negative status is a failure, and the buffer is freed only once it has been obtained.
  if (binding.getSessionData(&statistics.AuthenticationId, &data) < 0 || data == nullptr) return false;
  // A session with no SID counts as not interactive, whatever its logon type.
  const bool interactive =
      data->Sid != nullptr && (data->LogonType == kLogonInteractive || data->LogonType == kLogonRemoteInteractive);
  binding.freeBuffer(data);
  return interactive;
}

// Clearing g_bound makes the next Binding() call load and resolve the library again.
void ResetLogonSessionProbeForTesting() {
  std::lock_guard hold(g_bindingLock);
  g_bound = false;
  g_binding = {};
}

}  // namespace Vexo::Controller
