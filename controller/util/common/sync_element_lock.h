// A holder of one sync element of the maker's allocator library, by handle.
// Its users take the element themselves (PAdquireSyncExclusive,
// PAdquireSyncLite); the holder makes and destroys it and releases or
// converts the holds. It takes no lock of its own.
#pragma once

#include <cstdint>

namespace Vexo::Controller {

struct SyncElementLock {
  uint32_t handle = 0;  // 0: none

  // handle = 0, then a new element (handle stays 0 when that fails).
  void Create();
  // Destroys the element when there is one; handle = 0.
  void Destroy();

  // False without an element; otherwise whether the library call succeeded.
  bool ReleaseExclusive();
  bool ExclusiveToShared();
  // The shared hold becomes exclusive (another writer may have run first:
  // callers look again at what they read under the shared hold).
  bool SharedToExclusive();
};

}  // namespace Vexo::Controller
