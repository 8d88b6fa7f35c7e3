// The host's path-list service: the folder lists a test or scenario stages
// by kind, handed out as host lists (hostapi/host_list.h). Every call is
// recorded as "HostPathListService::GetPathList" (kind).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "host/call_log.h"
#include "hostapi/path_list_service.h"

namespace Vexo::Host {

class PathListService final : public Vexo::VexoObject<PathListService, HostPathListService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostPathListService>>;

  static VexoPtr<PathListService> Create(std::shared_ptr<CallLog> log);

  // The entries of a kind (each in the host's form, e.g. "\??\D:\Data\*").
  // A kind never set answers false.
  void SetList(uint32_t kind, std::vector<std::u16string> entries);
  // How many lists are handed out and not yet released.
  size_t OpenLists() const;

  bool GetPathList(IHostList** list, uint32_t kind) override;

 private:
  class List;
  class Iterator;

  explicit PathListService(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}
  ~PathListService() override = default;

  std::shared_ptr<CallLog> m_log;
  mutable std::mutex m_mutex;
  std::map<uint32_t, std::vector<std::u16string>> m_lists;
  std::shared_ptr<std::atomic<size_t>> m_open = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace Vexo::Host
