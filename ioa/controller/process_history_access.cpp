/*
 * Plugs the host's process history service into the controller's process history hooks. The hooks
 * look a process up by id through the service queried from the given provider. They then copy its
 * user name, image path and start time, or ask it one property. One function-static hooks object
 * is installed by pointer and removed by installing null. The file also reads a process's command
 * line from the service.
 */
#include "ioa/controller/process_history_access.h"

#include "controller/util/system/process_history_hooks.h"

namespace Vexo::IoaController {

namespace {

class HostProcessHistoryHooks final : public Controller::ProcessHistoryHooks {
 public:
  bool FindProcess(IVexoInterface* serviceProvider, uint32_t processId,
                   Controller::HistoryProcessFacts& facts) override {
    // The service is queried anew on each call; no service or no process gives false.
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    if (process == nullptr) return false;
    facts.available = true;
    facts.userName = Text(process->GetUserName());
    facts.imagePath = Text(process->GetImagePath());
    facts.startTime = process->GetStartTime();
    return true;
  }

  bool QueryProcessProperty(IVexoInterface* serviceProvider, uint32_t processId, uint32_t code) override {
    const VexoPtr<HostProcessObject> process = Find(serviceProvider, processId);
    return process != nullptr && process->QueryProperty(code);
  }

 private:
  // A null host string becomes empty text.
  static std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : u""; }

  static VexoPtr<HostProcessObject> Find(IVexoInterface* serviceProvider, uint32_t processId) {
    const VexoPtr<ProcessHistoryService> service = AcquireProcessHistory(serviceProvider);
    if (service == nullptr) return nullptr;
    return VexoPtr<HostProcessObject>::Adopt(service->FindProcess(processId));
  }
};

HostProcessHistoryHooks& Hooks() {
  // Function-static, so the installed pointer stays valid for the program's life.
  static HostProcessHistoryHooks hooks;
  return hooks;
}

}  // namespace

void InstallProcessHistoryAccess() { Controller::InstallProcessHistoryHooks(&Hooks()); }

void RemoveProcessHistoryAccess() { Controller::InstallProcessHistoryHooks(nullptr); }

VexoPtr<ProcessHistoryService> AcquireProcessHistory(IVexoInterface* host) {
  VexoPtr<ProcessHistoryService> service;
  if (host != nullptr) service.QueryFrom(host);
  return service;
}

std::u16string GetProcessCommandLine(VexoPtr<ProcessHistoryService> service, uint64_t processId) {
  // Moved into a local, so the caller's reference is released on every return path.
  const VexoPtr<ProcessHistoryService> released = std::move(service);
  // Ids 0 to 4, 0xFFFFFFFF and a missing service give empty text. Larger ids are cut to their low
  // 32 bits below.
  if (processId <= 4 || processId == 0xFFFFFFFFu || released == nullptr) return {};
  const auto process = VexoPtr<HostProcessObject>::Adopt(released->FindProcess(static_cast<uint32_t>(processId)));
  // A process without a command line gives empty text.
  if (process == nullptr || process->GetCommandLine() == nullptr) return {};
  return process->GetCommandLine();
}

}  // namespace Vexo::IoaController
