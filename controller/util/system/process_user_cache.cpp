#include "controller/util/system/process_user_cache.h"

#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "controller/util/files/account_names.h"
#include "controller/util/common/util_trace.h"
#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"
#include "hostapi/path_canonizer.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

const Os::TraceProvider& Trace() { return UtilTrace(); }

// The host's engine as the cache's token source; holds one reference.
class HostCanonizerTokens final : public UserTokenSource {
 public:
  explicit HostCanonizerTokens(VexoPtr<PathCanonizer> engine) : m_engine(std::move(engine)) {}
  Os::HANDLE GetUserToken(const char16_t* user) override { return m_engine->GetUserToken(user); }

 private:
  VexoPtr<PathCanonizer> m_engine;
};

}  // namespace

bool DuplicateUserToken(Os::HANDLE token, Os::HANDLE& duplicate) {
  duplicate = nullptr;
  if (Os::DuplicateTokenEx(token, 0, nullptr, Os::SecurityImpersonation, Os::TokenImpersonation, &duplicate) == 0) {
    Trace().Message(kTraceFlagSharedState, Os::kTraceLevelError, kTraceUserTokenNotDuplicated,
                    "user token not duplicated, error {}", Os::GetLastError());
    duplicate = nullptr;
    return false;
  }
  return true;
}

ProcessUserCache::ProcessUserCache(IVexoInterface* owner) : m_owner(owner) {}

ProcessUserCache::~ProcessUserCache() {
  // An entry sits in at most one table when callers keep to the counting
  // rules; the set makes sure that no token is closed twice even when they
  // did not.
  std::unordered_set<ProcessUserEntry*> entries;
  for (const auto& [key, entry] : m_live) {
    if (entry != nullptr) {
      entries.insert(entry);
    }
  }
  for (const auto& [entry, record] : m_retired) {
    entries.insert(entry);
  }
  m_live.clear();
  m_retired.clear();
  for (ProcessUserEntry* entry : entries) {
    Destroy(entry);
  }
}

void ProcessUserCache::SetUserTokenSource(std::shared_ptr<UserTokenSource> source) {
  std::shared_ptr<UserTokenSource> previous;
  {
    std::lock_guard hold(m_sourceLock);
    previous = std::exchange(m_tokenSource, std::move(source));
  }
  // `previous` goes here, outside the lock.
}

void ProcessUserCache::RefreshPathCanonizer() {
  SetUserTokenSource(nullptr);
  VexoPtr<PathCanonizer> engine;
  if (m_owner == nullptr || !Succeeded(engine.QueryFrom(m_owner)) || !engine) {
    return;
  }
  try {
    SetUserTokenSource(std::make_shared<HostCanonizerTokens>(std::move(engine)));
  } catch (const std::bad_alloc&) {
    // No canonizer: entries are built from the processes' own tokens.
  }
}

std::shared_ptr<UserTokenSource> ProcessUserCache::TokenSource() {
  std::lock_guard hold(m_sourceLock);
  return m_tokenSource;
}

void ProcessUserCache::Destroy(ProcessUserEntry* entry) {
  if (entry->token != nullptr && Os::CloseHandle(entry->token) == 0) {
    Trace().Message(kTraceFlagSharedState, Os::kTraceLevelWarning, kTraceUserTokenNotClosed,
                    "user token of {} not closed, error {}", entry->userText, Os::GetLastError());
  }
  delete entry;
}

ProcessUserEntry* ProcessUserCache::BuildEntry(uint64_t processKey, Os::HANDLE token) {
  auto* entry = new (std::nothrow) ProcessUserEntry();
  if (entry == nullptr) {
    return nullptr;
  }
  if (token != nullptr) {
    DuplicateUserToken(token, entry->token);
  }
  if (entry->token == nullptr) {
    entry->token = OpenProcessImpersonationToken(processKey);
  }
  std::u16string user;
  try {
    user = GetProcessUserName(entry->token, m_owner, processKey);
  } catch (const std::bad_alloc&) {
    user.clear();
  }
  if (user.empty()) {
    Trace().Message(kTraceFlagSharedState, Os::kTraceLevelError, kTraceProcessUserUnknown,
                    "process key {}: no user text", processKey);
  } else if (user.size() < kProcessUserTextUnits) {
    user.copy(entry->userText, user.size());
    entry->userText[user.size()] = u'\0';
  } else {
    // A text that does not fit is not cut to a wrong user: the entry keeps
    // no user text.
    Trace().Message(kTraceFlagSharedState, Os::kTraceLevelError, kTraceProcessUserUnknown,
                    "process key {}: user text of {} units does not fit", processKey, user.size());
  }
  if (entry->token == nullptr && entry->userText[0] != u'\0') {
    if (std::shared_ptr<UserTokenSource> source = TokenSource()) {
      // The canonizer keeps its token; only the duplicate is ours.
      if (Os::HANDLE userToken = source->GetUserToken(entry->userText); userToken != nullptr) {
        DuplicateUserToken(userToken, entry->token);
      }
    }
  }
  if (entry->token == nullptr || std::u16string_view(entry->userText) == kUnknownAccount) {
    Destroy(entry);
    return nullptr;
  }
  return entry;
}

ProcessUserEntry* ProcessUserCache::Acquire(uint64_t processKey) {
  if (processKey == kSystemProcessId) {
    return nullptr;
  }
  {
    // The usual case, a live entry: a shared hold keeps it in the map (only
    // exclusive holds take entries out) while the caller's reference is added.
    std::shared_lock hold(m_lock);
    const auto found = m_live.find(processKey);
    if (found != m_live.end() && found->second != nullptr) {
      found->second->referenceCount.fetch_add(1, std::memory_order_relaxed);
      return found->second;
    }
  }
  // A miss: looked for again under the exclusive hold (another caller may
  // have added the entry meanwhile), built and added there.
  std::lock_guard hold(m_lock);
  const auto found = m_live.find(processKey);
  if (found != m_live.end() && found->second != nullptr) {
    found->second->referenceCount.fetch_add(1, std::memory_order_relaxed);
    return found->second;
  }
  ProcessUserEntry* entry = BuildEntry(processKey, nullptr);
  if (entry == nullptr) {
    return nullptr;
  }
  try {
    m_live.insert_or_assign(processKey, entry);
  } catch (const std::exception&) {
    Destroy(entry);
    return nullptr;
  }
  entry->referenceCount.fetch_add(1, std::memory_order_relaxed);  // the map's and the caller's
  return entry;
}

bool ProcessUserCache::UpdateIfMissing(uint64_t processKey, Os::HANDLE token) {
  bool missing = false;
  {
    std::shared_lock hold(m_lock);
    const auto found = m_live.find(processKey);
    missing = found == m_live.end() || (found->second == nullptr && token != nullptr);
  }
  return missing && StoreEntry(processKey, token);
}

bool ProcessUserCache::StoreEntry(uint64_t processKey, Os::HANDLE token) {
  if (processKey == kSystemProcessId) {
    return false;
  }
  ProcessUserEntry* entry = BuildEntry(processKey, token);
  if (entry == nullptr) {
    return false;
  }
  ProcessUserEntry* replaced = nullptr;
  try {
    std::lock_guard hold(m_lock);
    ProcessUserEntry*& slot = m_live[processKey];
    replaced = std::exchange(slot, entry);
  } catch (const std::exception&) {
    Destroy(entry);
    return false;
  }
  ReleaseEntry(&replaced, false);
  return true;
}

bool ProcessUserCache::RemoveEntry(uint64_t processKey) {
  ProcessUserEntry* removed = nullptr;
  {
    std::lock_guard hold(m_lock);
    const auto found = m_live.find(processKey);
    if (found != m_live.end()) {
      removed = std::exchange(found->second, nullptr);  // the node stays
    }
  }
  if (removed == nullptr) {
    return false;
  }
  ReleaseEntry(&removed, false);
  return true;
}

uint32_t ProcessUserCache::DropReference(ProcessUserEntry& entry) {
  uint32_t count = entry.referenceCount.load(std::memory_order_relaxed);
  for (;;) {
    if (count == 0) {
      Trace().Message(kTraceFlagSharedState, Os::kTraceLevelWarning, kTraceUserEntryZeroCount,
                      "user entry of {} released with a count of 0", entry.userText);
      return 0;
    }
    if (entry.referenceCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
      return count - 1;
    }
  }
}

bool ProcessUserCache::RetireLocked(ProcessUserEntry* entry) {
  if (entry->token == nullptr) {
    Destroy(entry);
    return true;
  }
  // Already parked: not parked a second time. A failed insertion raises the
  // allocator's out-of-memory exception to the caller.
  m_retired.try_emplace(entry, RetiredRecord{entry, Os::SystemUnixTime()});
  return false;
}

void ProcessUserCache::ReleaseEntry(ProcessUserEntry** slot, bool destroyNow) {
  if (slot == nullptr || *slot == nullptr) {
    return;
  }
  ProcessUserEntry* entry = *slot;
  if (destroyNow) {
    {
      // A parked entry leaves the retired table first, so that no sweep
      // reaches it afterwards.
      std::lock_guard hold(m_lock);
      m_retired.erase(entry);
    }
    Destroy(entry);
    *slot = nullptr;
    return;
  }
  if (DropReference(*entry) != 0) {
    return;
  }
  if (entry->token == nullptr) {
    Destroy(entry);
    *slot = nullptr;
    return;
  }
  std::lock_guard hold(m_lock);
  RetireLocked(entry);
}

void ProcessUserCache::SweepLiveLocked() {
  for (auto node = m_live.begin(); node != m_live.end();) {
    ProcessUserEntry* entry = node->second;
    if (entry == nullptr) {
      node = m_live.erase(node);
      continue;
    }
    const bool unreferenced = entry->referenceCount.load(std::memory_order_acquire) == 0;
    if (unreferenced || !IsProcessKnownToHistory(m_owner, static_cast<uint32_t>(node->first))) {
      if (DropReference(*entry) == 0) {
        RetireLocked(entry);
      }
      m_retireCounter.fetch_add(1, std::memory_order_acq_rel);
      node = m_live.erase(node);
      continue;
    }
    ++node;
  }
}

void ProcessUserCache::SweepRetiredLocked() {
  const int64_t now = Os::SystemUnixTime();
  for (auto node = m_retired.begin(); node != m_retired.end();) {
    ProcessUserEntry* entry = node->first;
    if (static_cast<double>(now - node->second.stamp) <= kParkedSeconds) {
      ++node;
      continue;
    }
    // An entry whose count rose again was released once too often by some
    // caller and is still in use: its record goes, the entry stays with its
    // holders and is parked again when its count returns to 0.
    if (entry->referenceCount.load(std::memory_order_acquire) == 0) {
      Destroy(entry);
    }
    node = m_retired.erase(node);
  }
}

void ProcessUserCache::Housekeep(uint64_t processKey) {
  if (!RemoveEntry(processKey)) {
    return;
  }
  try {
    if (m_releaseCounter.fetch_add(1, std::memory_order_acq_rel) + 1 > kLiveSweepAfter) {
      std::lock_guard hold(m_lock);
      if (m_releaseCounter.load(std::memory_order_acquire) > kLiveSweepAfter) {
        SweepLiveLocked();
        m_releaseCounter.store(0, std::memory_order_release);
      }
    }
    if (m_retireCounter.fetch_add(1, std::memory_order_acq_rel) + 1 > kRetiredSweepAfter) {
      std::lock_guard hold(m_lock);
      if (m_retireCounter.load(std::memory_order_acquire) > kRetiredSweepAfter) {
        SweepRetiredLocked();
        m_retireCounter.store(0, std::memory_order_release);
      }
    }
  } catch (const std::exception&) {
    // Out of memory while parking in a sweep: the sweep ends here and runs
    // again at the next threshold.
  }
}

size_t ProcessUserCache::LiveNodeCount() {
  std::shared_lock hold(m_lock);
  return m_live.size();
}

size_t ProcessUserCache::ParkedCount() {
  std::shared_lock hold(m_lock);
  return m_retired.size();
}

}  // namespace Vexo::Controller
