// Seams where the protection object leans on the notification side of the
// plug-in, which is built separately: the handling of the decoy notification
// (its rate and kill records) and the two task queues (directory tasks and
// kills). Each seam does nothing and says so in a trace.
#pragma once

#include <cstdint>

#include "hostapi/notification.h"

namespace Vexo::Decoy {

// The decoy notification 0x20003A: answered 0 without looking at it.
uint32_t DecoyNotificationHandlingSeam(HostNotification* notification);

// Empties the rate records and the kill set (nothing is kept yet).
void ClearNotificationRecordsSeam();

// The directory queue and the kill queue with their handlers. No task is
// ever queued while the handling above is a seam.
class DecoyTaskQueuesSeam {
 public:
  // Drops tasks left from an earlier run, then registers the two handlers.
  void PrepareForStart();
  // Starts the directory queue, then the kill queue.
  void Start();
  // Stops the kill queue, then the directory queue, each dropping its
  // pending tasks and its handlers.
  void StopAndDrop();
};

}  // namespace Vexo::Decoy
