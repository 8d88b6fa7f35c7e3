#include "platform/maker/kvztlp/kvztlp.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <chrono>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/trace.h"

struct ZtlpObject {
  std::mutex mutex;
  std::condition_variable ended;  // a thread ended, or an event was set
  bool done = false;              // a thread: it ended; an event: it is set
  std::thread thread;
  bool isEvent = false;
  bool manualReset = false;
  std::set<std::thread::id> waiters;  // an event's waiting threads started here
};

namespace {

// The header before each block: a marker, the tag and the size. 16 bytes
// keep the caller's bytes aligned for any scalar.
struct BlockHeader {
  uint32_t marker;
  uint32_t tag;
  uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr uint32_t kLiveMarker = 0x504C545Au;  // "ZTLP"
constexpr uint32_t kFreedMarker = 0xDEADF4EEu;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kNotEnoughMemory = 8;

const Vexo::Os::TraceProvider& Trace() {
  static const Vexo::Os::TraceProvider provider("kvztlp");
  return provider;
}

std::mutex g_mutex;
std::map<uint32_t, size_t> g_liveByTag;

// Threads started here that have not ended, and the wake-ups of those that
// sleep, by thread.
std::mutex g_threadsMutex;
size_t g_runningThreads = 0;
std::map<std::thread::id, uint64_t> g_sleepers;
std::set<std::thread::id> g_ownThreads;  // the threads started here that run
std::atomic<size_t> g_refusedFrees{0};

}  // namespace

extern "C" {

void* ZTLP_MemoryAllocate_TC(uint32_t, size_t size, uint32_t tag, uint32_t, uint32_t, uint32_t) {
  if (size == 0 || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->marker = kLiveMarker;
  header->tag = tag;
  header->size = size;
  {
    std::lock_guard lock(g_mutex);
    ++g_liveByTag[tag];
  }
  return header + 1;
}

uint32_t ZTLP_MemoryFree_TC(void* block, uint32_t tag, uint32_t, uint32_t, uint32_t) {
  if (block == nullptr) return 0;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  if (header->marker != kLiveMarker || header->tag != tag) {
    g_refusedFrees.fetch_add(1);
    Trace().Message(1, Vexo::Os::kTraceLevelError, 1, "refused free of a block of tag {} with tag {}",
                    header->marker == kLiveMarker ? header->tag : 0u, tag);
    return kInvalidParameter;
  }
  header->marker = kFreedMarker;
  {
    std::lock_guard lock(g_mutex);
    --g_liveByTag[tag];
  }
  std::free(header);
  return 0;
}

uint32_t ZTLP_ThreadCreate_cdecl_TC(ZTLP_HANDLE* handle, ZTLP_THREAD_PROCEDURE procedure, void* argument, uint32_t,
                                    uint32_t, uint32_t) {
  if (handle == nullptr || procedure == nullptr) return kInvalidParameter;
  *handle = nullptr;
  auto* object = new (std::nothrow) ZtlpObject();
  if (object == nullptr) return kNotEnoughMemory;
  {
    std::lock_guard lock(g_threadsMutex);
    ++g_runningThreads;
  }
  try {
    object->thread = std::thread([object, procedure, argument] {
      {
        std::lock_guard lock(g_threadsMutex);
        g_ownThreads.insert(std::this_thread::get_id());
      }
      procedure(argument);
      // The handle is signalled before the thread stops counting as running:
      // whoever saw every thread idle then also sees this one ended.
      {
        std::lock_guard lock(object->mutex);
        object->done = true;
        object->ended.notify_all();
      }
      std::lock_guard lock(g_threadsMutex);
      --g_runningThreads;
      g_ownThreads.erase(std::this_thread::get_id());
    });
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(g_threadsMutex);
      --g_runningThreads;
    }
    delete object;
    return kNotEnoughMemory;
  }
  *handle = object;
  return 0;
}

uint32_t ZTLP_WaitForSingleObject_TC(ZTLP_HANDLE handle, uint32_t timeoutMs, uint32_t, uint32_t, uint32_t) {
  if (handle == nullptr) return ZTLP_WAIT_FAILED;
  std::unique_lock lock(handle->mutex);
  const std::thread::id self = std::this_thread::get_id();
  // One deadline for the wait and for what the idle check is told, so that a
  // clock moved in between cannot make them differ.
  Vexo::Os::Clock& clock = Vexo::Os::CurrentClock();
  const uint64_t deadline =
      timeoutMs == ZTLP_INFINITE ? Vexo::Os::kNoDeadline : clock.MonotonicMilliseconds() + timeoutMs;
  bool idle = false;
  if (handle->isEvent && !handle->done && timeoutMs != 0) {
    // One of our threads waiting for an event is idle until the event is
    // set (ZTLP_SetEvent_TC takes it off the sleepers) or its time-out comes.
    std::lock_guard threads(g_threadsMutex);
    if (g_ownThreads.contains(self)) {
      g_sleepers[self] = deadline;
      handle->waiters.insert(self);
      idle = true;
    }
  }
  auto ready = [handle] { return handle->done; };
  const bool done = clock.WaitUntil(lock, handle->ended, deadline, ready);
  if (idle) {
    handle->waiters.erase(self);
    std::lock_guard threads(g_threadsMutex);
    g_sleepers.erase(self);
  }
  if (done && handle->isEvent && !handle->manualReset) handle->done = false;
  return done ? ZTLP_WAIT_OBJECT_0 : ZTLP_WAIT_TIMEOUT;
}

uint32_t ZTLP_CreateEvent_TC(ZTLP_HANDLE* handle, uint32_t manualReset, uint32_t initiallySet, uint32_t, uint32_t) {
  if (handle == nullptr) return kInvalidParameter;
  auto* object = new (std::nothrow) ZtlpObject();
  *handle = object;
  if (object == nullptr) return kNotEnoughMemory;
  object->isEvent = true;
  object->manualReset = manualReset != 0;
  object->done = initiallySet != 0;
  return 0;
}

uint32_t ZTLP_SetEvent_TC(ZTLP_HANDLE handle, uint32_t, uint32_t) {
  if (handle == nullptr || !handle->isEvent) return kInvalidParameter;
  std::lock_guard lock(handle->mutex);
  handle->done = true;
  {
    // The waiters run from now on, before they have even woken.
    std::lock_guard threads(g_threadsMutex);
    for (const std::thread::id& waiter : handle->waiters) g_sleepers.erase(waiter);
  }
  handle->ended.notify_all();
  return 0;
}

uint32_t ZTLP_ResetEvent_TC(ZTLP_HANDLE handle, uint32_t, uint32_t) {
  if (handle == nullptr || !handle->isEvent) return kInvalidParameter;
  std::lock_guard lock(handle->mutex);
  handle->done = false;
  return 0;
}

uint32_t ZTLP_CloseHandle_TC(ZTLP_HANDLE handle, uint32_t, uint32_t, uint32_t) {
  if (handle == nullptr) return kInvalidParameter;
  if (handle->thread.joinable()) handle->thread.join();
  delete handle;
  return 0;
}

void ZTLP_Sleep_TC(uint32_t ms) {
  const std::thread::id self = std::this_thread::get_id();
  // The wake-up the idle check is told is the one the sleep keeps, even when
  // the clock moves between the two.
  Vexo::Os::Clock& clock = Vexo::Os::CurrentClock();
  const uint64_t wakeUp = ms == ZTLP_INFINITE ? Vexo::Os::kNoDeadline : clock.MonotonicMilliseconds() + ms;
  {
    std::lock_guard lock(g_threadsMutex);
    g_sleepers[self] = wakeUp;
  }
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock sleeping(mutex);
  auto ready = [] { return false; };
  clock.WaitUntil(sleeping, never, wakeUp, ready);
  sleeping.unlock();
  std::lock_guard lock(g_threadsMutex);
  g_sleepers.erase(self);
}

bool ZTLP_AwaitThreadsIdle(uint32_t limitMs) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    {
      std::lock_guard lock(g_threadsMutex);
      const uint64_t now = Vexo::Os::MonotonicMilliseconds();
      size_t asleep = 0;
      for (const auto& [thread, wakeUp] : g_sleepers) {
        if (wakeUp > now) ++asleep;
      }
      if (asleep >= g_runningThreads) return true;
    }
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

uint64_t ZTLP_NextWakeUp() {
  std::lock_guard lock(g_threadsMutex);
  uint64_t next = UINT64_MAX;
  for (const auto& [thread, wakeUp] : g_sleepers) next = std::min(next, wakeUp);
  return next;
}

size_t ZTLP_LiveBlocks(uint32_t tag) {
  std::lock_guard lock(g_mutex);
  auto found = g_liveByTag.find(tag);
  return found == g_liveByTag.end() ? 0 : found->second;
}

size_t ZTLP_RefusedFrees() { return g_refusedFrees.load(); }
}
