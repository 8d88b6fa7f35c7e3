#include "decoy/notification_seams.h"

#include "decoy/decoy_trace.h"

namespace Vexo::Decoy {
namespace {

void TraceSeam(const char* what) {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgSeam, "seam: {} is not built yet", what);
}

}  // namespace

uint32_t DecoyNotificationHandlingSeam(HostNotification* /*notification*/) {
  TraceSeam("decoy notification handling");
  return 0;
}

void ClearNotificationRecordsSeam() { TraceSeam("clearing the rate records and the kill set"); }

void DecoyTaskQueuesSeam::PrepareForStart() { TraceSeam("task queues (drop pending tasks, register handlers)"); }

void DecoyTaskQueuesSeam::Start() { TraceSeam("task queues (start)"); }

void DecoyTaskQueuesSeam::StopAndDrop() { TraceSeam("task queues (stop, drop tasks and handlers)"); }

}  // namespace Vexo::Decoy
