/*
 * Answers the rule engine's questions through Windows calls and the library's host services.
 * Machine answers come straight from the registry, drive and file-attribute calls. Process-tree
 * and goodware answers go through services read from Library() at each call, so a missing service
 * gives nullopt or false. Paths arrive as string views and are copied into owned strings first,
 * because the Windows calls need NUL-terminated text.
 */
#include "ioa/controller/engine_services.h"

#include <string>

#include "controller/util/files/impersonated_call.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/paths/path_drive_type.h"
#include "ioa/controller/analysis_requests.h"
#include "ioa/controller/event_base.h"
#include "ioa/controller/library_state.h"
#include "platform/os/drives.h"
#include "platform/os/files.h"
#include "platform/os/registry.h"

namespace Vexo::IoaController {

namespace {

constexpr char16_t kProductKey[] = u"SOFTWARE\\Tarsk Software\\Setup";
constexpr char16_t kProductCodeValue[] = u"ProductCodeMSI";

// Callback in the form RunImpersonatedNoRedirect calls with the path; its context argument is
// unused.
uint32_t DriveTypeCall(const char16_t* path, void*) { return Os::GetDriveTypeW(path); }

}  // namespace

std::u16string EngineServices::GetMachineName() { return Controller::GetComputerNameText(); }

std::vector<uint8_t> EngineServices::ReadProductCodeValue() {
  Os::HKEY key = nullptr;
  // Opens the 32-bit registry view for reading; a failure to open answers an empty value.
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kProductKey, 0, Os::KEY_READ | Os::KEY_WOW64_32KEY, &key) != 0) {
    return {};
  }
  std::vector<uint8_t> data;
  Os::DWORD size = 0;
  // The first query passes no buffer and only measures; a missing value or a size of zero leaves
  // the answer empty.
  if (Os::RegQueryValueExW(key, kProductCodeValue, nullptr, nullptr, nullptr, &size) == 0 && size > 0) {
    data.resize(size);
    if (Os::RegQueryValueExW(key, kProductCodeValue, nullptr, nullptr, data.data(), &size) != 0) {
      data.clear();
    } else {
      // The second query may report fewer bytes than the first measured, so the buffer is cut to
      // what was written; a failing read answers empty.
      data.resize(size);
    }
  }
  Os::RegCloseKey(key);
  return data;
}

uint32_t EngineServices::GetDriveType(std::u16string_view path) {
  const std::u16string text(path);
  return Os::GetDriveTypeW(text.c_str());
}

uint32_t EngineServices::GetDriveTypeAsEventUser(Ioa::IRuleEvent& event, std::u16string_view path) {
  const uint32_t token = Ioa::ReadField<uint32_t>(event, kFieldActingUserToken, 0);
  // Without an acting-user token on the event no call is made, and the answer is the
  // no-root-directory drive type.
  if (token == 0) return Ioa::kDriveNoRootDirectory;
  const std::u16string text(path);
  // The 32-bit token field is widened to a handle, and the drive-type call runs under that token.
  return Controller::RunImpersonatedNoRedirect(&DriveTypeCall, reinterpret_cast<Os::HANDLE>(uintptr_t{token}),
                                               text.c_str(), nullptr);
}

int32_t EngineServices::GetPathDeviceType(std::u16string_view path) {
  const std::u16string text(path);
  return static_cast<int32_t>(Controller::GetPathDriveType(text.c_str()));
}

std::optional<uint32_t> EngineServices::GetFileAttributes(std::u16string_view path) {
  const std::u16string text(path);
  const Os::DWORD attributes = Os::GetFileAttributesW(text.c_str());
  // A path whose attributes cannot be read answers nullopt rather than the invalid-attributes
  // value.
  if (attributes == Os::INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return attributes;
}

std::optional<bool> EngineServices::IsProcessSessionRemote(uint64_t processId) {
  // The host's time service is also its process tree.
  const VexoPtr<HostTimeService> tree = Library().services.timeService;
  if (tree == nullptr) return std::nullopt;
  const auto node = VexoPtr<HostProcessTreeNode>::Adopt(tree->FindProcessTreeNode(processId));
  if (node == nullptr) return std::nullopt;
  return node->IsSessionRemote();
}

bool EngineServices::RequestGoodwareClassification(std::u16string_view path, uint32_t userToken,
                                                   std::array<uint8_t, 16>& digest) {
  // Without the analysis-service holder no request is made (false at once).
  if (AnalysisServiceHolder* holder = Library().analysis.get()) {
    return holder->RequestGoodwareClassification(path, userToken, digest);
  }
  // The digest is zeroed so that a caller never reads bytes left over from earlier.
  digest = {};
  return false;
}

}  // namespace Vexo::IoaController
