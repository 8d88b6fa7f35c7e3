/*
 * Implements share listing, Winsock start-up counting and address conversions over the simulated
 * machine state. NetShareEnum answers only for this machine while its server device is listed,
 * packing the entries and their texts into one malloc'd block that NetApiBufferFree releases.
 * WSAStartup and WSACleanup keep a start count in the machine state; GetAddrInfoW and GetNameInfoW
 * fail with WSANOTINITIALISED while it is zero. An address list is a chain of AddressNode
 * allocations, each holding its own socket address, freed by FreeAddrInfoW, and failures are also
 * left as the thread's last error, which WSAGetLastError reads.
 */
#include "platform/os/network.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/os/address_text.h"
#include "platform/os/handles.h"
#include "platform/os/machine_state.h"
#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

using Detail::EqualsNoCase;
using Detail::FailWith;

// kLocalMachineName resolves in GetAddrInfoW like the computer name; kAnyServer is the server name
// every level-503 entry reports; kUnlimitedUses is every share's maximum use count.
constexpr std::u16string_view kServerDevice = u"\\Device\\LanmanServer";
constexpr std::u16string_view kLocalMachineName = u"..localmachine";
constexpr std::u16string_view kAnyServer = u"*";
constexpr WORD kHighestWinsockVersion = 0x0202;
constexpr DWORD kUnlimitedUses = 0xFFFFFFFF;

// The major version is the WORD's low byte: 0x0202 gives 2.
BYTE LowByte(WORD value) { return static_cast<BYTE>(value & 0xFF); }

// A null or empty server means this machine; one leading "\\" is stripped, so "\\PC1" matches a
// computer named "pc1", compared without case.
bool IsThisServer(const Detail::MachineState& machine, const char16_t* serverName) {
  if (serverName == nullptr || serverName[0] == u'\0') {
    return true;
  }
  std::u16string_view name(serverName);
  if (name.starts_with(u"\\\\")) {
    name.remove_prefix(2);
  }
  return EqualsNoCase(name, machine.model.computerName);
}

bool ServerServiceRuns(const Detail::MachineState& machine) {
  const auto& devices = machine.model.devices;
  return std::any_of(devices.begin(), devices.end(),
                     [](const std::u16string& device) { return EqualsNoCase(device, kServerDevice); });
}

// Counts the NUL: "abc" takes 8 bytes.
size_t TextSize(std::u16string_view text) { return (text.size() + 1) * sizeof(char16_t); }

// Copies a text into the strings area of a share buffer; answers its place.
LPWSTR PutText(BYTE*& cursor, std::u16string_view text) {
  auto* at = reinterpret_cast<char16_t*>(cursor);
  std::memcpy(at, text.data(), text.size() * sizeof(char16_t));
  at[text.size()] = u'\0';
  cursor += TextSize(text);
  return at;
}

template <typename Info>
size_t EntrySize(const ShareEntry& share) {
  size_t size = sizeof(Info) + TextSize(share.name) + TextSize(share.remark) + TextSize(share.path);
  if constexpr (std::is_same_v<Info, SHARE_INFO_503>) {
    size += TextSize(kAnyServer);
  }
  return size;
}

void FillShare(SHARE_INFO_502& info, const ShareEntry& share, BYTE*& strings) {
  // The struct is zeroed first, so every field not set here reads as zero.
  info = SHARE_INFO_502{};
  info.shi502_netname = PutText(strings, share.name);
  info.shi502_type = share.type;
  info.shi502_remark = PutText(strings, share.remark);
  info.shi502_max_uses = kUnlimitedUses;
  info.shi502_path = PutText(strings, share.path);
}

void FillShare(SHARE_INFO_503& info, const ShareEntry& share, BYTE*& strings) {
  info = SHARE_INFO_503{};
  info.shi503_netname = PutText(strings, share.name);
  info.shi503_type = share.type;
  info.shi503_remark = PutText(strings, share.remark);
  info.shi503_max_uses = kUnlimitedUses;
  info.shi503_path = PutText(strings, share.path);
  info.shi503_servername = PutText(strings, kAnyServer);
}

// Shares from `start` on, in one block: the entries, then their texts.
template <typename Info>
NET_API_STATUS EnumerateShares(const std::vector<ShareEntry>& shares, size_t start, DWORD preferred, BYTE** buffer,
                               DWORD* entriesRead, DWORD* resumeHandle) {
  // The first entry is always taken even when it alone exceeds the preferred length;
  // MAX_PREFERRED_LENGTH takes all. With preferred 100 and entries of 80 and 60 bytes, one entry
  // is returned and the resume handle points at the second.
  size_t count = 0;
  size_t bytes = 0;
  while (start + count < shares.size()) {
    const size_t next = EntrySize<Info>(shares[start + count]);
    if (preferred != MAX_PREFERRED_LENGTH && count > 0 && bytes + next > preferred) {
      break;
    }
    bytes += next;
    ++count;
  }
  // A start past the last share allocates nothing: *buffer stays null and the call succeeds with
  // no entries read.
  if (count == 0) {
    return NERR_Success;
  }
  auto* block = static_cast<BYTE*>(std::malloc(bytes));
  if (block == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto* infos = reinterpret_cast<Info*>(block);
  // The block holds the count Info structs first, then the texts, which their pointers reference.
  BYTE* strings = block + count * sizeof(Info);
  for (size_t i = 0; i < count; ++i) {
    FillShare(infos[i], shares[start + i], strings);
  }
  *buffer = block;
  *entriesRead = static_cast<DWORD>(count);
  // With more shares left, the resume handle gets the next index and the answer is
  // ERROR_MORE_DATA; passing it back makes the next call start there.
  const bool more = start + count < shares.size();
  if (resumeHandle != nullptr) {
    *resumeHandle = more ? static_cast<DWORD>(start + count) : 0;
  }
  return more ? ERROR_MORE_DATA : NERR_Success;
}

// One entry of an address list, with the socket address it points to.
struct AddressNode {
  ADDRINFOW info;
  union {
    SOCKADDR_IN v4;
    SOCKADDR_IN6 v6;
  } address;
};

// A "%n" suffix is read as a decimal scope and removed before parsing; the scope is used only for
// IPv6. Text that is neither form gives null with the node deleted; the port and ai_next stay
// zero.
AddressNode* NewAddressNode(std::u16string_view text) {
  std::string narrow = Vexo::Text::Utf16ToUtf8(text);
  ULONG scope = 0;
  const size_t percent = narrow.find('%');
  if (percent != std::string::npos) {
    scope = static_cast<ULONG>(std::strtoul(narrow.c_str() + percent + 1, nullptr, 10));
    narrow.resize(percent);
  }
  auto* node = new AddressNode{};
  if (auto v4 = Detail::ParseIpv4(narrow)) {
    node->address.v4.sin_family = AF_INET;
    std::memcpy(node->address.v4.sin_addr, v4->data(), v4->size());
    node->info.ai_family = AF_INET;
    node->info.ai_addrlen = sizeof(SOCKADDR_IN);
  } else if (auto v6 = Detail::ParseIpv6(narrow)) {
    node->address.v6.sin6_family = AF_INET6;
    std::memcpy(node->address.v6.sin6_addr, v6->data(), v6->size());
    node->address.v6.sin6_scope_id = scope;
    node->info.ai_family = AF_INET6;
    node->info.ai_addrlen = sizeof(SOCKADDR_IN6);
  } else {
    delete node;
    return nullptr;
  }
  node->info.ai_addr = reinterpret_cast<SOCKADDR*>(&node->address);
  return node;
}

// A port in network byte order, as a number.
USHORT PortOf(USHORT networkOrder) {
  BYTE bytes[2];
  std::memcpy(bytes, &networkOrder, 2);
  return static_cast<USHORT>((bytes[0] << 8) | bytes[1]);
}

int FailWsa(int error) {
  Detail::SetThreadLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

}  // namespace

NET_API_STATUS NetShareEnum(LPWSTR serverName, DWORD level, BYTE** buffer, DWORD preferredMaximumLength,
                            DWORD* entriesRead, DWORD* totalEntries, DWORD* resumeHandle) {
  if (buffer == nullptr || entriesRead == nullptr || totalEntries == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  *entriesRead = 0;
  *totalEntries = 0;
  if (level != 502 && level != 503) {
    return ERROR_INVALID_LEVEL;
  }
  Detail::MachineLock machine;
  if (!machine->installed || !IsThisServer(*machine, serverName)) {
    return ERROR_BAD_NETPATH;
  }
  if (!ServerServiceRuns(*machine)) {
    return NERR_ServerNotStarted;
  }
  const auto& shares = machine->model.shares;
  *totalEntries = static_cast<DWORD>(shares.size());
  // *totalEntries above counts all shares whatever the start; without a resume handle every call
  // starts at 0.
  const size_t start = resumeHandle != nullptr ? *resumeHandle : 0;
  if (level == 502) {
    return EnumerateShares<SHARE_INFO_502>(shares, start, preferredMaximumLength, buffer, entriesRead, resumeHandle);
  }
  return EnumerateShares<SHARE_INFO_503>(shares, start, preferredMaximumLength, buffer, entriesRead, resumeHandle);
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}

// Errors here are returned, not set as the last error. Major 0 is refused, a major above 2 is
// answered with 2.2, and any other request is echoed as given; each success adds one start.
int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data == nullptr) {
    return WSAEFAULT;
  }
  const BYTE major = LowByte(versionRequested);
  if (major < 1) {
    return WSAVERNOTSUPPORTED;
  }
  *data = WSADATA{};
  data->wVersion = major > 2 ? kHighestWinsockVersion : versionRequested;
  data->wHighVersion = kHighestWinsockVersion;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  Detail::MachineLock machine;
  ++machine->winsockStarts;
  return 0;
}

// Each call undoes one start; with none left it fails with WSANOTINITIALISED.
int WSACleanup() {
  Detail::MachineLock machine;
  if (machine->winsockStarts == 0) {
    return FailWsa(WSANOTINITIALISED);
  }
  --machine->winsockStarts;
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

// Service names are not simulated; every failure is both returned and set as the last error.
int GetAddrInfoW(PCWSTR nodeName, PCWSTR serviceName, const ADDRINFOW* hints, ADDRINFOW** result) {
  if (result == nullptr || nodeName == nullptr || serviceName != nullptr) {
    Detail::SetThreadLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *result = nullptr;
  Detail::MachineLock machine;
  if (machine->winsockStarts == 0) {
    Detail::SetThreadLastError(WSANOTINITIALISED);
    return WSANOTINITIALISED;
  }
  const std::u16string_view node(nodeName);
  // With AI_NUMERICHOST the text itself becomes one node and no name lookup is made; the other
  // hint fields are not applied.
  if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) {
    AddressNode* entry = NewAddressNode(node);
    if (entry == nullptr) {
      Detail::SetThreadLastError(WSAHOST_NOT_FOUND);
      return WSAHOST_NOT_FOUND;
    }
    *result = &entry->info;
    Detail::SetThreadLastError(ERROR_SUCCESS);
    return 0;
  }
  // Only the local-machine name and the computer name resolve, without case.
  if (!EqualsNoCase(node, kLocalMachineName) && !EqualsNoCase(node, machine->model.computerName)) {
    Detail::SetThreadLastError(WSAHOST_NOT_FOUND);
    return WSAHOST_NOT_FOUND;
  }
  // tail appends the machine's addresses in their stored order; texts that do not parse are
  // skipped, and if none parse the call fails with *result still null.
  ADDRINFOW** tail = result;
  for (const auto& text : machine->model.addresses) {
    if (AddressNode* entry = NewAddressNode(text)) {
      *tail = &entry->info;
      tail = &entry->info.ai_next;
    }
  }
  if (*result == nullptr) {
    Detail::SetThreadLastError(WSAHOST_NOT_FOUND);
    return WSAHOST_NOT_FOUND;
  }
  Detail::SetThreadLastError(ERROR_SUCCESS);
  return 0;
}

// Returns 1 with the parsed bytes written, 0 for text that does not parse (the last error
// untouched), and SOCKET_ERROR for a bad family or a null pointer.
int InetPtonW(int family, PCWSTR addressText, void* address) {
  if (family != AF_INET && family != AF_INET6) {
    Detail::SetThreadLastError(WSAEAFNOSUPPORT);
    return SOCKET_ERROR;
  }
  if (addressText == nullptr || address == nullptr) {
    Detail::SetThreadLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  const std::string narrow = Vexo::Text::Utf16ToUtf8(addressText);
  if (family == AF_INET) {
    const auto v4 = Detail::ParseIpv4(narrow);
    if (!v4) return 0;
    std::memcpy(address, v4->data(), v4->size());
    return 1;
  }
  const auto v6 = Detail::ParseIpv6(narrow);
  if (!v6) return 0;
  std::memcpy(address, v6->data(), v6->size());
  return 1;
}

// Each node is cast back to an AddressNode, so this takes only lists that GetAddrInfoW built; null
// does nothing.
void FreeAddrInfoW(ADDRINFOW* addressInfo) {
  while (addressInfo != nullptr) {
    ADDRINFOW* next = addressInfo->ai_next;
    delete reinterpret_cast<AddressNode*>(addressInfo);
    addressInfo = next;
  }
}

int GetNameInfoW(const SOCKADDR* address, int addressLength, PWSTR host, DWORD hostLength, PWSTR service,
                 DWORD serviceLength, int flags) {
  if (address == nullptr || addressLength < 0) {
    Detail::SetThreadLastError(WSAEFAULT);
    return WSAEFAULT;
  }
  std::string numeric;
  USHORT family = 0;
  // The family comes from the first two bytes, and addressLength must cover the whole socket
  // address of that family; anything else is WSAEINVAL, checked before the start count.
  std::memcpy(&family, address, sizeof(family));
  const auto length = static_cast<size_t>(addressLength);
  if (family == AF_INET && length >= sizeof(SOCKADDR_IN)) {
    SOCKADDR_IN v4;
    std::memcpy(&v4, address, sizeof(v4));
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), v4.sin_addr, bytes.size());
    numeric = Detail::FormatIpv4(bytes);
  } else if (family == AF_INET6 && length >= sizeof(SOCKADDR_IN6)) {
    SOCKADDR_IN6 v6;
    std::memcpy(&v6, address, sizeof(v6));
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.sin6_addr, bytes.size());
    numeric = Detail::FormatIpv6(bytes);
  } else {
    Detail::SetThreadLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  Detail::MachineLock machine;
  if (machine->winsockStarts == 0) {
    Detail::SetThreadLastError(WSANOTINITIALISED);
    return WSANOTINITIALISED;
  }
  std::u16string name;
  if ((flags & NI_NUMERICHOST) == 0) {
    // Each staged address is parsed and formatted again, so different spellings of one address
    // match; a staged text that does not parse never matches, and the first match wins.
    for (const auto& entry : machine->model.hostNames) {
      // The staged address is compared in its canonical numeric form.
      const std::string staged = Vexo::Text::Utf16ToUtf8(entry.address);
      std::string stagedNumeric;
      if (auto v4 = Detail::ParseIpv4(staged)) {
        stagedNumeric = Detail::FormatIpv4(*v4);
      } else if (auto v6 = Detail::ParseIpv6(staged)) {
        stagedNumeric = Detail::FormatIpv6(*v6);
      }
      const bool same = !stagedNumeric.empty() && stagedNumeric == numeric;
      if (same) {
        name = entry.name;
        break;
      }
    }
  }
  if (name.empty()) {
    // NI_NAMEREQD fails only when a lookup was made; otherwise the numeric form stands in as the
    // name.
    if ((flags & NI_NAMEREQD) != 0 && (flags & NI_NUMERICHOST) == 0) {
      Detail::SetThreadLastError(WSAHOST_NOT_FOUND);
      return WSAHOST_NOT_FOUND;
    }
    name = Vexo::Text::Utf8ToUtf16(numeric);
  }
  // When CopyText reports failure the call fails with WSAEFAULT.
  if (host != nullptr && !Detail::CopyText(name, host, hostLength)) {
    Detail::SetThreadLastError(WSAEFAULT);
    return WSAEFAULT;
  }
  // The service is always answered empty; the port is not formatted.
  if (service != nullptr && serviceLength > 0) {
    service[0] = u'\0';
  }
  Detail::SetThreadLastError(ERROR_SUCCESS);
  return 0;
}

int WSAAddressToStringW(SOCKADDR* address, DWORD addressLength, void* /*protocolInfo*/, LPWSTR addressString,
                        DWORD* addressStringLength) {
  if (address == nullptr || addressStringLength == nullptr) {
    return FailWsa(WSAEFAULT);
  }
  std::string text;
  USHORT family = 0;
  std::memcpy(&family, address, sizeof(family));
  if (family == AF_INET && addressLength >= sizeof(SOCKADDR_IN)) {
    SOCKADDR_IN v4;
    std::memcpy(&v4, address, sizeof(v4));
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), v4.sin_addr, bytes.size());
    text = Detail::FormatIpv4(bytes);
    // An IPv4 port is appended only when nonzero. For IPv6 the scope comes first and a port adds
    // brackets: an address formatted as fe80::1 with scope 3 and port 443 gives "[fe80::1%3]:443".
    if (v4.sin_port != 0) {
      text += ":" + std::to_string(PortOf(v4.sin_port));
    }
  } else if (family == AF_INET6 && addressLength >= sizeof(SOCKADDR_IN6)) {
    SOCKADDR_IN6 v6;
    std::memcpy(&v6, address, sizeof(v6));
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.sin6_addr, bytes.size());
    text = Detail::FormatIpv6(bytes);
    if (v6.sin6_scope_id != 0) {
      text += "%" + std::to_string(v6.sin6_scope_id);
    }
    if (v6.sin6_port != 0) {
      text = "[" + text + "]:" + std::to_string(PortOf(v6.sin6_port));
    }
  } else {
    return FailWsa(WSAEINVAL);
  }
  const std::u16string wide = Vexo::Text::Utf8ToUtf16(text);
  // needed counts the NUL; a null or short buffer gets needed written back with WSAEFAULT, so the
  // caller can retry with that size.
  const auto needed = static_cast<DWORD>(wide.size() + 1);
  if (addressString == nullptr || *addressStringLength < needed) {
    *addressStringLength = needed;
    return FailWsa(WSAEFAULT);
  }
  Detail::CopyText(wide, addressString, *addressStringLength);
  *addressStringLength = needed;
  return 0;
}

}  // namespace Vexo::Os
