/*
 * Hands out one process-info block per process id, holding an impersonation token of that
 * process's user, and counts how often each block is acquired. Entries are kept by process id and,
 * for release, by the address of the block handed out. The last release of a block closes its
 * token and removes it from both maps, and the destructor closes the tokens of blocks still held.
 */
#include "host/process_info_service.h"

#include "platform/os/handles.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"

namespace Vexo::Host {

namespace {

constexpr Os::ACCESS_MASK kTokenAccess = Os::TOKEN_DUPLICATE | Os::TOKEN_IMPERSONATE | Os::TOKEN_QUERY;

// An impersonation token of the process's user, or null when the machine
// has no such process (or it cannot be opened).
Os::HANDLE OpenUserToken(uint64_t processId) {
  // Id 0 and ids above 32 bits answer null without touching the machine.
  if (processId == 0 || processId > UINT32_MAX) return nullptr;
  const Os::HANDLE process =
      Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, static_cast<Os::DWORD>(processId));
  if (process == nullptr) return nullptr;
  Os::HANDLE primary = nullptr;
  Os::HANDLE impersonation = nullptr;
  // A failure at any step leaves impersonation null, and the process and primary token handles are
  // closed either way.
  if (Os::OpenProcessToken(process, kTokenAccess, &primary) != 0) {
    if (Os::DuplicateTokenEx(primary, kTokenAccess, nullptr, Os::SecurityImpersonation, Os::TokenImpersonation,
                             &impersonation) == 0) {
      impersonation = nullptr;
    }
    Os::CloseHandle(primary);
  }
  Os::CloseHandle(process);
  return impersonation;
}

}  // namespace

VexoPtr<ProcessInfoService> ProcessInfoService::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<ProcessInfoService>::Adopt(new ProcessInfoService(std::move(log)));
}

ProcessInfoService::~ProcessInfoService() {
  // Tokens of blocks never released are closed here.
  for (const auto& [processId, entry] : m_entries) Os::CloseHandle(entry->token);
}

HostProcessInfo* ProcessInfoService::AcquireProcessInfo(uint64_t processId) {
  if (m_log->Recording()) {
    m_log->Record(HostCall{
        "HostProcessInfoService::AcquireProcessInfo", {static_cast<int64_t>(processId)}, {}, nullptr});
  }
  std::lock_guard lock(m_mutex);
  if (const auto found = m_entries.find(processId); found != m_entries.end()) {
    // A repeat acquire of the same id shares the block and its token; each acquire needs its own
    // release.
    ++found->second->references;
    return &found->second->info;
  }
  const Os::HANDLE token = OpenUserToken(processId);
  // A process that cannot be opened is not stored, so a later acquire tries again.
  if (token == nullptr) return nullptr;
  auto entry = std::make_unique<Entry>();
  entry->token = token;
  entry->references = 1;
  // The token's handle value is what the agent's process passes around.
  entry->info.userToken = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(token));
  // The block lives in a heap Entry, so its address stays the same when the entry moves into the
  // map and can serve as the release key.
  HostProcessInfo* info = &entry->info;
  m_processOfEntry.emplace(info, processId);
  m_entries.emplace(processId, std::move(entry));
  return info;
}

void ProcessInfoService::ReleaseProcessInfo(HostProcessInfo* info) {
  std::lock_guard lock(m_mutex);
  const auto known = m_processOfEntry.find(info);
  if (known == m_processOfEntry.end()) {
    // An entry this service did not hand out is not touched.
    if (m_log->Recording()) m_log->Record(HostCall{"HostProcessInfoService::ReleaseProcessInfo", {}, {}, info});
    return;
  }
  const uint64_t processId = known->second;
  if (m_log->Recording()) {
    m_log->Record(HostCall{
        "HostProcessInfoService::ReleaseProcessInfo", {static_cast<int64_t>(processId)}, {}, nullptr});
  }
  const auto found = m_entries.find(processId);
  // Only the release that brings the count to zero closes the token and forgets the block; after
  // that its address is unknown, and a further release is only logged.
  if (--found->second->references == 0) {
    Os::CloseHandle(found->second->token);
    m_processOfEntry.erase(known);
    m_entries.erase(found);
  }
}

size_t ProcessInfoService::HeldCount() {
  std::lock_guard lock(m_mutex);
  // Counts distinct processes held, not acquisitions.
  return m_entries.size();
}

}  // namespace Vexo::Host
