// The three exports of the monitoring-module plug-in.
#include <new>

#include "hostapi/guest.h"
#include "monitor/guest.h"
#include "monitor/module_trace.h"
#include "monitor/tagged_new.h"

extern "C" {

// Creates the guest, which starts with one reference that the caller owns. Returns 0 for a null
// out pointer or a failed allocation; otherwise it returns 1. The first argument is unused.
__attribute__((visibility("default"))) uint32_t _0001_(uint32_t, IVexoGuest** guest) {
  if (guest == nullptr) return 0;
  try {
    *guest = Vexo::Monitor::NewTagged<Vexo::Monitor::CModOLGuest>();
  } catch (...) {
    *guest = nullptr;
  }
  // A throwing allocation and a null result both end here. They are reported the same way, and
  // *guest is left null.
  if (*guest == nullptr) {
    Vexo::Monitor::Trace().Message(Vexo::Monitor::kTraceGuest, Vexo::Os::kTraceLevelError, 90,
                                   "no memory for the guest");
    return 0;
  }
  return 1;
}

// Drops the caller's reference. Any exception from Release is swallowed, and 1 is returned even
// for a null guest.
__attribute__((visibility("default"))) uint32_t _0002_(IVexoGuest* guest) {
  if (guest != nullptr) {
    try {
      guest->Release();
    } catch (...) {
    }
  }
  return 1;
}

// Returns 0 unconditionally.
__attribute__((visibility("default"))) uint32_t _0003_() { return 0; }
}
