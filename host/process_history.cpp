#include "host/process_history.h"

namespace Vexo::Host {

namespace {

constexpr uint64_t kUidBase = uint64_t{1} << 32;

// One process as handed out: a copy of the staged facts.
class ProcessObject final : public Vexo::VexoObject<ProcessObject, HostProcessObject> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;

  explicit ProcessObject(HistoryProcess facts) : m_facts(std::move(facts)) {}

  const char16_t* GetImagePath() override { return m_facts.imagePath.c_str(); }
  const char16_t* GetCommandLine() override { return m_facts.commandLine.c_str(); }
  const char16_t* GetUserName() override { return m_facts.userName.c_str(); }
  uint64_t GetStartTime() override { return m_facts.startTime; }
  uint32_t GetProcessId() override { return m_facts.id; }
  uint32_t GetParentProcessId() override { return m_facts.parentId; }
  uint64_t GetUid() override { return m_facts.uid; }
  bool QueryProperty(uint32_t code) override {
    const auto found = m_facts.properties.find(code);
    return found != m_facts.properties.end() && found->second;
  }

 private:
  ~ProcessObject() override = default;

  const HistoryProcess m_facts;
};

}  // namespace

VexoPtr<ProcessHistory> ProcessHistory::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<ProcessHistory>::Adopt(new ProcessHistory(std::move(log)));
}

void ProcessHistory::Add(HistoryProcess process) {
  if (process.uid == 0) process.uid = kUidBase + process.id;
  std::lock_guard lock(m_mutex);
  m_processes.push_back(std::move(process));
}

void ProcessHistory::Clear() {
  std::lock_guard lock(m_mutex);
  m_processes.clear();
}

HostProcessObject* ProcessHistory::FindProcess(uint32_t processId) {
  m_log->Record(HostCall{"ProcessHistoryService::FindProcess", {processId}, {}, nullptr});
  return Find(false, processId);
}

HostProcessObject* ProcessHistory::FindProcessByUid(uint64_t uid) {
  m_log->Record(HostCall{"ProcessHistoryService::FindProcessByUid", {static_cast<int64_t>(uid)}, {}, nullptr});
  return Find(true, uid);
}

HostProcessObject* ProcessHistory::Find(bool byUid, uint64_t key) {
  std::lock_guard lock(m_mutex);
  for (auto process = m_processes.rbegin(); process != m_processes.rend(); ++process) {
    if ((byUid ? process->uid : process->id) == key) return new ProcessObject(*process);
  }
  return nullptr;
}

}  // namespace Vexo::Host
