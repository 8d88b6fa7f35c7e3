/*
 * Makes, frees, releases and converts one allocator-library sync element by handle, calling the
 * library only while the handle is nonzero.
 */
#include "controller/util/common/sync_element_lock.h"

#include "platform/maker/kvlalloc/sync_element_handles.h"

namespace Vexo::Controller {

void SyncElementLock::Create() {
  // Cleared first: a failed creation leaves 0, so the later calls answer false.
  handle = 0;
  PCreateSyncElement(&handle, 0, 0, 0);
}

void SyncElementLock::Destroy() {
  if (handle != 0) {
    PDestroySyncElement(&handle);
    handle = 0;
  }
}

bool SyncElementLock::ReleaseExclusive() { return handle != 0 && PReleaseSyncExclusive(handle) != 0; }

bool SyncElementLock::ExclusiveToShared() { return handle != 0 && PSyncExclusiveToShared(handle) != 0; }

bool SyncElementLock::SharedToExclusive() { return handle != 0 && PSyncSharedToExclusive(handle) != 0; }

}  // namespace Vexo::Controller
