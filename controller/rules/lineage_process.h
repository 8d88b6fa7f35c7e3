// A process as the process tree walks it: its uid, process id, image path
// and parent, as the host's process history knows them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/vexo_ptr.h"
#include "hostapi/process_history_service.h"

namespace Vexo::Controller {

class LineageProcess {
 public:
  virtual ~LineageProcess() = default;
  virtual uint64_t Uid() const = 0;
  virtual uint32_t ProcessId() const = 0;
  virtual std::u16string ImagePath() const = 0;
  // The parent, or null when the history knows none.
  virtual std::unique_ptr<LineageProcess> Parent() const = 0;
};

// A process object of the host's history service; its parent is the
// history's process of the parent process id (none when that is 0, unknown,
// or the process itself).
class HistoryLineageProcess final : public LineageProcess {
 public:
  HistoryLineageProcess(ProcessHistoryService* service, VexoPtr<HostProcessObject> process);
  uint64_t Uid() const override;
  uint32_t ProcessId() const override;
  std::u16string ImagePath() const override;
  std::unique_ptr<LineageProcess> Parent() const override;

 private:
  ProcessHistoryService* m_service;
  VexoPtr<HostProcessObject> m_process;
};

}  // namespace Vexo::Controller

namespace Vexo::Controller {

// The uid of this process as the host's history service (an object answering
// ProcessHistoryService) knows it; 0 when the service is missing or does not
// know the process.
uint64_t OwnProcessUidFromHistory(IVexoInterface* historyService);

}  // namespace Vexo::Controller
