// The host's time service: the time base of an event, as the host saw the
// notification that carries it. The same service answers for the host's
// process tree.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/notification.h"

// A process as the host's process tree knows it.
class HostProcessTreeNode : public IVexoInterface {
 public:
  // Whether the process runs in a remote session (one that is not the
  // machine's console).
  virtual bool IsSessionRemote() = 0;

 protected:
  ~HostProcessTreeNode() = default;
};

// What the time service's answer holds.
inline constexpr uint32_t kEventTimeIsFileTime = 1;  // *fileTime holds the event's Windows file time

class HostTimeService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{DDBC56AD-4108-68BF-B5F3-01812A37C864}");

  // The time base of the event of `notification` (its data interface). With
  // *status kEventTimeIsFileTime, *fileTime is the event's time in 100-ns
  // units since 1601-01-01 UTC; with any other status, *value is the event
  // time itself in ns since 1970-01-01 UTC.
  virtual void GetEventTimeBase(HostNotification* notification, uint64_t* value, uint64_t* fileTime,
                                uint32_t* status) = 0;

  // The behaviour-monitoring controller's three questions. Each answers the
  // moment as a file time, the same instant in ns since 1970-01-01 UTC and
  // a time-source code (1, 2 or 3, as the behaviour log reads it).
  // The current time.
  virtual void GetCurrentEventTime(uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) = 0;
  // The time of an event's 64-bit stamp (agents before "03.20.00.0000").
  virtual void ConvertEventStamp(uint64_t stamp, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) = 0;
  // Whether the host already holds a time for the stamp (newer agents). The
  // outputs are written either way: the held time when found, else the time
  // the host now keeps for the stamp.
  virtual bool LookUpEventStamp(uint64_t stamp, uint64_t* fileTime, uint64_t* unixNanoseconds, uint32_t* source) = 0;

  // The same service is the host's process tree: the process of a process
  // id with one reference for the caller, or null when the host knows none.
  virtual HostProcessTreeNode* FindProcessTreeNode(uint64_t processId) = 0;

 protected:
  ~HostTimeService() = default;
};
