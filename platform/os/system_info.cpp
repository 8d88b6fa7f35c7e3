/*
 * Answers Windows machine-information calls from the simulated machine's model: computer names, OS
 * version, the starter-edition metric, system and WOW64 directories, WOW64 guest support and
 * Remote Desktop session facts. Each call that reads the model first checks its arguments, then
 * takes a Detail::MachineLock and reads through it. Failures go through FailWith with a Windows
 * error code and the value the call returns on failure. The directory calls share AnswerDirectory
 * and the two version calls share FillVersion. Both session calls return malloc'd blocks that the
 * caller releases with WTSFreeMemory.
 */
#include "platform/os/system_info.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/address_text.h"
#include "platform/os/machine_state.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Detail::FailWith;

// The NetBIOS form keeps at most this many units of the computer name before upper-casing.
constexpr size_t kNetBiosNameLength = 15;

// Copies a directory name the way the system-directory calls answer: the
// length without the NUL, or the size needed with it.
// The Windows directory followed by `folder`, with its NUL, when it fits in
// `size` units; answers its length, or the room it needs when it does not fit.
UINT AnswerDirectory(std::u16string_view windows, std::u16string_view folder, LPWSTR buffer, UINT size) {
  const size_t length = windows.size() + folder.size();
  // A null buffer always gets the needed size, whatever `size` says. For example, a Windows
  // directory of 10 units plus "\system32" (9 units) gives length 19. With size 20 the call copies
  // and returns 19. With size 19 it writes nothing and returns 20.
  if (buffer == nullptr || size < length + 1) {
    return static_cast<UINT>(length + 1);
  }
  // The inner copy writes the Windows directory and returns the position where the folder text
  // starts.
  std::copy(folder.begin(), folder.end(), std::copy(windows.begin(), windows.end(), buffer));
  buffer[length] = u'\0';
  return static_cast<UINT>(length);
}

// Linear search of the model's guest list; the native machine is not added to it.
bool RunsGuest(const SimMachineModel& model, WORD machine) {
  return std::find(model.guestMachines.begin(), model.guestMachines.end(), machine) != model.guestMachines.end();
}

bool FillVersion(const SimMachineModel& model, OSVERSIONINFOW* information) {
  const DWORD size = information->dwOSVersionInfoSize;
  // Any other size leaves the structure untouched and returns false; each caller turns that into
  // its own error.
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    return false;
  }
  information->dwMajorVersion = model.os.major;
  information->dwMinorVersion = model.os.minor;
  information->dwBuildNumber = model.os.build;
  information->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The whole field is zeroed and at most 127 units are copied, so the last unit stays NUL and a
  // longer service-pack text is cut short.
  std::memset(information->szCSDVersion, 0, sizeof(information->szCSDVersion));
  const size_t units = std::min(model.os.servicePack.size(), std::size(information->szCSDVersion) - 1);
  std::memcpy(information->szCSDVersion, model.os.servicePack.data(), units * sizeof(char16_t));
  // The extended fields are written only when the size field says the caller passed the extended
  // structure, so memory past a plain OSVERSIONINFOW is never touched.
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* extended = static_cast<OSVERSIONINFOEXW*>(information);
    extended->wServicePackMajor = model.os.servicePackMajor;
    extended->wServicePackMinor = model.os.servicePackMinor;
    extended->wSuiteMask = model.os.suiteMask;
    extended->wProductType = model.os.productType;
    extended->wReserved = 0;
  }
  return true;
}

}  // namespace

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, DWORD* size) {
  // Only two formats are accepted; any other, or a null size pointer, fails before the machine is
  // locked.
  if (size == nullptr || (format != ComputerNameNetBIOS && format != ComputerNameDnsHostname)) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  // Taken by value because the NetBIOS branch replaces it.
  std::u16string name = machine->model.computerName;
  if (format == ComputerNameNetBIOS) {
    // The name is cut first and then upper-cased; a 20-unit name keeps its first 15 units.
    name = Vexo::Text::ToUpper(std::u16string_view(name).substr(0, kNetBiosNameLength));
  }
  // On failure `size` is set to the room needed including the NUL, for example 16 for a 15-unit
  // NetBIOS name.
  if (!Detail::CopyText(name, buffer, *size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    return FailWith<BOOL>(ERROR_MORE_DATA, 0);
  }
  *size = static_cast<DWORD>(name.size());
  return 1;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* versionInformation) {
  if (versionInformation == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  Detail::MachineLock machine;
  // Reports a bad size field as an NTSTATUS and sets no error code.
  return FillVersion(machine->model, versionInformation) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

BOOL GetVersionExW(OSVERSIONINFOW* versionInformation) {
  if (versionInformation == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  // A machine that lists the call as missing answers as a version query that
  // fails.
  const auto& missing = machine->model.missingFunctions;
  // The missing-function check comes before FillVersion, so a listed machine leaves the caller's
  // structure unwritten.
  if (std::any_of(missing.begin(), missing.end(), [](const MissingFunction& f) { return f.name == "GetVersionExW"; })) {
    return FailWith<BOOL>(ERROR_CALL_NOT_IMPLEMENTED, 0);
  }
  // An unaccepted size field is reported here as ERROR_INSUFFICIENT_BUFFER.
  return FillVersion(machine->model, versionInformation) ? 1 : FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
}

int GetSystemMetrics(int index) {
  Detail::MachineLock machine;
  // Every other index answers 0, whatever the machine.
  return index == SM_STARTER && machine->model.os.starterEdition ? 1 : 0;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  Detail::MachineLock machine;
  // A successful answer is never 0 because the folder text is not empty, so 0 marks this failure.
  if (!machine->installed) {
    return FailWith<UINT>(ERROR_GEN_FAILURE, 0);
  }
  return AnswerDirectory(machine->model.windowsDirectory, u"\\system32", buffer, size);
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  Detail::MachineLock machine;
  // Only the native machine decides this; the guest list is not consulted.
  if (!Detail::Is64BitMachine(machine->model.nativeMachine)) {
    return FailWith<UINT>(ERROR_CALL_NOT_IMPLEMENTED, 0);
  }
  return AnswerDirectory(machine->model.windowsDirectory, u"\\SysWOW64", buffer, size);
}

UINT GetSystemWow64Directory2W(LPWSTR buffer, UINT size, WORD imageFileMachineType) {
  Detail::MachineLock machine;
  const SimMachineModel& model = machine->model;
  // A guest in the list that is neither x86 nor ARM32 passes this check and still fails at the
  // end.
  if (!Detail::Is64BitMachine(model.nativeMachine) || !RunsGuest(model, imageFileMachineType)) {
    return FailWith<UINT>(ERROR_INVALID_PARAMETER, 0);
  }
  if (imageFileMachineType == IMAGE_FILE_MACHINE_I386) {
    return AnswerDirectory(model.windowsDirectory, u"\\SysWOW64", buffer, size);
  }
  if (imageFileMachineType == IMAGE_FILE_MACHINE_ARMNT) {
    return AnswerDirectory(model.windowsDirectory, u"\\SysArm32", buffer, size);
  }
  return FailWith<UINT>(ERROR_INVALID_PARAMETER, 0);
}

// Only the guest list is checked; S_OK is returned whether or not the guest is supported.
HRESULT IsWow64GuestMachineSupported(USHORT wowGuestMachine, BOOL* machineIsSupported) {
  if (machineIsSupported == nullptr) {
    return E_INVALIDARG;
  }
  Detail::MachineLock machine;
  *machineIsSupported = RunsGuest(machine->model, wowGuestMachine) ? 1 : 0;
  return S_OK;
}

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessionInfo,
                           DWORD* count) {
  if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 || sessionInfo == nullptr ||
      count == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  const auto& sessions = machine->model.sessions;
  std::vector<std::u16string> names;
  size_t textUnits = 0;
  // An RDP session with id 3 is named "RDP-Tcp#3" (9 units, 10 with the NUL). Any other protocol
  // type is named "Console".
  for (const SessionEntry& session : sessions) {
    names.push_back(session.protocolType == WTS_PROTOCOL_TYPE_RDP
                        ? u"RDP-Tcp#" + Vexo::Text::Utf8ToUtf16(std::to_string(session.id))
                        : std::u16string(u"Console"));
    textUnits += names.back().size() + 1;
  }
  // One block: the array, then the names.
  const size_t arrayBytes = sessions.size() * sizeof(WTS_SESSION_INFOW);
  // Array and names share one allocation, so freeing the returned array pointer with WTSFreeMemory
  // also frees every name. With no sessions the array is empty and the count is 0.
  auto* block = static_cast<BYTE*>(std::malloc(arrayBytes + textUnits * sizeof(char16_t) + 1));
  if (block == nullptr) {
    return FailWith<BOOL>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  auto* infos = reinterpret_cast<WTS_SESSION_INFOW*>(block);
  // The names start after the array. arrayBytes is a whole number of structures, so the text start
  // keeps the alignment of those structures.
  auto* text = reinterpret_cast<char16_t*>(block + arrayBytes);
  for (size_t index = 0; index < sessions.size(); ++index) {
    std::memcpy(text, names[index].c_str(), (names[index].size() + 1) * sizeof(char16_t));
    // Each entry points at its own name inside the block, and every entry is reported as active.
    infos[index] = WTS_SESSION_INFOW{sessions[index].id, text, WTSActive};
    text += names[index].size() + 1;
  }
  *sessionInfo = infos;
  *count = static_cast<DWORD>(sessions.size());
  return 1;
}

namespace {

// A copy of `bytes` in a block freed with WTSFreeMemory.
BOOL AnswerBlock(const void* bytes, size_t size, LPWSTR* buffer, DWORD* bytesReturned) {
  // The result is copied into its own malloc'd block so that WTSFreeMemory's std::free can release
  // it.
  void* block = std::malloc(size);
  if (block == nullptr) {
    return FailWith<BOOL>(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
  std::memcpy(block, bytes, size);
  *buffer = static_cast<LPWSTR>(block);
  *bytesReturned = static_cast<DWORD>(size);
  return 1;
}

WTS_CLIENT_ADDRESS ClientAddressOf(const std::u16string& text) {
  // Zero-initialised, so text that parses as neither IPv4 nor IPv6 answers family 0 with all
  // address bytes 0.
  WTS_CLIENT_ADDRESS address{};
  const std::string narrow = Vexo::Text::Utf16ToUtf8(text);
  // IPv4 is tried first.
  if (const auto v4 = Detail::ParseIpv4(narrow)) {
    address.AddressFamily = 2;  // AF_INET
    std::memcpy(address.Address + 2, v4->data(), v4->size());
  } else if (const auto v6 = Detail::ParseIpv6(narrow)) {
    address.AddressFamily = 23;  // AF_INET6
    std::memcpy(address.Address, v6->data(), v6->size());
  }
  return address;
}

}  // namespace

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                 DWORD* bytesReturned) {
  // Only these five classes are answered; any other class fails before the machine is locked.
  const bool known = infoClass == WTSClientProtocolType || infoClass == WTSUserName || infoClass == WTSDomainName ||
                     infoClass == WTSClientName || infoClass == WTSClientAddress;
  if (server != WTS_CURRENT_SERVER_HANDLE || !known || buffer == nullptr || bytesReturned == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  // The current session is the current process's session, or 0 when the machine has no entry for
  // the process.
  if (sessionId == WTS_CURRENT_SESSION) {
    const ProcessEntry* self = Detail::CurrentProcessEntry(*machine);
    sessionId = self == nullptr ? 0 : self->sessionId;
  }
  const auto& sessions = machine->model.sessions;
  // The first session with a matching id answers; an id not in the list fails below.
  auto session =
      std::find_if(sessions.begin(), sessions.end(), [&](const SessionEntry& entry) { return entry.id == sessionId; });
  if (session == sessions.end()) {
    return FailWith<BOOL>(ERROR_CTX_WINSTATION_NOT_FOUND, 0);
  }
  switch (infoClass) {
    case WTSClientProtocolType:
      // The protocol type is returned as a 2-byte USHORT, not as text.
      return AnswerBlock(&session->protocolType, sizeof(USHORT), buffer, bytesReturned);
    case WTSClientAddress: {
      const WTS_CLIENT_ADDRESS address = ClientAddressOf(session->clientAddress);
      return AnswerBlock(&address, sizeof(address), buffer, bytesReturned);
    }
    default: {
      const std::u16string& text = infoClass == WTSUserName     ? session->userName
                                   : infoClass == WTSDomainName ? session->domain
                                                                : session->clientName;
      // Texts include their NUL in the byte count; a 5-unit name returns 12 bytes.
      return AnswerBlock(text.c_str(), (text.size() + 1) * sizeof(char16_t), buffer, bytesReturned);
    }
  }
}

// Releases the blocks allocated by both session calls.
void WTSFreeMemory(PVOID memory) { std::free(memory); }

}  // namespace Vexo::Os
