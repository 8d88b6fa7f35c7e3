// The one-line description of the machine that the agent-message log line
// carries: agent version, customer id, machine UID, computer name, OS
// version, service pack, platform and the machine's addresses.
#pragma once

#include <string>

namespace Vexo::Controller {

struct SystemInfoRecord {
  std::u16string osVersion;    // "10.0.19045 " on a workstation, "10.0.20348 Server" on a server
  std::u16string servicePack;  // szCSDVersion, often empty
  std::u16string platform;     // "Win64NT", "Win64ARM" or "Win32NT"
  std::u16string computerName;
  std::u16string addresses;  // every IPv4 and IPv6 address, joined by ","
  std::u16string customerId;
  std::u16string machineUid;
  std::u16string agentVersion;
};

// Fills the record. The three texts may be null (empty). An empty machine
// UID is taken from the registry value "MUID" of HKLM
// "Software\Tarsk Software\Setup\UIDS" (or of its "Wow6432Node" twin); what
// cannot be read stays empty.
void CollectSystemInfo(SystemInfoRecord& record, const char16_t* customerId, const char16_t* agentVersion,
                       const char16_t* machineUid);

// "agent version;customer id;machine UID;computer name (log-field
// escaped);OS version;service pack;platform;{addresses}".
std::u16string FormatSystemInfoFields(const SystemInfoRecord& record);

}  // namespace Vexo::Controller
