/*
 * Wraps the host history service's process objects as LineageProcess nodes so a process tree can
 * be walked upward, and finds and keeps the controller's own process uid. Parent() asks the
 * service for the parent id's process and wraps it in a new node sharing the same service pointer.
 * OwnProcessUidLookup retries a supplied attempt with pauses that Wake can cut short. The
 * library-wide instance asks whatever service SetOwnProcessHistorySource last installed, read
 * under its own lock at every try.
 */
#include "controller/rules/lineage_process.h"

#include "framework/vexo_result.h"
#include "platform/os/clock.h"
#include "platform/os/processes.h"

namespace Vexo::Controller {

HistoryLineageProcess::HistoryLineageProcess(ProcessHistoryService* service, VexoPtr<HostProcessObject> process)
    : m_service(service), m_process(std::move(process)) {}

uint64_t HistoryLineageProcess::Uid() const { return m_process != nullptr ? m_process->GetUid() : 0; }

uint32_t HistoryLineageProcess::ProcessId() const { return m_process != nullptr ? m_process->GetProcessId() : 0; }

std::u16string HistoryLineageProcess::ImagePath() const {
  const char16_t* path = m_process != nullptr ? m_process->GetImagePath() : nullptr;
  return path != nullptr ? std::u16string(path) : std::u16string();
}

// Returns null when there is no service or process, or when the parent id is 0 or the process's
// own id. It also returns null when the history does not know the parent, or when the parent has
// the same uid. A walk that calls Parent until null thus never gets a process back as its own
// parent.
std::unique_ptr<LineageProcess> HistoryLineageProcess::Parent() const {
  if (m_service == nullptr || m_process == nullptr) return nullptr;
  const uint32_t parentId = m_process->GetParentProcessId();
  if (parentId == 0 || parentId == m_process->GetProcessId()) return nullptr;
  auto parent = VexoPtr<HostProcessObject>::Adopt(m_service->FindProcess(parentId));
  if (parent == nullptr || parent->GetUid() == m_process->GetUid()) return nullptr;
  return std::make_unique<HistoryLineageProcess>(m_service, std::move(parent));
}

}  // namespace Vexo::Controller

namespace Vexo::Controller {

// found is cleared first and set only once a process object comes back, so a caller can tell a
// known process with uid 0 from an unknown one.
uint64_t OwnProcessUidFromHistory(IVexoInterface* historyService, bool* found) {
  if (found != nullptr) *found = false;
  if (historyService == nullptr) return 0;
  VexoPtr<ProcessHistoryService> service;
  if (Failed(service.QueryFrom(historyService)) || service == nullptr) return 0;
  auto own = VexoPtr<HostProcessObject>::Adopt(service->FindProcess(Os::GetCurrentProcessId()));
  if (own == nullptr) return 0;
  if (found != nullptr) *found = true;
  return own->GetUid();
}

OwnProcessUidLookup::OwnProcessUidLookup(Attempt attempt) : m_attempt(std::move(attempt)) {}

// A kept non-zero uid returns at once without locking. Otherwise each try calls the attempt: a
// non-zero uid is kept and returned, and a process object with uid 0 ends the lookup with 0 and
// keeps nothing. A missing object leads to a pause. The last try does not pause, so a lookup waits
// at most 99 pauses of 100 ms.
uint64_t OwnProcessUidLookup::Get() {
  if (const uint64_t kept = m_kept.load(); kept != 0) return kept;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool found = false;
    const uint64_t uid = m_attempt ? m_attempt(&found) : 0;
    if (uid != 0) {
      m_kept.store(uid);
      return uid;
    }
    // A process object whose uid is 0 is an answer: nothing to wait for.
    if (found) return 0;
    std::unique_lock hold(m_lock);
    // Answers what another thread may have kept meanwhile, else 0.
    if (m_stopped) return m_kept.load();
    if (attempt + 1 == kAttempts) break;
    Os::WaitFor(hold, m_woken, kPauseMs, [this] { return m_stopped; });
    if (m_stopped) return m_kept.load();
  }
  return m_kept.load();
}

// The flag is set under the lock so a thread between its check and its wait cannot miss it; the
// notify follows once the lock is released.
void OwnProcessUidLookup::Wake() {
  {
    std::lock_guard hold(m_lock);
    m_stopped = true;
  }
  m_woken.notify_all();
}

// Lets later lookups pause again; the kept uid stays.
void OwnProcessUidLookup::Rearm() {
  std::lock_guard hold(m_lock);
  m_stopped = false;
}

namespace {

std::mutex g_historySourceLock;
std::function<IVexoInterface*()> g_historySource;

// Copies the source under the lock and calls it outside, so a slow source does not hold up
// SetOwnProcessHistorySource. With no source installed the service is null and the try reports no
// process object, so the lookup keeps retrying.
uint64_t AskOwnProcessHistory(bool* found) {
  std::function<IVexoInterface*()> source;
  {
    std::lock_guard hold(g_historySourceLock);
    source = g_historySource;
  }
  return OwnProcessUidFromHistory(source ? source() : nullptr, found);
}

}  // namespace

OwnProcessUidLookup& TheOwnProcessUidLookup() {
  // Kept for the life of the process: the process does not change its uid.
  static OwnProcessUidLookup lookup(AskOwnProcessHistory);
  return lookup;
}

// Takes effect at the next try of any lookup, including one already pausing.
void SetOwnProcessHistorySource(std::function<IVexoInterface*()> history) {
  std::lock_guard hold(g_historySourceLock);
  g_historySource = std::move(history);
}

uint64_t GetOwnProcessUid() { return TheOwnProcessUidLookup().Get(); }

}  // namespace Vexo::Controller
