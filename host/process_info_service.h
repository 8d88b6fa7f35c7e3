// The host's process-information service: per process id of the simulated
// machine, an entry holding an impersonation token of the process's user
// (the machine's processes and users, as a scenario stages them). Entries
// are counted; the token is closed when the last reference goes. Calls are
// recorded as "HostProcessInfoService::AcquireProcessInfo" and
// "HostProcessInfoService::ReleaseProcessInfo" with the process id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/process_info_service.h"
#include "platform/os/win_types.h"

namespace Vexo::Host {

class ProcessInfoService final : public Vexo::VexoObject<ProcessInfoService, HostProcessInfoService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostProcessInfoService>>;

  static VexoPtr<ProcessInfoService> Create(std::shared_ptr<CallLog> log);

  HostProcessInfo* AcquireProcessInfo(uint64_t processId) override;
  void ReleaseProcessInfo(HostProcessInfo* info) override;

  // The entries held by callers now.
  size_t HeldCount();

 private:
  struct Entry {
    HostProcessInfo info;
    Os::HANDLE token = nullptr;
    uint32_t references = 0;
  };

  explicit ProcessInfoService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~ProcessInfoService() override;

  std::shared_ptr<CallLog> m_log;
  std::mutex m_mutex;
  // Keyed by process id; an entry's address stays put while it is held.
  std::map<uint64_t, std::unique_ptr<Entry>> m_entries;
  std::unordered_map<const HostProcessInfo*, uint64_t> m_processOfEntry;
};

}  // namespace Vexo::Host
