/*
 * Keeps one process tree per process name in a process-local registry that works like a named
 * shared section: the first ProcessTreeSection creates the state, and later ones attach to it
 * through 32-bit handles held in a small header. The header also counts the attached users, and
 * the last Close removes the state. CheckProcessLineage walks a process's ancestry and gives each
 * new node a tree id, handing out a fresh id at a root or below a trusted system process. Ended
 * nodes are indexed by end time so that Prune can drop the oldest once the map grows too large.
 * Each public method first checks m_opened under m_useLock, so Close cannot pull the state away
 * mid-call.
 */
#include "controller/rules/process_tree_section.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <vector>

#include "controller/rules/rules_trace.h"
#include "controller/rules/system_lineage.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

// Suffix of the section name, so the name changes with the layout number.
constexpr uint32_t kLayoutNumber = 1;

// The process-local table of objects whose 32-bit handles the section's
// header holds in place of addresses.
class ObjectHandleTable {
 public:
  // Handles count up from 1, so handle 0 is never issued, and Resolve of a zeroed header slot
  // gives null.
  uint32_t Add(void* object) {
    const uint32_t handle = m_next++;
    m_objects[handle] = object;
    return handle;
  }
  void* Resolve(uint32_t handle) const {
    auto found = m_objects.find(handle);
    return found != m_objects.end() ? found->second : nullptr;
  }
  void Remove(uint32_t handle) { m_objects.erase(handle); }

 private:
  uint32_t m_next = 1;
  std::map<uint32_t, void*> m_objects;
};

// Header layout, little-endian: lock, user count, counter, node map and name set as 32-bit values
// at 0, 4, 8, 12 and 16, and the creation time as 64 bits at 24; bytes 20 to 23 are not used.
constexpr size_t kHeaderSize = 32;
constexpr size_t kLockOffset = 0;
constexpr size_t kUsersOffset = 4;
constexpr size_t kCounterOffset = 8;
constexpr size_t kMapOffset = 12;
constexpr size_t kNamesOffset = 16;
constexpr size_t kTimeOffset = 24;

// One named section of the process: its header and the state behind it.
struct NamedSection {
  std::array<uint8_t, kHeaderSize> header{};
  std::unique_ptr<ProcessTreeShared> state;
};

uint32_t ReadU32(const std::array<uint8_t, kHeaderSize>& header, size_t offset) {
  return static_cast<uint32_t>(header[offset]) | static_cast<uint32_t>(header[offset + 1]) << 8 |
         static_cast<uint32_t>(header[offset + 2]) << 16 | static_cast<uint32_t>(header[offset + 3]) << 24;
}

void WriteU32(std::array<uint8_t, kHeaderSize>& header, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) header[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

int64_t ReadI64(const std::array<uint8_t, kHeaderSize>& header, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(header[offset + i]) << (8 * i);
  return static_cast<int64_t>(value);
}

void WriteI64(std::array<uint8_t, kHeaderSize>& header, size_t offset, int64_t value) {
  for (size_t i = 0; i < 8; ++i) header[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// The registry, its handle table and their lock; only the controller
// instances of this process reach it.
struct SectionRegistry {
  std::mutex lock;
  std::map<std::string, NamedSection> sections;
  ObjectHandleTable handles;
};

SectionRegistry& Registry() {
  static SectionRegistry registry;
  return registry;
}

struct LineageStep {
  uint64_t uid = 0;
  uint64_t pid = 0;
  std::u16string imageName;
  bool trusted = false;
  uint64_t parentUid = 0;
};

}  // namespace

std::string MakeProcessTreeSectionName() { return "PROCESSTREEMANAGER_MEM_" + std::to_string(kLayoutNumber); }

ProcessTreeSection::ProcessTreeSection(std::function<uint64_t()> ownProcessUid)
    : m_ownProcessUid(std::move(ownProcessUid)) {
  SectionRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  // The first instance creates the entry and its state; later ones only raise the user count.
  auto [entry, created] = registry.sections.try_emplace(MakeProcessTreeSectionName());
  NamedSection& section = entry->second;
  if (created) {
    section.state = std::make_unique<ProcessTreeShared>();
    ProcessTreeShared& state = *section.state;
    WriteU32(section.header, kLockOffset, registry.handles.Add(&state.lock));
    WriteU32(section.header, kCounterOffset, registry.handles.Add(&state.counter));
    WriteU32(section.header, kMapOffset, registry.handles.Add(&state.nodes));
    WriteU32(section.header, kNamesOffset, registry.handles.Add(&state.systemNames));
    WriteU32(section.header, kUsersOffset, 1);
    WriteI64(section.header, kTimeOffset, Os::SystemUnixTime());
    // Filled after its handle is registered; the set's address stays the same, so the handle stays
    // valid.
    state.systemNames = BuildSystemImageSet();
  } else {
    WriteU32(section.header, kUsersOffset, ReadU32(section.header, kUsersOffset) + 1);
  }
  m_lock = static_cast<std::shared_mutex*>(registry.handles.Resolve(ReadU32(section.header, kLockOffset)));
  m_counter = static_cast<std::atomic<uint32_t>*>(registry.handles.Resolve(ReadU32(section.header, kCounterOffset)));
  m_nodes = static_cast<ProcessTreeMap*>(registry.handles.Resolve(ReadU32(section.header, kMapOffset)));
  m_systemNames = static_cast<const std::unordered_set<std::u16string>*>(
      registry.handles.Resolve(ReadU32(section.header, kNamesOffset)));
  m_creationTime = ReadI64(section.header, kTimeOffset);
  // Opened only when all four handles resolve; every method checks this flag before dereferencing
  // the pointers.
  m_opened.store(m_lock != nullptr && m_counter != nullptr && m_nodes != nullptr && m_systemNames != nullptr);
}

ProcessTreeSection::~ProcessTreeSection() { Close(); }

void ProcessTreeSection::Close() {
  // The exclusive use lock waits for calls already holding it shared, and the exchange turns a
  // second Close (for example, the destructor after an explicit Close) into a no-op.
  std::unique_lock use(m_useLock);
  if (!m_opened.exchange(false)) return;
  SectionRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  auto entry = registry.sections.find(MakeProcessTreeSectionName());
  if (entry == registry.sections.end()) return;
  NamedSection& section = entry->second;
  const uint32_t users = ReadU32(section.header, kUsersOffset) - 1;
  WriteU32(section.header, kUsersOffset, users);
  // When the count reaches 0, the handles are dropped and the entry is erased, which destroys the
  // shared state.
  if (users == 0) {
    // The last user: no other instance can reach the state any more.
    for (size_t offset : {kLockOffset, kCounterOffset, kMapOffset, kNamesOffset}) {
      registry.handles.Remove(ReadU32(section.header, offset));
    }
    registry.sections.erase(entry);
  }
  m_lock = nullptr;
  m_counter = nullptr;
  m_nodes = nullptr;
  m_systemNames = nullptr;
}

int64_t ProcessTreeSection::CreationTime() const { return m_creationTime; }

// Called under the exclusive tree lock. Once the counter reaches kTreeIdRestartLimit, ended nodes
// are pruned and ids start again at 1, with the counter set to 2 for the next call.
uint32_t ProcessTreeSection::NextId() {
  std::atomic<uint32_t>& counter = *m_counter;
  if (counter.load() < kTreeIdRestartLimit) {
    const uint32_t id = counter.fetch_add(1);
    if (id != 0) return id;
    // 0 means "no tree" to every caller: never hand it out.
    return counter.fetch_add(1);
  }
  Prune();
  counter.store(2);
  return 1;
}

// Drops 35% of the ended nodes, at least one, and only once the map holds more than kPruneAbove.
// For example, 10 ended nodes lose 3, and 2 ended nodes lose 1, since 2*35/100 is 0.
void ProcessTreeSection::Prune() {
  auto& nodes = m_nodes->nodes;
  auto& ended = m_nodes->endedByTime;
  if (ended.empty() || nodes.size() <= kPruneAbove) return;
  // The oldest ended nodes, ties in uid order.
  const size_t count = std::min(ended.size(), std::max<size_t>(1, ended.size() * 35 / 100));
  auto oldest = ended.begin();
  for (size_t i = 0; i < count; ++i, ++oldest) nodes.erase(oldest->second);
  ended.erase(ended.begin(), oldest);
  if (nodes.size() > kPruneAbove) {
    RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelWarning, kRulesTraceSettingsRead,
                         "process tree: {} nodes after pruning", nodes.size());
  }
}

// Keeps endedByTime in step with the map: an ended node has exactly one index entry, keyed by its
// time and uid.
void ProcessTreeSection::WriteNode(ProcessTreeNode node) {
  auto& nodes = m_nodes->nodes;
  auto& ended = m_nodes->endedByTime;
  const auto [entry, created] = nodes.try_emplace(node.uid);
  // `before` holds the stored node's time, so its old index entry can be found after the new one
  // goes in.
  const bool wasEnded = !created && !entry->second.alive;
  const std::pair<int64_t, uint64_t> before{entry->second.time, node.uid};
  if (!node.alive) {
    try {
      ended.emplace(node.time, node.uid);
    } catch (...) {
      // Out of memory: the map is left as it was.
      if (created) nodes.erase(entry);
      throw;
    }
  }
  // A node that stays ended with the same time keeps its single entry, because the emplace above
  // added nothing.
  if (wasEnded && (node.alive || node.time != before.first)) ended.erase(before);
  entry->second = std::move(node);
}

uint32_t ProcessTreeSection::CheckProcessLineage(const LineageProcess& process) {
  std::shared_lock use(m_useLock);
  if (!m_opened.load()) return 0;
  const uint32_t pid = process.ProcessId();
  const uint64_t uid = process.Uid();
  // A pid of 0 gets no tree.
  if (pid == 0) return 0;
  auto& nodes = m_nodes->nodes;
  {
    std::shared_lock hold(*m_lock);
    auto node = nodes.find(uid);
    if (node != nodes.end() && node->second.alive) return node->second.treeId;
  }
  // The lookup is repeated under the exclusive lock, because another thread may have recorded the
  // node between the two locks.
  std::unique_lock hold(*m_lock);
  if (m_counter->load() == 0) {
    // Seeded once; a history that never answers, or a uid whose low half is
    // 0, starts at 1: 0 is never an id.
    const uint32_t seed = static_cast<uint32_t>(m_ownProcessUid ? m_ownProcessUid() : 0);
    // Only the low 32 bits of the own process uid are used.
    m_counter->store(seed != 0 ? seed : 1);
  }
  if (auto node = nodes.find(uid); node != nodes.end() && node->second.alive) {
    return node->second.treeId;
  }
  if (nodes.size() >= kPruneBeforeRecordingAt) Prune();

  // The ancestry, P first; bounded, and ended at a uid met before, so that a
  // parent cycle of the history cannot hold the lock for ever.
  std::vector<LineageStep> steps;
  std::set<uint64_t> seen;
  std::unique_ptr<LineageProcess> held;
  const LineageProcess* current = &process;
  // `held` owns the parent that `current` points to, which keeps it alive for the next pass.
  while (current != nullptr && steps.size() < kLongestLineageWalk && seen.insert(current->Uid()).second) {
    std::unique_ptr<LineageProcess> parent = current->Parent();
    LineageStep step;
    step.uid = current->Uid();
    step.pid = current->ProcessId();
    step.imageName = GetImageFileNameLower(current->ImagePath());
    step.trusted = IsTrustedSystemProcess(*current, *m_systemNames);
    step.parentUid = parent != nullptr ? parent->Uid() : 0;
    steps.push_back(std::move(step));
    held = std::move(parent);
    current = held.get();
  }
  const int64_t now = Os::SystemUnixTime();
  uint32_t id = 0;
  bool parentTrusted = false;
  // Nodes are written from the topmost ancestor down to the process. For example, with the steps
  // [app, cmd, explorer] and explorer trusted: explorer takes a new id 5, cmd takes 6 because its
  // parent is trusted, and app inherits 6, which is the value returned.
  for (size_t index = steps.size(); index-- > 0;) {
    const LineageStep& step = steps[index];
    const bool topmost = index + 1 == steps.size();
    auto existing = nodes.find(step.uid);
    // A live node already recorded keeps its id, and its trust decides the id of the next child.
    if (existing != nodes.end() && existing->second.alive) {
      id = existing->second.treeId;
      parentTrusted = existing->second.trusted;
      continue;
    }
    if (topmost || parentTrusted) id = NextId();
    ProcessTreeNode node;
    node.uid = step.uid;
    node.treeId = id;
    node.pid = step.pid;
    node.parentPid = topmost ? 0 : steps[index + 1].pid;
    node.parentUid = step.parentUid;
    node.imageName = step.imageName;
    node.trusted = step.trusted;
    node.alive = true;
    node.time = now;
    WriteNode(std::move(node));
    parentTrusted = step.trusted;
  }
  return id;
}

void ProcessTreeSection::MarkProcessTreeNodeEnded(uint64_t uid) {
  std::shared_lock use(m_useLock);
  if (!m_opened.load() || uid == 0) return;
  std::unique_lock hold(*m_lock);
  auto node = m_nodes->nodes.find(uid);
  if (node == m_nodes->nodes.end()) return;
  // The node goes to the end of the ended ones (an ended node ended again
  // moves there from its earlier place). The index entry comes first: when
  // it cannot be had, nothing has changed.
  const int64_t now = Os::SystemUnixTime();
  auto& ended = m_nodes->endedByTime;
  // If the node was already ended at this same second, the emplace is a no-op and the existing
  // entry stays; an alive node had no entry to remove.
  ended.emplace(now, uid);
  if (!node->second.alive && node->second.time != now) ended.erase({node->second.time, uid});
  node->second.alive = false;
  node->second.time = now;
}

// Copies the node out under the shared tree lock, because the stored node can change once the lock
// is released.
bool ProcessTreeSection::FindNode(uint64_t uid, ProcessTreeNode* out) const {
  std::shared_lock use(m_useLock);
  if (!m_opened.load()) return false;
  std::shared_lock hold(*m_lock);
  auto node = m_nodes->nodes.find(uid);
  if (node == m_nodes->nodes.end()) return false;
  *out = node->second;
  return true;
}

void ProcessTreeSection::SetCounterForTest(uint32_t value) {
  std::shared_lock use(m_useLock);
  if (m_opened.load()) m_counter->store(value);
}

size_t ProcessTreeSection::NodeCount() const {
  std::shared_lock use(m_useLock);
  if (!m_opened.load()) return 0;
  std::shared_lock hold(*m_lock);
  return m_nodes->nodes.size();
}

// Goes through WriteNode, so an ended node gets its index entry as well.
void ProcessTreeSection::InsertNodeForTest(const ProcessTreeNode& node) {
  std::shared_lock use(m_useLock);
  if (!m_opened.load()) return;
  std::unique_lock hold(*m_lock);
  WriteNode(node);
}

}  // namespace Vexo::Controller
