// The process tree shared by every controller instance loaded into one host
// process: per process uid, the tree id it belongs to. A program started by
// a trusted system process opens a new tree; everything it starts joins it.
//
// The shared state is found by the name "PROCESSTREEMANAGER_MEM_1" in a
// process-local registry with a user count: the first opener creates it, the
// last closer frees it. Nothing of it is reachable from another process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "controller/rules/lineage_process.h"

namespace Vexo::Controller {

struct ProcessTreeNode {
  uint64_t uid = 0;
  uint32_t treeId = 0;
  uint64_t pid = 0;
  uint64_t parentPid = 0;
  uint64_t parentUid = 0;
  std::u16string imageName;
  bool trusted = false;
  bool alive = true;
  int64_t time = 0;
};

// The nodes by uid, and beside them the ended ones by (end time, uid),
// oldest first: pruning takes the oldest ended nodes from the front of that
// index instead of walking every node, live ones included, so that recording
// a process costs the same with a thousand live processes as with a million.
// Every node whose alive flag is false has exactly one entry there, with its
// node's time.
struct ProcessTreeMap {
  std::map<uint64_t, ProcessTreeNode> nodes;
  std::set<std::pair<int64_t, uint64_t>> endedByTime;
};

// The state behind the section, owned by the process-local registry. The
// section's 32-byte header (little-endian) holds 32-bit handles of its parts
// in the registry's handle table: 0 the lock, 4 the user count, 8 the id
// counter, 12 the node map, 16 the system name set, 20 reserved, 24 the
// creation time (signed 64-bit seconds since 1970).
struct ProcessTreeShared {
  std::shared_mutex lock;
  std::atomic<uint32_t> counter{0};  // the next id; 0 until seeded
  ProcessTreeMap nodes;
  std::unordered_set<std::u16string> systemNames;
};

// "PROCESSTREEMANAGER_MEM_" followed by the layout number 1.
std::string MakeProcessTreeSectionName();

inline constexpr uint32_t kTreeIdRestartLimit = 4000000000u;
inline constexpr size_t kPruneAbove = 80000;
inline constexpr size_t kPruneBeforeRecordingAt = 100000;
// The ancestor walk stops after this many steps or at a uid met before; the
// last step is then treated as the topmost one.
inline constexpr size_t kLongestLineageWalk = 256;

class ProcessTreeSection {
 public:
  // `ownProcessUid` answers the controller's own process uid (0 when the
  // history never answers); it seeds the tree ids.
  explicit ProcessTreeSection(std::function<uint64_t()> ownProcessUid);
  ~ProcessTreeSection();
  ProcessTreeSection(const ProcessTreeSection&) = delete;
  ProcessTreeSection& operator=(const ProcessTreeSection&) = delete;

  bool IsOpen() const { return m_opened.load(); }
  // Drops this instance's reference; the last one frees the shared state.
  void Close();

  // The tree id of the process, recording it and its ancestors; 0 when
  // there is none (closed section, process id 0).
  uint32_t CheckProcessLineage(const LineageProcess& process);

  // The process-end rule: the node of the uid, when recorded, is marked ended.
  void MarkProcessTreeNodeEnded(uint64_t uid);

  // The shared state's creation time, for tests and traces.
  int64_t CreationTime() const;
  // A copy of the node of a uid; false when none.
  bool FindNode(uint64_t uid, ProcessTreeNode* out) const;
  // Sets the id counter (tests of the restart).
  void SetCounterForTest(uint32_t value);
  // The number of nodes.
  size_t NodeCount() const;
  // Records a node as it stands (tests of pruning).
  void InsertNodeForTest(const ProcessTreeNode& node);

 private:
  uint32_t NextId();
  void Prune();
  // Puts the node at its uid (new, or in place of the one there) and keeps
  // the index of ended nodes in step. The caller holds the lock exclusively.
  void WriteNode(ProcessTreeNode node);

  std::function<uint64_t()> m_ownProcessUid;
  // Copied from the section's header when it was opened.
  std::shared_mutex* m_lock = nullptr;
  std::atomic<uint32_t>* m_counter = nullptr;
  ProcessTreeMap* m_nodes = nullptr;
  const std::unordered_set<std::u16string>* m_systemNames = nullptr;
  int64_t m_creationTime = 0;
  std::atomic<bool> m_opened{false};
  // Held shared by every operation while it uses the pointers above and
  // exclusively by Close, which clears them (and may free what they reach):
  // a close waits for the operations in progress.
  mutable std::shared_mutex m_useLock;
};

}  // namespace Vexo::Controller
