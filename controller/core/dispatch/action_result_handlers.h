// The handlers of the notifications that report what an action of the agent
// came to, ask whether an interception may go ahead, or report an analysis
// error: action results (with the verdict threads they may start),
// anti-exploit results, interception queries and analysis errors.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "controller/events/analysis_requests.h"

class HostNotification;

namespace Vexo::Controller {

class COrlendaController;

// Status words of the handlers.
inline constexpr uint32_t kHandlerWrongSize = 0x80000101;
inline constexpr uint32_t kHandlerNoPath = 0x80000106;

// A 4-byte number of the notification: the read's status, or
// kHandlerWrongSize when the value has another size (the value is then 0).
uint32_t ReadNotificationNumber(HostNotification* notification, const char16_t* name, uint32_t& value);

// The threads that ask the host for the stored verdict of a remediated file
// and mark its record. Each lives for one request; the controller's stop
// waits for all of them (a request in flight ends when the host's analysis
// service is let go) and no thread starts after it until the next start.
class ActionResultThreads {
 public:
  ~ActionResultThreads();
  // Starts one thread for the path; false when it is not started (stopped,
  // or the thread cannot be made).
  bool Start(std::u16string path, SharedAnalysisServiceHolder holder);
  // Refuses new threads and joins every thread.
  void StopAll();
  // Accepts threads again.
  void Reopen();
  size_t RunningForTesting();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinishedLocked();

  std::mutex m_lock;
  bool m_stopped = false;
  std::list<Entry> m_threads;
};

ActionResultThreads& TheActionResultThreads();

// The body of one verdict thread: when the host's verdict class of the path
// is 0, the path's existing file record gains flag 0x20000000 and is written
// back.
void ActionResultThread(const std::u16string& path, const SharedAnalysisServiceHolder& holder);

int32_t OnActionResult(COrlendaController& controller, HostNotification* notification, uint32_t code);
int32_t OnAntiExploitResult(COrlendaController& controller, HostNotification* notification, uint32_t code);
int32_t OnInterceptionQuery(COrlendaController& controller, HostNotification* notification, uint32_t code);
int32_t OnNotifyError(COrlendaController& controller, HostNotification* notification, uint32_t code);

}  // namespace Vexo::Controller
