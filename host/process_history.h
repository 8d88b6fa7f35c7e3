// The host's process-history service: the processes the host has seen, each
// with its parent, image, command line, user, start time and the uid the
// host gives it. Tests and the main job stage the processes; every lookup is
// recorded as "ProcessHistoryService::FindProcess" (process id) or
// "ProcessHistoryService::FindProcessByUid" (uid). Tests also stage the uses
// of files by processes, which the record lists, the objects of paths and
// the process items answer (recorded by their operation's name). The remote
// sessions of an interception come from the simulated machine.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/sharded_shared_mutex.h"
#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/process_history_service.h"

namespace Vexo {

namespace Host {
class ProcessHistory;
}  // namespace Host

// Every interception thread takes and gives back the process history: its
// count sits apart from the fields those threads read.
template <>
inline constexpr bool kCountOnOwnLine<Host::ProcessHistory> = true;

}  // namespace Vexo

namespace Vexo::Host {

struct HistoryProcess {
  uint32_t id = 0;
  uint32_t parentId = 0;
  std::u16string imagePath{};
  std::u16string commandLine{};
  std::u16string userName{};  // DOMAIN\user
  uint64_t startTime = 0;     // Windows file time
  uint64_t uid = 0;           // 0: the history gives 0x100000000 + id
  std::map<uint32_t, bool> properties{};
  uint32_t processType = 0;  // 2 and 3 end a walk up the ancestors
  uint32_t sessionId = 0;
  std::map<uint32_t, uint32_t> threadValues{};  // the history's value of each thread id
};

// One use of a file by a process, in the order the history learnt of it.
struct HistoryFileUse {
  uint32_t processId = 0;
  std::u16string path;
  int64_t time = 0;  // seconds since 1970
  bool firstUse = true;
  bool md5Known = false;
  std::array<uint8_t, 16> md5{};
  bool detail = false;  // texts C and D are given
  std::u16string textC{};
  std::u16string textD{};
};

class ProcessHistory final : public Vexo::VexoObject<ProcessHistory, ProcessHistoryService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<ProcessHistoryService>>;

  static VexoPtr<ProcessHistory> Create(std::shared_ptr<CallLog> log);

  // Adds a process; a later process of the same id (or uid) is the one
  // FindProcess (FindProcessByUid) answers.
  void Add(HistoryProcess process);
  void Clear();
  void AddFileUse(HistoryFileUse use);

  HostProcessObject* FindProcess(uint32_t processId) override;
  HostProcessObject* FindProcessByUid(uint64_t uid) override;
  HostHistoryRecordList* RecordsOfPath(const char16_t* path, const HostHistoryQueryOptions* options) override;
  HostHistoryRecordList* RecordsOfHash(const uint8_t* md5, const HostHistoryQueryOptions* options) override;
  HostHistoryObject* ObjectOfPath(const char16_t* path) override;
  HostHistoryRecordList* RecordsOfObject(HostHistoryObject* object, const HostHistoryQueryOptions* options) override;
  HostProcessItemList* ItemsOfProcess(uint64_t processId, const char16_t* path) override;
  HostHistoryRecordList* RecordsOfProcess(uint32_t processId, const HostHistoryQueryOptions* options) override;
  uint32_t ListProcessIds(uint32_t* ids, uint32_t capacity) override;
  // The simulated machine's Remote Desktop sessions with a client address
  // (this stand-in keeps no link from an interception to its connection, so
  // every interception id is answered with all of them); null when there
  // are none.
  IHostList* RemoteSessionsOfInterception(uint32_t interceptionId, uint32_t reserved1, uint32_t reserved2) override;

 private:
  explicit ProcessHistory(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~ProcessHistory() override = default;

  HostProcessObject* Find(bool byUid, uint64_t key);
  HostProcessObject* FindLocked(bool byUid, uint64_t key);
  // The uses that `keep` accepts and `options` let through; null when none.
  template <typename Keep>
  HostHistoryRecordList* Records(const HostHistoryQueryOptions* options, Keep keep);

  std::shared_ptr<CallLog> m_log;
  // Components look processes up per event from many threads at once
  // (shared holds, each on its thread slot's reader count); tests and the
  // main job add processes and uses (exclusive).
  mutable ShardedSharedMutex m_mutex;
  std::vector<std::shared_ptr<const HistoryProcess>> m_processes;
  // The object handed out for each of m_processes (same index): the facts
  // never change, so every lookup hands out the one object, counted.
  std::vector<VexoPtr<HostProcessObject>> m_processObjects;
  std::vector<HistoryFileUse> m_fileUses;
  // The index in m_processes of the latest process of each id and of each
  // uid: a lookup costs a hash probe, not a walk of the whole history.
  std::unordered_map<uint32_t, size_t> m_latestById;
  std::unordered_map<uint64_t, size_t> m_latestByUid;
};

}  // namespace Vexo::Host
