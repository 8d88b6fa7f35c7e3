#include "controller/util/common/session_id_table.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kLayoutNumber = 1;
constexpr uint32_t kNoKey = 0xFFFFFFFFu;

uint64_t Now() {
  const int64_t now = Os::SystemUnixTime();
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

}  // namespace

// The state behind the section: its lock, the next short id (0 until
// seeded), the entries by key and the number of instances using it.
struct SessionIdShared {
  // One session key's entry.
  struct Entry {
    uint32_t key = 0;
    uint16_t shortId = 0;
    uint64_t validFrom = 0;
    uint64_t end = 0;  // stored as 0: no entry is ever closed
    uint8_t open = 1;  // stored as 1
    uint64_t lastUsed = 0;
  };

  std::mutex lock;
  uint16_t nextId = 0;
  std::map<uint32_t, Entry> entries;
  uint32_t users = 0;
};

namespace {

// The process's named sections; only the controller instances of this
// process reach them.
struct SessionSectionRegistry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<SessionIdShared>> sections;
};

SessionSectionRegistry& Registry() {
  static SessionSectionRegistry registry;
  return registry;
}

}  // namespace

std::string MakeSessionIdSectionName() { return "SESIONMANAGER_MEM_" + std::to_string(kLayoutNumber); }

SessionIdTable::SessionIdTable(std::function<uint64_t()> ownProcessUid) : m_ownProcessUid(std::move(ownProcessUid)) {}

SessionIdTable::~SessionIdTable() { Close(); }

void SessionIdTable::Open() {
  std::unique_lock use(m_useLock);
  if (m_shared != nullptr) return;
  SessionSectionRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  std::unique_ptr<SessionIdShared>& shared = registry.sections[MakeSessionIdSectionName()];
  if (shared == nullptr) shared = std::make_unique<SessionIdShared>();
  {
    std::lock_guard hold(shared->lock);
    ++shared->users;
  }
  m_shared = shared.get();
}

void SessionIdTable::Close() {
  std::unique_lock use(m_useLock);
  if (m_shared == nullptr) return;
  SessionSectionRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  uint32_t users = 0;
  {
    std::lock_guard hold(m_shared->lock);
    users = --m_shared->users;
  }
  if (users == 0) registry.sections.erase(MakeSessionIdSectionName());
  m_shared = nullptr;
}

bool SessionIdTable::IsReady() const {
  std::shared_lock use(m_useLock);
  return m_shared != nullptr;
}

uint16_t SessionIdTable::FindLocked(uint32_t key, uint64_t time, bool* found) {
  *found = false;
  auto entry = m_shared->entries.find(key);
  if (entry == m_shared->entries.end() || entry->second.validFrom > time) return 0;
  entry->second.lastUsed = Now();
  *found = true;
  return entry->second.shortId;
}

void SessionIdTable::TrimLocked() {
  // The least recently used 35 % go.
  std::vector<std::pair<int64_t, uint32_t>> byUse;
  byUse.reserve(m_shared->entries.size());
  for (const auto& [key, entry] : m_shared->entries) byUse.emplace_back(static_cast<int64_t>(entry.lastUsed), key);
  const size_t remove = byUse.size() * 35 / 100;
  std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(remove), byUse.end());
  for (size_t index = 0; index < remove; ++index) m_shared->entries.erase(byUse[index].second);
}

uint16_t SessionIdTable::AddEntryLocked(uint32_t key, uint64_t validFrom) {
  if (m_shared->entries.size() >= kSessionTableTrimAt) TrimLocked();
  if (m_shared->nextId == 0) {
    // Seeded from this process's uid; 0 would read as "no id", so a seed
    // of 0 starts at 1.
    const uint16_t seed = m_ownProcessUid ? static_cast<uint16_t>(m_ownProcessUid()) : 0;
    m_shared->nextId = seed != 0 ? seed : 1;
  }
  uint16_t shortId = 0;
  if (m_shared->nextId < kSessionShortIdWrap) {
    shortId = m_shared->nextId++;
  } else {
    TrimLocked();
    shortId = 1;
    m_shared->nextId = 2;
  }
  m_shared->entries[key] = SessionIdShared::Entry{key, shortId, validFrom, 0, 1, validFrom};
  return shortId;
}

uint16_t SessionIdTable::AddEntry(uint32_t key, uint64_t validFrom) {
  std::shared_lock use(m_useLock);
  if (m_shared == nullptr || validFrom == 0) return 0;
  std::lock_guard hold(m_shared->lock);
  return AddEntryLocked(key, validFrom);
}

uint16_t SessionIdTable::GetOrAddShortId(uint32_t key, uint64_t time) {
  if (key == kNoKey || time == 0) return 0;
  std::shared_lock use(m_useLock);
  if (m_shared == nullptr) return 0;
  std::lock_guard hold(m_shared->lock);
  bool found = false;
  const uint16_t shortId = FindLocked(key, time, &found);
  if (found) return shortId;
  // Valid from two days before the time asked; a time within the first two
  // days after 1970 is valid from the first second (an earlier start would
  // wrap to a time no lookup reaches).
  const uint64_t validFrom = time > kSessionEntryLeadSeconds ? time - kSessionEntryLeadSeconds : 1;
  return AddEntryLocked(key, validFrom);
}

size_t SessionIdTable::EntryCount() const {
  std::shared_lock use(m_useLock);
  if (m_shared == nullptr) return 0;
  std::lock_guard hold(m_shared->lock);
  return m_shared->entries.size();
}

void SessionIdTable::SetNextIdForTest(uint16_t next) {
  std::shared_lock use(m_useLock);
  if (m_shared == nullptr) return;
  std::lock_guard hold(m_shared->lock);
  m_shared->nextId = next;
}

void SessionIdTable::InsertEntryForTest(uint32_t key, uint16_t shortId, uint64_t validFrom, uint64_t lastUsed) {
  std::shared_lock use(m_useLock);
  if (m_shared == nullptr) return;
  std::lock_guard hold(m_shared->lock);
  m_shared->entries[key] = SessionIdShared::Entry{key, shortId, validFrom, 0, 1, lastUsed};
}

}  // namespace Vexo::Controller
