/*
 * Reports whether a token belongs to an interactive or remote-interactive logon session. The two
 * Secur32 functions are looked up lazily under a mutex, and the result is cached in globals that
 * the test reset clears. The session is found through the AuthenticationId in the token's
 * statistics, and the buffer returned for it is freed after its type and SID are read.
 */
#include "controller/core/analysis/logon_session_probe.h"

#include <mutex>

#include "platform/os/logon_sessions.h"
#include "platform/os/modules.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

using GetLogonSessionDataFunction = Os::NTSTATUS (*)(Os::LUID*, Os::PSECURITY_LOGON_SESSION_DATA*);
using FreeReturnBufferFunction = Os::NTSTATUS (*)(Os::PVOID);

struct LogonProbeSecur32 {
  GetLogonSessionDataFunction getSessionData = nullptr;
  FreeReturnBufferFunction freeBuffer = nullptr;
};

std::mutex g_logonProbeLock;
bool g_logonProbeBound = false;
LogonProbeSecur32 g_logonProbeBinding;

// Bound once, whether or not the binding succeeds.
LogonProbeSecur32 LogonProbeBinding() {
  std::lock_guard hold(g_logonProbeLock);
  // The flag is set before loading, so a failed load or lookup is not retried until the reset.
  if (!g_logonProbeBound) {
    g_logonProbeBound = true;
    if (Os::HMODULE secur32 = Os::LoadLibraryExA("Secur32.dll", nullptr, 0); secur32 != nullptr) {
      g_logonProbeBinding.getSessionData =
          reinterpret_cast<GetLogonSessionDataFunction>(Os::GetProcAddress(secur32, "LsaGetLogonSessionData"));
      g_logonProbeBinding.freeBuffer =
          reinterpret_cast<FreeReturnBufferFunction>(Os::GetProcAddress(secur32, "LsaFreeReturnBuffer"));
    }
  }
  // Returns a copy, so callers use the pointers without holding the lock.
  return g_logonProbeBinding;
}

constexpr Os::ULONG kProbeLogonInteractive = 2;
constexpr Os::ULONG kProbeLogonRemoteInteractive = 10;

}  // namespace

bool IsInteractiveLogonToken(Os::HANDLE token) {
  if (token == nullptr) return false;
  const LogonProbeSecur32 binding = LogonProbeBinding();
  if (binding.getSessionData == nullptr || binding.freeBuffer == nullptr) return false;
  Os::TOKEN_STATISTICS statistics{};
  Os::DWORD length = 0;
  if (Os::GetTokenInformation(token, Os::TokenStatistics, &statistics, sizeof(statistics), &length) == 0) return false;
  Os::PSECURITY_LOGON_SESSION_DATA data = nullptr;
  // A negative NTSTATUS means failure; a null buffer is treated the same way.
  if (binding.getSessionData(&statistics.AuthenticationId, &data) < 0 || data == nullptr) return false;
  const bool interactive = data->Sid != nullptr && (data->LogonType == kProbeLogonInteractive ||
                                                    data->LogonType == kProbeLogonRemoteInteractive);
  // Freed only after the logon type and SID have been read from it.
  binding.freeBuffer(data);
  return interactive;
}

void ResetLogonSessionProbeForTesting() {
  std::lock_guard hold(g_logonProbeLock);
  g_logonProbeBound = false;
  // The next probe loads Secur32 and looks up both functions again.
  g_logonProbeBinding = {};
}

}  // namespace Vexo::Controller
