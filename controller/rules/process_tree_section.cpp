#include "controller/rules/process_tree_section.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "controller/rules/rules_trace.h"
#include "controller/rules/system_lineage.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kLayoutNumber = 1;

// The process-local registry of named shared states, each with its user count.
struct NamedEntry {
  std::shared_ptr<ProcessTreeShared> state;
  uint32_t users = 0;
};

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, NamedEntry>& Registry() {
  static std::map<std::string, NamedEntry> registry;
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
  std::lock_guard guard(RegistryLock());
  NamedEntry& entry = Registry()[MakeProcessTreeSectionName()];
  if (entry.state == nullptr) {
    entry.state = std::make_shared<ProcessTreeShared>();
    entry.state->systemNames = BuildSystemImageSet();
    entry.state->creationTime = Os::SystemUnixTime();
    entry.users = 0;
  }
  ++entry.users;
  m_shared = entry.state;
  m_opened.store(true);
}

ProcessTreeSection::~ProcessTreeSection() { Close(); }

void ProcessTreeSection::Close() {
  if (!m_opened.exchange(false)) return;
  std::lock_guard guard(RegistryLock());
  auto entry = Registry().find(MakeProcessTreeSectionName());
  if (entry != Registry().end() && entry->second.state == m_shared && --entry->second.users == 0) {
    Registry().erase(entry);
  }
  m_shared.reset();
}

int64_t ProcessTreeSection::CreationTime() const { return m_shared != nullptr ? m_shared->creationTime : 0; }

uint32_t ProcessTreeSection::NextId() {
  std::atomic<uint32_t>& counter = m_shared->counter;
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

void ProcessTreeSection::Prune() {
  auto& nodes = m_shared->nodes;
  std::vector<std::pair<int64_t, uint64_t>> ended;
  for (const auto& [uid, node] : nodes) {
    if (!node.alive) ended.emplace_back(node.time, uid);
  }
  if (ended.empty() || nodes.size() <= kPruneAbove) return;
  std::sort(ended.begin(), ended.end());
  const size_t count = std::min(ended.size(), std::max<size_t>(1, ended.size() * 35 / 100));
  for (size_t i = 0; i < count; ++i) nodes.erase(ended[i].second);
  if (nodes.size() > kPruneAbove) {
    RulesTrace().Message(kRulesTraceSettings, Os::kTraceLevelWarning, kRulesTraceSettingsRead,
                         "process tree: {} nodes after pruning", nodes.size());
  }
}

uint32_t ProcessTreeSection::CheckProcessLineage(const LineageProcess& process) {
  if (!m_opened.load() || m_shared == nullptr) return 0;
  const uint32_t pid = process.ProcessId();
  const uint64_t uid = process.Uid();
  if (pid == 0) return 0;
  ProcessTreeShared& shared = *m_shared;
  {
    std::shared_lock hold(shared.lock);
    auto node = shared.nodes.find(uid);
    if (node != shared.nodes.end() && node->second.alive) return node->second.treeId;
  }
  std::unique_lock hold(shared.lock);
  if (shared.counter.load() == 0) {
    // Seeded once; a history that never answers, or a uid whose low half is
    // 0, starts at 1: 0 is never an id.
    const uint32_t seed = static_cast<uint32_t>(m_ownProcessUid ? m_ownProcessUid() : 0);
    shared.counter.store(seed != 0 ? seed : 1);
  }
  if (auto node = shared.nodes.find(uid); node != shared.nodes.end() && node->second.alive) {
    return node->second.treeId;
  }
  if (shared.nodes.size() >= kPruneBeforeRecordingAt) Prune();

  // The ancestry, P first; bounded, and ended at a uid met before, so that a
  // parent cycle of the history cannot hold the lock for ever.
  std::vector<LineageStep> steps;
  std::set<uint64_t> seen;
  std::unique_ptr<LineageProcess> held;
  const LineageProcess* current = &process;
  while (current != nullptr && steps.size() < kLongestLineageWalk && seen.insert(current->Uid()).second) {
    std::unique_ptr<LineageProcess> parent = current->Parent();
    LineageStep step;
    step.uid = current->Uid();
    step.pid = current->ProcessId();
    step.imageName = GetImageFileNameLower(current->ImagePath());
    step.trusted = IsTrustedSystemProcess(*current, shared.systemNames);
    step.parentUid = parent != nullptr ? parent->Uid() : 0;
    steps.push_back(std::move(step));
    held = std::move(parent);
    current = held.get();
  }
  const int64_t now = Os::SystemUnixTime();
  uint32_t id = 0;
  bool parentTrusted = false;
  for (size_t index = steps.size(); index-- > 0;) {
    const LineageStep& step = steps[index];
    const bool topmost = index + 1 == steps.size();
    auto existing = shared.nodes.find(step.uid);
    if (existing != shared.nodes.end() && existing->second.alive) {
      id = existing->second.treeId;
      parentTrusted = existing->second.trusted;
      continue;
    }
    if (topmost || parentTrusted) id = NextId();
    ProcessTreeNode& node = shared.nodes[step.uid];
    node.uid = step.uid;
    node.treeId = id;
    node.pid = step.pid;
    node.parentPid = topmost ? 0 : steps[index + 1].pid;
    node.parentUid = step.parentUid;
    node.imageName = step.imageName;
    node.trusted = step.trusted;
    node.alive = true;
    node.time = now;
    parentTrusted = step.trusted;
  }
  return id;
}

void ProcessTreeSection::MarkProcessTreeNodeEnded(uint64_t uid) {
  if (!m_opened.load() || m_shared == nullptr || uid == 0) return;
  std::unique_lock hold(m_shared->lock);
  auto node = m_shared->nodes.find(uid);
  if (node == m_shared->nodes.end()) return;
  node->second.alive = false;
  node->second.time = Os::SystemUnixTime();
}

bool ProcessTreeSection::FindNode(uint64_t uid, ProcessTreeNode* out) const {
  if (m_shared == nullptr) return false;
  std::shared_lock hold(m_shared->lock);
  auto node = m_shared->nodes.find(uid);
  if (node == m_shared->nodes.end()) return false;
  *out = node->second;
  return true;
}

void ProcessTreeSection::SetCounterForTest(uint32_t value) {
  if (m_shared != nullptr) m_shared->counter.store(value);
}

size_t ProcessTreeSection::NodeCount() const {
  if (m_shared == nullptr) return 0;
  std::shared_lock hold(m_shared->lock);
  return m_shared->nodes.size();
}

void ProcessTreeSection::InsertNodeForTest(const ProcessTreeNode& node) {
  if (m_shared == nullptr) return;
  std::unique_lock hold(m_shared->lock);
  m_shared->nodes[node.uid] = node;
}

}  // namespace Vexo::Controller
