/*
 * Simulates activation contexts as numbered handles and cookies in one process-wide
 * ActivationState under a single mutex. CreateActCtxW checks the description and the folder, then
 * hands out the next handle. ActivateActCtx needs a live handle and issues a cookie for
 * DeactivateActCtx to take back later, and ReleaseActCtx forgets the handle.
 */
#include "platform/os/activation_context.h"

#include <memory>
#include <mutex>
#include <set>

#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace Vexo::Os {
namespace {

struct ActivationState {
  std::mutex lock;
  // Handles advance by 4 from this start, so each created context gets a distinct value.
  uintptr_t next = 0xAC000;
  std::set<uintptr_t> contexts;
  ULONG_PTR nextCookie = 1;
  std::set<ULONG_PTR> active;
};

ActivationState& State() {
  static ActivationState state;
  return state;
}

}  // namespace

// Only the 32-bit structure size with a valid assembly directory is accepted. The path must exist
// and be a directory, so a plain file also gives ERROR_PATH_NOT_FOUND.
HANDLE CreateActCtxW(const ACTCTXW* context) {
  if (context == nullptr || context->cbSize != kActCtxSize32 ||
      (context->dwFlags & ACTCTX_FLAG_ASSEMBLY_DIRECTORY_VALID) == 0 || context->lpAssemblyDirectory == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD attributes = GetFileAttributesW(context->lpAssemblyDirectory);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ActivationState& state = State();
  std::lock_guard guard(state.lock);
  const uintptr_t handle = state.next;
  state.next += 4;
  state.contexts.insert(handle);
  return reinterpret_cast<HANDLE>(handle);
}

BOOL ActivateActCtx(HANDLE context, ULONG_PTR* cookie) {
  ActivationState& state = State();
  std::lock_guard guard(state.lock);
  if (cookie == nullptr || state.contexts.count(reinterpret_cast<uintptr_t>(context)) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *cookie = state.nextCookie++;
  state.active.insert(*cookie);
  return 1;
}

BOOL DeactivateActCtx(DWORD /*flags*/, ULONG_PTR cookie) {
  ActivationState& state = State();
  std::lock_guard guard(state.lock);
  // The flags are ignored; an unknown or already deactivated cookie fails with
  // ERROR_INVALID_PARAMETER.
  if (state.active.erase(cookie) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

// Releasing does not deactivate anything: cookies already issued for this handle stay valid for
// DeactivateActCtx.
void ReleaseActCtx(HANDLE context) {
  ActivationState& state = State();
  std::lock_guard guard(state.lock);
  state.contexts.erase(reinterpret_cast<uintptr_t>(context));
}

}  // namespace Vexo::Os
