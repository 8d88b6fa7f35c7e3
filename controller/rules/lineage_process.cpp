#include "controller/rules/lineage_process.h"

#include "framework/vexo_result.h"
#include "platform/os/processes.h"

namespace Vexo::Controller {

HistoryLineageProcess::HistoryLineageProcess(ProcessHistoryService* service, VexoPtr<HostProcessObject> process)
    : m_service(service), m_process(std::move(process)) {}

uint64_t HistoryLineageProcess::Uid() const { return m_process != nullptr ? m_process->GetUid() : 0; }

uint32_t HistoryLineageProcess::ProcessId() const { return m_process != nullptr ? m_process->GetProcessId() : 0; }

std::u16string HistoryLineageProcess::ImagePath() const {
  const char16_t* path = m_process != nullptr ? m_process->GetImagePath() : nullptr;
  return path != nullptr ? std::u16string(path) : std::u16string();
}

std::unique_ptr<LineageProcess> HistoryLineageProcess::Parent() const {
  if (m_service == nullptr || m_process == nullptr) return nullptr;
  const uint32_t parentId = m_process->GetParentProcessId();
  if (parentId == 0 || parentId == m_process->GetProcessId()) return nullptr;
  auto parent = VexoPtr<HostProcessObject>::Adopt(m_service->FindProcess(parentId));
  if (parent == nullptr || parent->GetUid() == m_process->GetUid()) return nullptr;
  return std::make_unique<HistoryLineageProcess>(m_service, std::move(parent));
}

}  // namespace Vexo::Controller

namespace Vexo::Controller {

uint64_t OwnProcessUidFromHistory(IVexoInterface* historyService) {
  if (historyService == nullptr) return 0;
  VexoPtr<ProcessHistoryService> service;
  if (Failed(service.QueryFrom(historyService)) || service == nullptr) return 0;
  auto own = VexoPtr<HostProcessObject>::Adopt(service->FindProcess(Os::GetCurrentProcessId()));
  return own != nullptr ? own->GetUid() : 0;
}

}  // namespace Vexo::Controller
