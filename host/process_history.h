// The host's process-history service: the processes the host has seen, each
// with its parent, image, command line, user, start time and the uid the
// host gives it. Tests and the main job stage the processes; every lookup is
// recorded as "ProcessHistoryService::FindProcess" (process id) or
// "ProcessHistoryService::FindProcessByUid" (uid).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Host {

struct HistoryProcess {
  uint32_t id = 0;
  uint32_t parentId = 0;
  std::u16string imagePath;
  std::u16string commandLine;
  std::u16string userName;  // DOMAIN\user
  uint64_t startTime = 0;   // Windows file time
  uint64_t uid = 0;         // 0: the history gives 0x100000000 + id
  std::map<uint32_t, bool> properties;
};

class ProcessHistory final : public Vexo::VexoObject<ProcessHistory, ProcessHistoryService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<ProcessHistoryService>>;

  static VexoPtr<ProcessHistory> Create(std::shared_ptr<CallLog> log);

  // Adds a process; a later process of the same id is the one FindProcess
  // answers.
  void Add(HistoryProcess process);
  void Clear();

  HostProcessObject* FindProcess(uint32_t processId) override;
  HostProcessObject* FindProcessByUid(uint64_t uid) override;

 private:
  explicit ProcessHistory(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~ProcessHistory() override = default;

  HostProcessObject* Find(bool byUid, uint64_t key);

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::vector<HistoryProcess> m_processes;
};

}  // namespace Vexo::Host
