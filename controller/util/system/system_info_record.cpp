/*
 * Fills a record describing the machine from the OS version query, the local machine's resolved
 * addresses, the registry and the caller's texts, then joins it into one ';'-separated line. Each
 * collector leaves its fields as they were when its system call fails. CollectSystemInfo runs the
 * collectors in a fixed order, and FormatSystemInfoFields only reads the finished record.
 */
#include "controller/util/system/system_info_record.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "controller/util/text/log_field.h"
#include "controller/util/system/machine_facts.h"
#include "platform/os/network.h"
#include "platform/os/registry.h"
#include "platform/os/system_info.h"

namespace Vexo::Controller {
namespace {

// The platform text of the native machine; any other machine is "Win32NT".
struct PlatformRow {
  uint16_t machine;
  std::u16string_view text;
};
// The native machine code is compared with each row; a code in no row keeps "Win32NT".
constexpr PlatformRow kPlatforms[] = {
    {Os::IMAGE_FILE_MACHINE_AMD64, u"Win64NT"},
    {Os::IMAGE_FILE_MACHINE_ARM64, u"Win64ARM"},
};
constexpr std::u16string_view kOtherPlatform = u"Win32NT";

constexpr std::u16string_view kServerText = u"Server";
// The OS version text is cut to 199 units, leaving room for the terminating NUL.
constexpr size_t kOsVersionUnits = 200;  // with its NUL

constexpr Os::WORD kWinsockVersion = 0x0101;  // 1.1
// This is the special name that GetAddrInfoW resolves to the addresses of the local machine.
constexpr char16_t kLocalMachineName[] = u"..localmachine";
// Room for the longest IPv6 address text plus its NUL; an address whose text does not fit makes
// WSAAddressToStringW fail, and that address is skipped.
constexpr Os::DWORD kAddressTextUnits = 46;

// The machine UID's key, then its twin in the 32-bit view.
constexpr const char16_t* kMachineUidKeys[] = {
    u"Software\\Tarsk Software\\Setup\\UIDS",
    u"Software\\Wow6432Node\\Tarsk Software\\Setup\\UIDS",
};
constexpr char16_t kMachineUidValue[] = u"MUID";
constexpr size_t kMachineUidUnits = 260;

std::u16string Decimal(Os::DWORD value) {
  // "%d" of the version numbers.
  const auto number = static_cast<int32_t>(value);
  const std::string digits = std::to_string(number);
  return std::u16string(digits.begin(), digits.end());
}

void CollectVersion(SystemInfoRecord& record) {
  Os::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (Os::GetVersionExW(&version) == 0) {
    return;
  }
  // A workstation ends with a bare space, for example "10.0.19045 ", while any other product type
  // appends "Server".
  std::u16string text = Decimal(version.dwMajorVersion) + u"." + Decimal(version.dwMinorVersion) + u"." +
                        Decimal(version.dwBuildNumber) + u" ";
  if (version.wProductType != Os::VER_NT_WORKSTATION) {
    text += kServerText;
  }
  record.osVersion = text.substr(0, kOsVersionUnits - 1);
  // szCSDVersion need not be NUL-ended, so the view spans the whole array and is cut at the first
  // NUL, or kept at full length when there is none.
  const std::u16string_view servicePack(version.szCSDVersion, std::size(version.szCSDVersion));
  record.servicePack = std::u16string(servicePack.substr(0, servicePack.find(u'\0')));
  // Platform is set only after the version query succeeds, so a failed query leaves it as it was.
  record.platform = kOtherPlatform;
  const uint16_t native = GetNativeMachine();
  for (const PlatformRow& row : kPlatforms) {
    if (row.machine == native) {
      record.platform = row.text;
    }
  }
}

void CollectAddresses(SystemInfoRecord& record) {
  Os::WSADATA data{};
  if (Os::WSAStartup(kWinsockVersion, &data) != 0) {
    return;
  }
  Os::ADDRINFOW* results = nullptr;
  // Results are freed only when the lookup succeeded, since only then was a list returned.
  if (Os::GetAddrInfoW(kLocalMachineName, nullptr, nullptr, &results) == 0) {
    for (const Os::ADDRINFOW* entry = results; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != Os::AF_INET && entry->ai_family != Os::AF_INET6) {
        continue;
      }
      char16_t text[kAddressTextUnits] = {};
      Os::DWORD length = kAddressTextUnits;
      if (Os::WSAAddressToStringW(entry->ai_addr, static_cast<Os::DWORD>(entry->ai_addrlen), nullptr, text, &length) !=
          0) {
        continue;
      }
      // Each address is appended after a comma, so a record that already holds addresses gets the
      // new ones after a comma rather than in place of the old.
      if (!record.addresses.empty()) {
        record.addresses += u',';
      }
      const std::u16string_view written(text, kAddressTextUnits);
      record.addresses += written.substr(0, written.find(u'\0'));
    }
    Os::FreeAddrInfoW(results);
  }
  Os::WSACleanup();
}

std::u16string ReadMachineUid() {
  Os::HKEY key = nullptr;
  bool opened = false;
  // The first key that opens wins: when the 64-bit key exists but lacks the value, the Wow6432Node
  // key is not tried.
  for (const char16_t* path : kMachineUidKeys) {
    if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, path, 0, Os::KEY_QUERY_VALUE, &key) == 0) {
      opened = true;
      break;
    }
  }
  if (!opened) {
    return {};
  }
  char16_t buffer[kMachineUidUnits] = {};
  Os::DWORD type = 0;
  // The size is in bytes. A stored value larger than the buffer makes the query fail, and the UID
  // stays empty.
  Os::DWORD size = sizeof(buffer);
  const Os::LSTATUS status =
      Os::RegQueryValueExW(key, kMachineUidValue, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer), &size);
  Os::RegCloseKey(key);
  if (status != 0 || (type != Os::REG_SZ && type != Os::REG_EXPAND_SZ)) {
    return {};
  }
  // The byte count is halved and capped at the buffer, and the text is cut at a NUL, whether or
  // not the stored string includes one.
  const std::u16string_view text(buffer, std::min<size_t>(size / sizeof(char16_t), kMachineUidUnits));
  return std::u16string(text.substr(0, text.find(u'\0')));
}

}  // namespace

void CollectSystemInfo(SystemInfoRecord& record, const char16_t* customerId, const char16_t* agentVersion,
                       const char16_t* machineUid) {
  CollectVersion(record);
  CollectAddresses(record);
  record.customerId = customerId != nullptr ? customerId : u"";
  record.agentVersion = agentVersion != nullptr ? agentVersion : u"";
  // A non-empty machineUid from the caller is used as given; a null or empty one falls back to the
  // registry.
  record.machineUid = machineUid != nullptr && *machineUid != u'\0' ? std::u16string(machineUid) : ReadMachineUid();
  record.computerName = GetComputerNameText();
}

std::u16string FormatSystemInfoFields(const SystemInfoRecord& record) {
  std::u16string text;
  for (const std::u16string& field :
       {record.agentVersion, record.customerId, record.machineUid, EscapeLogFieldW(record.computerName),
        record.osVersion, record.servicePack, record.platform}) {
    text += field;
    text += u';';
  }
  text += u'{';
  text += record.addresses;
  text += u'}';
  return text;
}

}  // namespace Vexo::Controller
