/*
 * Finds the session a process of the machine runs in and builds a node that answers whether that
 * session is remote. ProcessSession opens the process and then its token, reads the token's
 * session id, and closes both handles in reverse order. IsRemoteSession then asks the terminal
 * services API for that session's client protocol. Find uses both and keeps only the yes-or-no
 * answer in the node.
 */
#include "host/process_tree_node.h"

#include <optional>

#include "platform/os/handles.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"
#include "platform/os/system_info.h"

namespace Vexo::Host {

namespace {

// The session of a process, read from its token.
std::optional<Os::DWORD> ProcessSession(uint64_t processId) {
  // OpenProcess takes a 32-bit id, so an id of 0 or one wider than 32 bits gets no session instead
  // of a truncated id.
  if (processId == 0 || processId > UINT32_MAX) return std::nullopt;
  const Os::HANDLE process =
      Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, static_cast<Os::DWORD>(processId));
  if (process == nullptr) return std::nullopt;
  std::optional<Os::DWORD> session;
  Os::HANDLE token = nullptr;
  if (Os::OpenProcessToken(process, Os::TOKEN_QUERY, &token) != 0) {
    Os::DWORD value = 0;
    Os::DWORD returned = 0;
    // A failed query leaves session empty, but the token handle is still closed.
    if (Os::GetTokenInformation(token, Os::TokenSessionId, &value, sizeof(value), &returned) != 0) session = value;
    Os::CloseHandle(token);
  }
  Os::CloseHandle(process);
  return session;
}

bool IsRemoteSession(Os::DWORD session) {
  if (session == 0) return false;
  Os::LPWSTR answer = nullptr;
  Os::DWORD bytes = 0;
  if (Os::WTSQuerySessionInformationW(Os::WTS_CURRENT_SERVER_HANDLE, session, Os::WTSClientProtocolType, &answer,
                                      &bytes) == 0 ||
      answer == nullptr) {
    // A failed query or a null buffer counts as remote. Only session 0 is never remote.
    return true;
  }
  bool remote = true;
  if (bytes >= sizeof(Os::USHORT)) {
    const auto* protocol = reinterpret_cast<const uint8_t*>(answer);
    // The protocol is read byte by byte as a little-endian 16-bit value, so an unaligned buffer is
    // fine. For example, bytes {2, 0} read as 2.
    remote = (protocol[0] | protocol[1] << 8) != Os::WTS_PROTOCOL_TYPE_CONSOLE;
  }
  Os::WTSFreeMemory(answer);
  return remote;
}

}  // namespace

VexoPtr<ProcessTreeNode> ProcessTreeNode::Find(uint64_t processId) {
  const std::optional<Os::DWORD> session = ProcessSession(processId);
  // A process whose session cannot be read gets no node.
  if (!session) return nullptr;
  return VexoPtr<ProcessTreeNode>::Adopt(new ProcessTreeNode(IsRemoteSession(*session)));
}

}  // namespace Vexo::Host
